#pragma once
// Reads a zip file back for the tests, checking it as an unpacker would: the end
// record, each central-directory entry against its local header, the sizes, and the
// CRC-32 of each inflated entry. Independent of the writer: it follows the format
// (PKWARE's APPNOTE), not util/zip_writer.cpp.

#include <optional>
#include <string>
#include <vector>

namespace orlo::testing {

struct UnzippedEntry {
    std::string name;
    std::string bytes;
    int method = -1;  // 0 stored, 8 deflated
};

// The entries in central-directory order, or nothing with the fault in `error`.
std::optional<std::vector<UnzippedEntry>> readZip(const std::string& zip, std::string& error);

}  // namespace orlo::testing
