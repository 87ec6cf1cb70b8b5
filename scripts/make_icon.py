#!/usr/bin/python3
"""Renders the application icon from its source drawing into a multi-size .ico.

    /usr/bin/python3 scripts/make_icon.py            (Debian's python3-pil)
    reads  assets/icon/orlovpn-icon.json
    writes src/app/orlovpn.ico   (16, 20, 24, 32, 48 and 256 px)
           assets/icon/orlovpn-icon-256.png (a preview)

Each size is drawn afresh from the vector description (8x supersampled, then
reduced), so small sizes stay sharp; a layer's "min_px" keeps a stroke or dot at
least that many pixels wide at small sizes. Sizes below 256 are stored as 32-bit
BMP entries with an AND mask, the 256 px one as PNG, as Windows expects. The output
is deterministic: running the script again gives the same bytes.
"""

import io
import json
import math
import os
import struct
import sys

from PIL import Image, ImageDraw

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "assets", "icon", "orlovpn-icon.json")
ICO = os.path.join(ROOT, "src", "app", "orlovpn.ico")
PREVIEW = os.path.join(ROOT, "assets", "icon", "orlovpn-icon-256.png")
SIZES = [16, 20, 24, 32, 48, 256]
SUPERSAMPLE = 8


def rgb(hex_color):
    h = hex_color.lstrip("#")
    return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4))


def gradient_fill(size, spec, scale):
    """A linear gradient over the whole canvas, from spec.start to spec.end."""
    a, b = rgb(spec["from"]), rgb(spec["to"])
    (x0, y0), (x1, y1) = [(p[0] * scale, p[1] * scale) for p in (spec["start"], spec["end"])]
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy or 1.0
    img = Image.new("RGBA", (size, size))
    px = img.load()
    for y in range(size):
        for x in range(size):
            t = min(1.0, max(0.0, ((x - x0) * dx + (y - y0) * dy) / length2))
            px[x, y] = tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3)) + (255,)
    return img


def render(drawing, size):
    big = size * SUPERSAMPLE
    scale = big / drawing["canvas"]
    # Lengths in canvas units, but never thinner than min_px pixels of the final size.
    def length(units, min_px=0.0):
        return max(units * scale, min_px * SUPERSAMPLE)

    canvas = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    for layer in drawing["layers"]:
        mask = Image.new("L", (big, big), 0)
        draw = ImageDraw.Draw(mask)
        shape = layer["shape"]
        if shape == "rounded_rect":
            box = [v * scale for v in layer["box"]]
            draw.rounded_rectangle(box, radius=layer["radius"] * scale, fill=255)
            fill = gradient_fill(big, layer["gradient"], scale) if "gradient" in layer else \
                Image.new("RGBA", (big, big), rgb(layer["color"]) + (255,))
            canvas.paste(fill, (0, 0), mask)
        elif shape == "arc":
            cx, cy = [v * scale for v in layer["center"]]
            width = length(layer["width"], layer.get("min_px", 0))
            r = layer["radius"] * scale
            box = [cx - r - width / 2, cy - r - width / 2, cx + r + width / 2, cy + r + width / 2]
            draw.arc(box, layer["start_deg"], layer["end_deg"], fill=255, width=round(width))
            # Round caps at both ends of the stroke.
            for deg in (layer["start_deg"], layer["end_deg"]):
                ex, ey = cx + r * math.cos(math.radians(deg)), cy + r * math.sin(math.radians(deg))
                draw.ellipse([ex - width / 2, ey - width / 2, ex + width / 2, ey + width / 2], fill=255)
            canvas.paste(Image.new("RGBA", (big, big), rgb(layer["color"]) + (255,)), (0, 0), mask)
        elif shape == "circle":
            cx, cy = [v * scale for v in layer["center"]]
            r = length(layer["radius"], layer.get("min_px", 0))
            if "outline" in layer:
                ow = length(layer["outline_width"], layer.get("outline_min_px", 0))
                ring = Image.new("L", (big, big), 0)
                ImageDraw.Draw(ring).ellipse([cx - r - ow, cy - r - ow, cx + r + ow, cy + r + ow], fill=255)
                canvas.paste(Image.new("RGBA", (big, big), rgb(layer["outline"]) + (255,)), (0, 0), ring)
            draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=255)
            canvas.paste(Image.new("RGBA", (big, big), rgb(layer["color"]) + (255,)), (0, 0), mask)
        else:
            sys.exit("unknown shape: " + shape)
    return canvas.resize((size, size), Image.LANCZOS)


def bmp_entry(img):
    """A 32-bit BGRA DIB, bottom-up, height doubled, followed by the 1-bit AND mask."""
    w, h = img.size
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = img.load()
    color = bytearray()
    for y in range(h - 1, -1, -1):
        for x in range(w):
            r, g, b, a = pixels[x, y]
            color += bytes((b, g, r, a))
    row_bytes = ((w + 31) // 32) * 4
    mask = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(row_bytes)
        for x in range(w):
            if pixels[x, y][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(color) + bytes(mask)


def png_entry(img):
    out = io.BytesIO()
    img.save(out, format="PNG", optimize=True)
    return out.getvalue()


def write_ico(images, path):
    entries = [(img, png_entry(img) if img.size[0] >= 256 else bmp_entry(img)) for img in images]
    offset = 6 + 16 * len(entries)
    directory = struct.pack("<HHH", 0, 1, len(entries))
    data = b""
    for img, blob in entries:
        w = img.size[0]
        directory += struct.pack("<BBBBHHII", w % 256, w % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    with open(path, "wb") as f:
        f.write(directory + data)


def main():
    with open(SOURCE, encoding="utf-8") as f:
        drawing = json.load(f)
    images = [render(drawing, s) for s in SIZES]
    write_ico(images, ICO)
    images[-1].save(PREVIEW, format="PNG", optimize=True)
    print("wrote", os.path.relpath(ICO, ROOT), "with sizes", ", ".join(map(str, SIZES)))


if __name__ == "__main__":
    main()
