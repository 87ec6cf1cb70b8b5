#pragma once
// A zip file made in memory: each entry compressed with zlib's deflate (or stored,
// when deflate does not make it smaller), with zlib's CRC-32, in the plain zip
// container of PKWARE's APPNOTE (local headers, central directory, end record). No
// Zip64: the diagnostics it is made for are a few megabytes; anything past the plain
// format's 4 GiB limits is refused.

#include <string>
#include <vector>

namespace orlo {

struct ZipEntry {
    std::string name;   // a relative path with "/" between folders, UTF-8
    std::string bytes;  // the file's contents
};

// The entries' modification time, in local time as zip keeps it (years 1980-2107).
struct ZipTime {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The whole zip file, entries in the order given. Empty with the reason in `error`
// when zlib fails or an entry is too big for the format.
std::string buildZip(const std::vector<ZipEntry>& entries, const ZipTime& time, std::string& error);

}  // namespace orlo
