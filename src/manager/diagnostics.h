#pragma once
// The diagnostics zip that the settings dialog's "导出诊断信息" writes: what a helper
// needs to see what went wrong, with every secret taken out (models/redaction.h).
//
// Entries: "OrloVPN.log" (the program's log, oldest line first), "core.log" (its last
// 1 MiB, from a line's start), "app_config.json" and "config.yaml" (redacted), the
// newest crash dump as "crash/<name>" (its known secrets overwritten in place), and
// "system.txt" (made by the caller). A file that is not there is left out; every
// text entry has the run's secrets masked wherever they appear.

#include <string>
#include <vector>

#include "util/zip_writer.h"

namespace orlo {

struct DiagnosticsSources {
    std::string logFile;       // the log's ring file
    std::string coreLog;       // "core.log"
    std::string configFile;    // "app_config.json"
    std::string coreDocument;  // "config.yaml"
    std::string crashFolder;   // where the crash guard keeps its dumps
    std::string systemText;    // the contents of "system.txt"
    // Values masked in every entry: the page token, the controller secret, the node's
    // credentials, the credential parts of the configured URLs.
    std::vector<std::string> secrets;
};

// The most of "core.log" that goes into the zip.
inline constexpr std::size_t kCoreLogTail = 1024 * 1024;
// A crash dump bigger than this is left out (the crash guard writes small ones).
inline constexpr std::size_t kLargestDump = 64 * 1024 * 1024;

std::vector<ZipEntry> diagnosticsEntries(const DiagnosticsSources& sources);

// "OrloVPN-diagnostics-<yyyymmdd-hhmmss>.zip": ASCII, so it travels through mail and chat.
std::string diagnosticsFileName(const ZipTime& time);

struct DiagnosticsResult {
    std::string path;   // the zip written, on success
    std::string error;  // the page's text (Chinese) on failure
};

// Writes the zip into `folder` under diagnosticsFileName (with "-2", "-3", ... when
// that name is taken): whole, or not at all.
DiagnosticsResult writeDiagnosticsZip(const std::vector<ZipEntry>& entries, const std::string& folder,
                                      const ZipTime& time);

}  // namespace orlo
