#include "platform/windows/tray_icon_windows.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/windows/system_library_windows.h"

namespace orlo::win {
namespace {

constexpr wchar_t kUser32[] = L"user32.dll";
constexpr wchar_t kGdi32[] = L"gdi32.dll";

// A bitmap handed out by GetIconInfo or made here, deleted on every way out.
class Bitmap {
public:
    explicit Bitmap(HBITMAP bitmap) : bitmap_(bitmap) {}
    ~Bitmap() {
        if (bitmap_) {
            if (const auto del = ORLO_SYSTEM_FN(kGdi32, DeleteObject)) del(bitmap_);
        }
    }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    HBITMAP get() const { return bitmap_; }

private:
    HBITMAP bitmap_;
};

// The screen's device context, released on every way out.
class ScreenDc {
public:
    ScreenDc() {
        if (const auto get = ORLO_SYSTEM_FN(kUser32, GetDC)) dc_ = get(nullptr);
    }
    ~ScreenDc() {
        if (dc_) {
            if (const auto release = ORLO_SYSTEM_FN(kUser32, ReleaseDC)) release(nullptr, dc_);
        }
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_ = nullptr;
};

// One 32-bit BGRA pixel turned grey: luminance (ITU-R BT.601 weights), lightened a
// little so the icon reads as "off" rather than "dark", and, where the icon has an
// alpha channel, faded.
std::uint32_t greyPixel(std::uint32_t p, bool hasAlpha) {
    const std::uint32_t b = p & 0xff, g = (p >> 8) & 0xff, r = (p >> 16) & 0xff, a = p >> 24;
    std::uint32_t grey = (r * 299 + g * 587 + b * 114) / 1000;
    grey += (255 - grey) / 4;
    const std::uint32_t alpha = hasAlpha ? a * 3 / 5 : a;
    return (alpha << 24) | (grey << 16) | (grey << 8) | grey;
}

}  // namespace

void IconHandle::reset() {
    if (icon_) {
        if (const auto destroy = ORLO_SYSTEM_FN(kUser32, DestroyIcon)) destroy(icon_);
    }
    icon_ = nullptr;
}

IconHandle makeGreyedIcon(HICON source) {
    const auto iconInfo = ORLO_SYSTEM_FN(kUser32, GetIconInfo);
    const auto createIcon = ORLO_SYSTEM_FN(kUser32, CreateIconIndirect);
    const auto getObject = ORLO_SYSTEM_FN(kGdi32, GetObjectW);
    const auto getBits = ORLO_SYSTEM_FN(kGdi32, GetDIBits);
    const auto createSection = ORLO_SYSTEM_FN(kGdi32, CreateDIBSection);
    if (!source || !iconInfo || !createIcon || !getObject || !getBits || !createSection) return {};

    ICONINFO info{};
    if (!iconInfo(source, &info)) return {};
    const Bitmap colour(info.hbmColor), mask(info.hbmMask);  // copies that are ours to delete
    if (!colour.get() || !mask.get()) return {};             // a monochrome icon: nothing to grey
    BITMAP shape{};
    if (!getObject(colour.get(), sizeof shape, &shape) || shape.bmWidth <= 0 || shape.bmHeight <= 0) return {};

    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = shape.bmWidth;
    format.bmiHeader.biHeight = -shape.bmHeight;  // top-down rows
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(shape.bmWidth) * shape.bmHeight);
    const ScreenDc screen;
    if (!screen.get() || getBits(screen.get(), colour.get(), 0, static_cast<UINT>(shape.bmHeight), pixels.data(),
                                 &format, DIB_RGB_COLORS) == 0)
        return {};

    bool hasAlpha = false;
    for (const std::uint32_t p : pixels) hasAlpha = hasAlpha || (p >> 24) != 0;
    for (std::uint32_t& p : pixels) p = greyPixel(p, hasAlpha);

    void* bits = nullptr;
    const Bitmap greyed(createSection(screen.get(), &format, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!greyed.get() || !bits) return {};
    std::memcpy(bits, pixels.data(), pixels.size() * sizeof pixels[0]);

    ICONINFO made{};
    made.fIcon = TRUE;
    made.hbmMask = mask.get();
    made.hbmColor = greyed.get();
    return IconHandle(createIcon(&made));  // copies both bitmaps
}

}  // namespace orlo::win
