#pragma once
// The watcher: a second, tiny copy of the program that hands the user's proxy back
// when the program is ended from outside while the proxy is its own -- Task Manager's
// "End task", taskkill /F, or a crash that Windows ends without running any handler
// of ours (a stack-cookie or CFG failure, heap corruption, __fastfail, an abort inside
// a DLL built with another runtime, such as the web view's). The crash guard never
// runs then, and the log-on net (platform/windows/run_once_windows.h) only helps at
// the next log-on: until then the proxy points at a core that nobody watches, and once
// that core ends, the user has no internet.
//
// At the first switch-on of a run the program starts
//     "<its own path>" --watch <program's process id> <handle>
// hidden, with one inherited handle: the program's own process (only SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION), so a process id used again by another process
// can never fool it. The watcher installs no crash guard and makes no window, tray,
// page, core or thread; it holds no lock of the program's. It waits on that handle,
// without a single wake-up, until the program ends, then decides:
//   - the program ended in order (status 0) and the log-on value is gone: the proxy
//     was handed back; nothing to do;
//   - otherwise (the value is still there, or the program was ended): what
//     "--restore-proxy" does (platform/windows/restore_proxy_windows.h): under the
//     clean-up mutex, unless a newer copy holds the single-instance lock, the user's
//     own setting back if the values are still the program's, a core left running
//     ended, the log-on value removed.
// Then it ends. It never starts the program again. One watcher per run at most; it
// ends whenever the program ends, an orderly exit included.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orlo::win {

inline constexpr char kWatchSwitch[] = "--watch";

// The program a watcher run watches, as its command line names it.
struct WatchTarget {
    DWORD processId = 0;
    HANDLE process = nullptr;  // inherited from the program
};

// Whether `args` (after the program's path) start a watcher run: "--watch" first.
bool isWatchRun(const std::vector<std::string>& args);
// The target of a watcher run: exactly "--watch" <process id> <handle value>, both
// decimal, the handle one of a process with that id. Nothing for anything else.
std::optional<WatchTarget> watchTarget(const std::vector<std::string>& args);

// Starts the watcher of this process: `exePath` --watch ..., hidden. 0 when it started,
// else the system's error code.
DWORD startWatcher(const std::wstring& exePath);

// The watcher run: waits for the program to end, then runs `cleanUp` (the
// "--restore-proxy" run, which answers whether it ran) unless the program ended in
// order with the proxy handed back. `logOnNetPresent` tells whether the log-on value
// is still there. Returns the exit status: 0, or 2 for a command line that names no
// program.
int runWatcher(const std::vector<std::string>& args, const std::function<bool()>& cleanUp,
               const std::function<bool()>& logOnNetPresent);

}  // namespace orlo::win
