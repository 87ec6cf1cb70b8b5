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
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Raw deflate (no zlib header: zip wants the bare stream). False on failure.
bool deflateRaw(const std::string& in, std::string& out) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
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
void putCommon(std::string& out, const ZipEntry& entry, const Written& w, std::uint16_t time, std::uint16_t date) {
    put16(out, kVersion);
    put16(out, kUtf8Names);
    put16(out, w.method);
    put16(out, time);
    put16(out, date);
    put32(out, w.crc);
    put32(out, w.compressedSize);
    put32(out, w.size);
    put16(out, static_cast<std::uint16_t>(entry.name.size()));
    put16(out, 0);  // no extra field
}

}  // namespace

std::string buildZip(const std::vector<ZipEntry>& entries, const ZipTime& t, std::string& error) {
    if (entries.size() > 0xffff) {
        error = "too many entries for a zip file";
        return {};
    }
    const auto time = static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    const auto date = static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
    std::string zip;
    std::vector<Written> written;
    for (const ZipEntry& entry : entries) {
        if (entry.bytes.size() > kLimit || entry.name.empty() || entry.name.size() > 0xffff) {
            error = "entry " + entry.name + " does not fit a zip file";
            return {};
        }
        std::string compressed;
        if (!deflateRaw(entry.bytes, compressed)) {
            error = "zlib could not compress " + entry.name;
            return {};
        }
        const bool store = compressed.size() >= entry.bytes.size();
        const std::string& data = store ? entry.bytes : compressed;
        if (zip.size() > kLimit) {
            error = "the zip file would be too big";
            return {};
        }
        const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(entry.bytes.data()),
                               static_cast<uInt>(entry.bytes.size()));
        const Written w{store ? kStored : kDeflated, static_cast<std::uint32_t>(crc),
                        static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(entry.bytes.size()),
                        static_cast<std::uint32_t>(zip.size())};
        put32(zip, kLocalHeader);
        putCommon(zip, entry, w, time, date);
        zip += entry.name;
        zip += data;
        written.push_back(w);
    }
    const std::size_t directoryStart = zip.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put32(zip, kCentralHeader);
        put16(zip, kVersion);  // made by: MS-DOS attributes, version 2.0
        putCommon(zip, entries[i], written[i], time, date);
        put16(zip, 0);  // comment length
        put16(zip, 0);  // disk number
        put16(zip, 0);  // internal attributes
        put32(zip, 0);  // external attributes
        put32(zip, written[i].offset);
        zip += entries[i].name;
    }
    if (zip.size() > kLimit) {
        error = "the zip file would be too big";
        return {};
    }
    const std::size_t directorySize = zip.size() - directoryStart;
    put32(zip, kEndRecord);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, static_cast<std::uint16_t>(entries.size()));
    put16(zip, static_cast<std::uint16_t>(entries.size()));
    put32(zip, static_cast<std::uint32_t>(directorySize));
    put32(zip, static_cast<std::uint32_t>(directoryStart));
    put16(zip, 0);  // comment length
    return zip;
}

}  // namespace orlo
