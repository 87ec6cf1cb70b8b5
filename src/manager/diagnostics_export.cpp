// The diagnostics export as the manager makes it: the files of this run, the secrets
// it knows, and system.txt from the platform's facts and the manager's state.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "manager/vpn_manager.h"
#include "models/redaction.h"
#include "util/log.h"
#include "util/log_file.h"
#include "util/paths.h"
#include "util/program_version.h"
#include "util/run_facts.h"

namespace orlo {
namespace {

// Local time, so the zip's file name agrees with the clock the user sees.
ZipTime zipTimeNow() {
    const log::LogTime t = log::localTimeNow();
    return ZipTime{t.year, t.month, t.day, t.hour, t.minute, t.second};
}

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// The parts of a URL that may carry a credential: the user info, the path, the query
// and the fragment, without their delimiters.
void addUrlParts(std::vector<std::string>& out, const std::string& url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos) return;
    const std::string rest = url.substr(sep + 3);
    // find_first_of gives npos when nothing follows the host; min turns that into the length, so
    // the tail is simply empty.
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string authority = rest.substr(0, authorityEnd);
    // The last '@' ends the user info, so one inside a password stays with it: "u:p@x@h" gives
    // "u:p@x". The host itself is not added.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) out.push_back(authority.substr(0, at));
    const std::string tail = rest.substr(authorityEnd);
    const std::size_t query = std::min(tail.find_first_of("?#"), tail.size());
    out.push_back(tail.substr(0, query));
    if (query < tail.size()) {
        const std::size_t hash = tail.find('#');
        // A tail of "/s?k=v#f" gives "/s", "k=v" and "f". With a fragment alone, as in "/s#f",
        // query and hash are the same position, the length wraps round to npos, and "f" is added
        // twice.
        out.push_back(tail.substr(query + 1, hash == std::string::npos ? std::string::npos : hash - query - 1));
        if (hash != std::string::npos) out.push_back(tail.substr(hash + 1));
    }
}

}  // namespace

// Builds system.txt as "name: value" lines, the platform's facts first and the manager's state
// after them. Nothing is masked here; that happens when diagnosticsEntries takes the text in.
std::string VPNManager::SystemReport() {
    const log::LogTime t = log::localTimeNow();
    char made[32];
    std::snprintf(made, sizeof made, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::string text = "Orlo VPN diagnostics\n";
    const auto line = [&text](const std::string& name, const std::string& value) {
        text += name + ": " + value + "\n";
    };
    line("Made", std::string(made) + " (local time)");
    line("Program version", programVersion());
    line("Program", exePath_);
    for (const auto& [name, value] : platform_.systemFacts()) line(name, value);
    line("Elevated", yesNo(platform_.isElevated()));
    line("Internet Settings", describeProxySetting(platform_.readSystemProxy()));
    line("Start at login", yesNo(platform_.getLaunchAtLogin()));
    for (const auto& [name, value] : runFacts()) line(name, value);
    line("Data folder", dataDir_);
    line("Log folder", log::folder().empty() ? std::string("(no log)") : log::folder());

    long long corePid = 0;
    bool connectedNow = false, busy = false;
    AppConfig copy;
    {
        // The lock covers only the copying, so the process, the flags and the configuration belong
        // to one moment while the formatting holds nobody up. A pid of 0 stands for no core
        // process.
        std::lock_guard lock(mu);
        if (coreCmd) corePid = coreCmd->id();
        connectedNow = isConnected;
        busy = isBusy;
        copy = config;
    }
    line("Core", corePid ? "running, pid " + std::to_string(corePid) : std::string("not running"));
    // When both flags are set, "connected" wins over "connecting".
    line("Connection", connectedNow ? "connected" : busy ? "connecting" : "not connected");
    line("Mode", copy.Mode + (copy.TunEnabled ? ", TUN" : ", system proxy") + (copy.AllowLan ? ", LAN sharing on" : ""));
    return text;
}

// Fills in the sources, has the entries made, writes the zip and shows it to the user. It reads
// files and asks the platform, so the local API runs it on a worker thread, one export at a time.
DiagnosticsResult VPNManager::ExportDiagnostics() {
    // The steady clock keeps the measured duration right even if the system time is changed
    // meanwhile.
    const auto started = std::chrono::steady_clock::now();
    log::info("diagnostics: export started");
    DiagnosticsSources sources;
    // Without an open log the path stays empty, which diagnosticsEntries takes as the sign to
    // leave the entry out.
    if (!log::folder().empty()) sources.logFile = joinPath(log::folder(), log::kLogFileName);
    sources.coreLog = joinPath(dataDir_, "core.log");
    sources.configFile = configPath_;
    sources.coreDocument = yamlPath_;
    sources.crashFolder = joinPath(dataDir_, "crash");
    const AppConfig copy = configCopy();
    // These values are masked in every entry, so the list must be complete before
    // diagnosticsEntries is called. A new credential in AppConfig has to be added here too, or it
    // is not masked where it turns up in the logs or the dump.
    sources.secrets = {authNonce_, controllerSecret_, copy.UUID, copy.PublicKey, copy.ShortID};
    addUrlParts(sources.secrets, copy.APIBaseURL);
    addUrlParts(sources.secrets, copy.QuotaURL);
    sources.systemText = SystemReport();

    const std::vector<ZipEntry> entries = diagnosticsEntries(sources);
    // A single time value serves both the archive and its file name, so the two cannot differ.
    DiagnosticsResult result = writeDiagnosticsZip(entries, platform_.exportFolder(), zipTimeNow());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The outcome is logged after the log was read for the zip, so an archive does not contain the
    // line about its own result.
    if (!result.error.empty()) {
        log::error("diagnostics: export failed (", took, "): ", result.error);
        return result;
    }
    log::info("diagnostics: ", entries.size(), " entries written to ", result.path, " (", took, ")");
    // Reached only after a successful write, when there is a file to show.
    platform_.showFile(result.path);
    return result;
}

}  // namespace orlo
