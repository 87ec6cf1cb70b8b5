/*
 * Links two runs of the same executable through a command line and one inherited process handle.
 * In the watched program, startWatcher duplicates the process's own handle and passes its number
 * on. In the new process, runWatcher has watchTarget turn the arguments back into that handle,
 * blocks on it, and then picks between leaving things alone and calling cleanUp. The writing and
 * the parsing of the arguments must change together.
 */
#include "platform/windows/program_watcher_windows.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/windows/handle_windows.h"
#include "platform/windows/process_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

// The rights the watcher needs on the program: waiting, and reading its exit status.
constexpr DWORD kWatchAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// from_chars accepts no leading space or plus sign and reports overflow as an error. It also stops
// at the first non-digit, so "12x" parses as 12 with `at` short of `end`, and is refused.
std::optional<std::uint64_t> decimal(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

std::string hexStatus(DWORD status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// Starts `commandLine` hidden, letting it inherit `handle` and nothing else. 0 when it
// started, else the system's error code.
DWORD startInheriting(const std::wstring& exePath, std::wstring commandLine, HANDLE handle) {
    // This first call fails by design: it only reports how many bytes the list needs.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return GetLastError();
    DWORD error = 0;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle, sizeof handle, nullptr,
                                   nullptr)) {
        // Read before the list is deleted below, since a later system call may replace the
        // thread's last error.
        error = GetLastError();
    } else {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = list;
        DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
        hideCmdWindow(startup.StartupInfo, flags);
        PROCESS_INFORMATION info{};
        // CreateProcessW may write into the command line, hence the by-value string. TRUE turns
        // inheritance on, and the attribute list then narrows it to `handle`.
        if (CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &startup.StartupInfo, &info)) {
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        } else {
            error = GetLastError();
        }
    }
    DeleteProcThreadAttributeList(list);
    return error;
}

}  // namespace

bool isWatchRun(const std::vector<std::string>& args) { return !args.empty() && args.front() == kWatchSwitch; }

std::optional<WatchTarget> watchTarget(const std::vector<std::string>& args) {
    if (args.size() != 3 || !isWatchRun(args)) return std::nullopt;
    const auto pid = decimal(args[1]);
    const auto handle = decimal(args[2]);
    // The upper bound keeps the cast to DWORD from cutting the id: 4294967297 would otherwise pass
    // as process 1.
    if (!pid || !handle || *pid == 0 || *pid > 0xFFFFFFFFu || *handle == 0) return std::nullopt;
    const auto process = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*handle));
    // A handle value that is not that program's process (a hand-typed command line):
    // nothing to watch.
    if (GetProcessId(process) != static_cast<DWORD>(*pid)) return std::nullopt;
    return WatchTarget{static_cast<DWORD>(*pid), process};
}

DWORD startWatcher(const std::wstring& exePath) {
    HANDLE self = nullptr;
    // GetCurrentProcess gives a pseudo handle that means "self" in whichever process uses it, so a
    // real, inheritable duplicate is needed.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, kWatchAccess, TRUE, 0))
        return GetLastError();
    const UniqueHandle own(self);  // the watcher has its copy once started
    // An inherited handle has the same numeric value in the child, so the number alone is enough:
    // process 4120 with handle 0x1A4 gives `--watch 4120 420`.
    const std::wstring commandLine = L"\"" + exePath + L"\" --watch " + std::to_wstring(GetCurrentProcessId()) +
                                     L" " + std::to_wstring(reinterpret_cast<std::uintptr_t>(self));
    return startInheriting(exePath, commandLine, self);
}

int runWatcher(const std::vector<std::string>& args, const std::function<bool()>& cleanUp,
               const std::function<bool()>& logOnNetPresent) {
    const std::optional<WatchTarget> target = watchTarget(args);
    if (!target) {
        log::warn("watcher: no program to watch on its command line; ending");
        return 2;
    }
    const UniqueHandle program(target->process);
    log::info("watcher: watching the program, process ", target->processId);
    WaitForSingleObject(program.get(), INFINITE);
    DWORD status = 0;
    // An unreadable status counts as 1, not 0, so that the clean-up still gets its turn.
    if (!GetExitCodeProcess(program.get(), &status)) status = 1;
    // Asked only after the wait, because the program may remove the value at any time up to its
    // end.
    const bool netPresent = logOnNetPresent();
    log::info("watcher: the program ended with status ", hexStatus(status), "; log-on value ",
              netPresent ? "present" : "absent");
    if (status == 0 && !netPresent) {
        log::info("watcher: the program handed the proxy back itself; nothing to do");
        return 0;
    }
    if (cleanUp())
        log::info("watcher: clean-up done (the proxy handed back if it was still ours, leftover cores ended)");
    else
        log::info("watcher: another copy runs or holds the clean-up; everything left alone");
    return 0;
}

}  // namespace orlo::win
