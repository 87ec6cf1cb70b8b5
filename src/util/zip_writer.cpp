/*
 * Builds a whole zip archive in memory. Each entry is compressed, or stored as it is when that
 * gains nothing, and appended behind a local header, while a Written record keeps what the
 * directory will need. A second pass over the entries, in the same order, turns those records into
 * the central directory, and an end record closes the archive. Any failure returns an empty string
 * with the reason in error, dropping what was built.
 */
#include "util/zip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

namespace orlo {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint16_t kVersion = 20;         // 2.0: deflate
constexpr std::uint16_t kUtf8Names = 0x0800;   // general purpose flag bit 11
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// Sizes and offsets are 32-bit fields here; the zip64 extension is not written.
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();

// Little-endian fields, written into a header buffer (one append per header keeps
// the code small: every std::string append is inlined).
class Header {
public:
    Header& u16(std::uint32_t v) {
        bytes_[size_++] = static_cast<char>(v & 0xff);
        bytes_[size_++] = static_cast<char>((v >> 8) & 0xff);
        return *this;
    }
    // Low half first, so 0x04034b50 becomes the bytes 50 4b 03 04, which begin with "PK".
    Header& u32(std::uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    void appendTo(std::string& out) const { out.append(bytes_, size_); }

private:
    // The longest header built here is the central one, 46 bytes. u16 does not check the bound, so
    // a longer header needs a larger buffer.
    char bytes_[64] = {};
    std::size_t size_ = 0;
};

// Raw deflate (no zlib header: zip wants the bare stream). False on failure.
bool deflateRaw(const std::string& in, std::string& out) {
    z_stream zs{};
    // Negative window bits are how zlib is asked for a raw stream.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // without a loop.
    out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // Fits the cast because buildZip refuses entries above kLimit before calling this.
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return result == Z_STREAM_END;
}

struct Written {
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t compressedSize;
    std::uint32_t size;
    std::uint32_t offset;
};

// The fields a local header and its central-directory twin share, from "version
// needed" to the extra field's length.
void putCommon(Header& h, const ZipEntry& entry, const Written& w, std::uint16_t time, std::uint16_t date) {
    h.u16(kVersion).u16(kUtf8Names).u16(w.method).u16(time).u16(date);
    h.u32(w.crc).u32(w.compressedSize).u32(w.size);
    h.u16(static_cast<std::uint16_t>(entry.name.size())).u16(0);  // no extra field
}

}  // namespace

std::string buildZip(const std::vector<ZipEntry>& entries, const ZipTime& t, std::string& error) {
    if (entries.size() > 0xffff) {
        error = "too many entries for a zip file";
        return {};
    }
    // MS-DOS time counts seconds in steps of two: 13:45:30 packs as 26624 + 1440 + 15 = 28079, and
    // 13:45:31 gives the same.
    const auto time = static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    // Years count from 1980 above four month bits and five day bits: 2024-03-09 is 22528 + 96 + 9
    // = 22633.
    const auto date = static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
    std::string zip;
    std::vector<Written> written;
    for (const ZipEntry& entry : entries) {
        // The name's length field has 16 bits, hence the 0xffff bound.
        if (entry.bytes.size() > kLimit || entry.name.empty() || entry.name.size() > 0xffff) {
            error = "entry " + entry.name + " does not fit a zip file";
            return {};
        }
        std::string compressed;
        if (!deflateRaw(entry.bytes, compressed)) {
            error = "zlib could not compress " + entry.name;
            return {};
        }
        // A tie also stores, which spares the reader the inflating; an empty entry is stored too.
        const bool store = compressed.size() >= entry.bytes.size();
        const std::string& data = store ? entry.bytes : compressed;
        // The current size becomes this entry's offset, so it must fit 32 bits before the cast
        // below.
        if (zip.size() > kLimit) {
            error = "the zip file would be too big";
            return {};
        }
        // Taken over the original bytes even when the compressed ones are written, as a reader
        // checks it after unpacking.
        const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(entry.bytes.data()),
                               static_cast<uInt>(entry.bytes.size()));
        const Written w{store ? kStored : kDeflated, static_cast<std::uint32_t>(crc),
                        static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(entry.bytes.size()),
                        static_cast<std::uint32_t>(zip.size())};
        Header local;
        local.u32(kLocalHeader);
        putCommon(local, entry, w, time, date);
        local.appendTo(zip);
        zip += entry.name;
        zip += data;
        written.push_back(w);
    }
    // Noted before the first central header is appended, since the end record must point there.
    const std::size_t directoryStart = zip.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Header central;
        central.u32(kCentralHeader).u16(kVersion);  // made by: MS-DOS attributes, version 2.0
        putCommon(central, entries[i], written[i], time, date);
        central.u16(0).u16(0).u16(0);  // comment length, disk number, internal attributes
        central.u32(0).u32(written[i].offset);  // external attributes, where the local header is
        central.appendTo(zip);
        zip += entries[i].name;
    }
    // The directory's start and size are both at most the total, so this one check covers their
    // casts below.
    if (zip.size() > kLimit) {
        error = "the zip file would be too big";
        return {};
    }
    const std::size_t directorySize = zip.size() - directoryStart;
    Header end;
    end.u32(kEndRecord).u16(0).u16(0);  // this disk, the directory's disk
    // Entries on this disk and in total, equal because the archive is a single piece.
    end.u16(static_cast<std::uint16_t>(entries.size())).u16(static_cast<std::uint16_t>(entries.size()));
    end.u32(static_cast<std::uint32_t>(directorySize)).u32(static_cast<std::uint32_t>(directoryStart));
    end.u16(0);  // comment length
    end.appendTo(zip);
    return zip;
}

}  // namespace orlo
