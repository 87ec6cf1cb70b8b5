/*
 * Unpacks a zip held in memory, working from the end record back to the central directory and from
 * each directory entry to its local header and data. Any mismatch stops the whole read with a
 * message, so a caller never gets a partial list.
 */
#include "support/zip_reader.h"

#include <zlib.h>

#include <cstdint>

namespace orlo::testing {
namespace {

// Little-endian: the bytes 34 12 (hex) give 0x1234. Nothing is checked here, so callers must make
// sure the bytes exist.
std::uint32_t at16(const std::string& z, std::size_t i) {
    return static_cast<unsigned char>(z[i]) | (static_cast<unsigned char>(z[i + 1]) << 8);
}

std::uint32_t at32(const std::string& z, std::size_t i) { return at16(z, i) | (at16(z, i + 2) << 16); }

std::optional<std::string> inflateRaw(const std::string& data, std::size_t size) {
    std::string out(size, '\0');
    z_stream zs{};
    // Negative window bits select raw deflate data, which is how zip stores it, without zlib's
    // header and checksum.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&zs, Z_FINISH);
    // The stream must end, fill `size` exactly and use up its input; too short, too long or
    // trailing bytes all fail.
    const bool whole = result == Z_STREAM_END && zs.total_out == size && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<UnzippedEntry>> readZip(const std::string& z, std::string& error) {
    // 22 bytes is an end record without a comment. The size test comes first, so the subtraction
    // cannot wrap.
    if (z.size() < 22 || at32(z, z.size() - 22) != 0x06054b50) {
        error = "no end record (or a comment after it)";
        return std::nullopt;
    }
    const std::size_t end = z.size() - 22;
    const std::size_t count = at16(z, end + 10);
    const std::size_t directorySize = at32(z, end + 12);
    std::size_t at = at32(z, end + 16);
    // The directory must reach exactly to the end record: one at 100 with 60 bytes needs `end` to
    // be 160.
    if (at16(z, end + 8) != count || at + directorySize != end) {
        error = "the end record does not match the central directory";
        return std::nullopt;
    }
    std::vector<UnzippedEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 46 > end || at32(z, at) != 0x02014b50) {
            error = "bad central directory entry " + std::to_string(i);
            return std::nullopt;
        }
        UnzippedEntry e;
        e.method = static_cast<int>(at16(z, at + 10));
        const std::uint32_t crc = at32(z, at + 16);
        const std::size_t packed = at32(z, at + 20), size = at32(z, at + 24);
        const std::size_t nameLength = at16(z, at + 28), extra = at16(z, at + 30), comment = at16(z, at + 32);
        const std::size_t local = at32(z, at + 42);
        e.name = z.substr(at + 46, nameLength);
        at += 46 + nameLength + extra + comment;
        // The local header has to carry the real CRC and sizes itself, so entries that put them in
        // a data descriptor after the data are refused.
        if (local + 30 > z.size() || at32(z, local) != 0x04034b50 || at16(z, local + 26) != nameLength ||
            z.compare(local + 30, nameLength, e.name) != 0 || at32(z, local + 14) != crc ||
            at32(z, local + 18) != packed || at32(z, local + 22) != size) {
            error = "local header of " + e.name + " does not match its directory entry";
            return std::nullopt;
        }
        // Uses the local header's own extra length, which may differ from the directory's.
        const std::size_t dataAt = local + 30 + nameLength + at16(z, local + 28);
        if (dataAt + packed > z.size()) {
            error = e.name + " runs past the file";
            return std::nullopt;
        }
        const std::string data = z.substr(dataAt, packed);
        if (e.method == 0 && packed == size) {
            e.bytes = data;
        } else if (e.method == 8) {
            auto inflated = inflateRaw(data, size);
            if (!inflated) {
                error = e.name + " does not inflate to its size";
                return std::nullopt;
            }
            e.bytes = std::move(*inflated);
        } else {
            error = e.name + ": unknown method or sizes";
            return std::nullopt;
        }
        // The inner call returns the CRC's starting value; the sum covers the unpacked bytes.
        if (crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.bytes.data()),
                  static_cast<uInt>(e.bytes.size())) != crc) {
            error = e.name + ": CRC-32 mismatch";
            return std::nullopt;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace orlo::testing
