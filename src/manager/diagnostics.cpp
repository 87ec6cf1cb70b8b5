/*
 * Gathers the run's files into memory as zip entries, masks the secrets in each, and then writes
 * the archive in a separate step. A source that cannot be read costs only its own entry, whereas a
 * failure to build or write the zip is returned as text for the page. Reading goes through one
 * helper that keeps the end of a file, because the latest output matters most in a log.
 */
#include "manager/diagnostics.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "models/redaction.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/paths.h"

namespace orlo {
namespace {

constexpr char kErrExport[] = "导出诊断信息失败：";

// A whole file, at most `limit` bytes from its end (all of it when smaller); nothing
// when it cannot be read.
std::optional<std::string> readTail(const std::filesystem::path& path, std::size_t limit) {
    // Binary mode keeps the byte counts below exact; text mode on Windows would translate line
    // ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    const std::streamoff from = size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
    in.seekg(from);
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may shrink between the measuring and the reading, so only the bytes that really
    // arrived are kept.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The newest regular file ending in ".dmp" in `folder`.
std::optional<std::filesystem::path> newestDump(const std::string& folder) {
    // With an error code, a folder that cannot be opened gives an empty iteration instead of an
    // exception.
    std::error_code ec;
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newestTime;
    for (const auto& entry : std::filesystem::directory_iterator(fsPath(folder), ec)) {
        std::error_code itemError;
        if (!entry.is_regular_file(itemError) || entry.path().extension() != ".dmp") continue;
        const auto time = entry.last_write_time(itemError);
        if (itemError) continue;
        // Equal times are settled by the greater path, so the choice does not depend on the order
        // in which the folder is listed. newestTime means something only once newest is set, hence
        // the test of newest first.
        if (!newest || time > newestTime || (time == newestTime && entry.path() > *newest)) {
            newest = entry.path();
            newestTime = time;
        }
    }
    return newest;
}

void addText(std::vector<ZipEntry>& entries, const char* name, std::string text,
             const std::vector<std::string>& secrets) {
    // Masking comes before the entry is stored, so text added through here never enters the list
    // unmasked. The dump takes its own route below because its bytes must be overwritten in place.
    maskSecrets(text, secrets);
    entries.push_back({name, std::move(text)});
}

}  // namespace

std::vector<ZipEntry> diagnosticsEntries(const DiagnosticsSources& s) {
    std::vector<ZipEntry> entries;
    if (!s.logFile.empty()) addText(entries, "OrloVPN.log", log::readText(s.logFile), s.secrets);
    if (auto core = readTail(fsPath(s.coreLog), kCoreLogTail)) {
        // Cut at a line's start, unless the file was short enough to go whole.
        if (core->size() == kCoreLogTail) {
            // The tail usually begins in the middle of a line; that fragment goes. A tail without
            // a line break is kept as it is.
            const std::size_t newline = core->find('\n');
            if (newline != std::string::npos) core->erase(0, newline + 1);
        }
        addText(entries, "core.log", std::move(*core), s.secrets);
    }
    if (auto config = readTail(fsPath(s.configFile), 4 * 1024 * 1024))
        addText(entries, "app_config.json", redactConfigJson(*config), s.secrets);
    if (auto document = readTail(fsPath(s.coreDocument), 4 * 1024 * 1024))
        addText(entries, "config.yaml", redactCoreDocument(*document), s.secrets);
    if (const auto dump = newestDump(s.crashFolder)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*dump, ec);
        // The size is checked first because readTail would hand over just the end of a larger
        // dump, without the header that a debugger needs.
        if (!ec && size <= kLargestDump) {
            if (auto bytes = readTail(*dump, kLargestDump)) {
                maskSecretsInPlace(*bytes, s.secrets);
                // u8string gives UTF-8 whatever the system's code page; the cast only turns its
                // char8_t units into char.
                const std::u8string name = dump->filename().u8string();
                entries.push_back({"crash/" + std::string(reinterpret_cast<const char*>(name.data()), name.size()),
                                   std::move(*bytes)});
            }
        }
    }
    // Added without a condition, so the list has at least this entry even when no file could be
    // read.
    addText(entries, "system.txt", s.systemText, s.secrets);
    return entries;
}

std::string diagnosticsFileName(const ZipTime& t) {
    char name[64];
    // With a four-digit year the name takes 39 characters, well within the buffer.
    std::snprintf(name, sizeof name, "OrloVPN-diagnostics-%04d%02d%02d-%02d%02d%02d.zip", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return name;
}

DiagnosticsResult writeDiagnosticsZip(const std::vector<ZipEntry>& entries, const std::string& folder,
                                      const ZipTime& time) {
    if (folder.empty()) return {{}, "找不到下载文件夹，无法导出诊断信息"};
    std::string error;
    const std::string zip = buildZip(entries, time, error);
    // An empty archive is buildZip's sign of failure, with the reason left in error.
    if (zip.empty()) return {{}, kErrExport + error};
    const std::string name = diagnosticsFileName(time);
    std::string path = joinPath(folder, name);
    std::error_code ec;
    // Each suffix is put on the original name less its ".zip", so the third file ends in "-3" and
    // not in "-2-3". If exists fails it answers false, the loop ends, and the write below reports
    // the trouble.
    for (int n = 2; std::filesystem::exists(fsPath(path), ec) && n < 100; ++n)
        path = joinPath(folder, name.substr(0, name.size() - 4) + "-" + std::to_string(n) + ".zip");
    if (std::string failed = writeFileAtomically(path, zip, 0600); !failed.empty())
        return {{}, kErrExport + failed};
    return {path, {}};
}

}  // namespace orlo
