/*
 * Finds an installed browser, starts it as a process of its own and later ends that process. The
 * search may come back empty, so its result has to be tested before a start. The start hands the
 * caller an owning process handle; the close takes a raw one, which it uses but does not release.
 * Nothing is remembered here between the calls.
 */
#include "platform/windows/app_window_windows.h"

#include <windows.h>

#include "platform/windows/process_windows.h"
#include "platform/windows/text_windows.h"
#include "util/paths.h"

namespace orlo::win {
namespace {

std::wstring environmentValue(const wchar_t* name) {
    // Without a buffer the call returns the size with the terminating null: 9 for "C:\Users". The
    // second call returns the length without it, 8, and the string is cut to that.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    // A variable that grew between the calls gives a size of at least n; the result is then empty,
    // not half a path.
    value.resize(got < n ? got : 0);
    return value;
}

}  // namespace

std::string findChromiumAppBrowser() {
    struct Candidate {
        const wchar_t* variable;
        const char* tail;
    };
    static constexpr Candidate kCandidates[] = {
        {L"ProgramFiles(x86)", "Microsoft\\Edge\\Application\\msedge.exe"},
        {L"ProgramFiles", "Microsoft\\Edge\\Application\\msedge.exe"},
        {L"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
        {L"LocalAppData", "Google\\Chrome\\Application\\chrome.exe"},
    };
    for (const Candidate& c : kCandidates) {
        const std::wstring base = environmentValue(c.variable);
        if (base.empty()) continue;
        const std::string path = joinPath(narrow(base), c.tail);
        if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return path;
    }
    return {};
}

UniqueHandle startAppWindowBrowser(const std::string& browser, const std::string& pageUrl,
                                   const std::string& profileFolder) {
    const std::wstring exe = widen(browser);
    // CreateProcessW may write into its command line, so this string must stay modifiable. The
    // program's own name comes first, as argument parsing expects.
    std::wstring commandLine = quoteWindowsArgument(exe) + L" " + quoteWindowsArgument(widen("--app=" + pageUrl)) +
                               L" " + quoteWindowsArgument(L"--window-size=436,685") + L" " +
                               quoteWindowsArgument(widen("--user-data-dir=" + profileFolder)) +
                               L" --no-first-run --no-default-browser-check";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return {};
    UniqueHandle thread(info.hThread);
    return UniqueHandle(info.hProcess);
}

void closeAppWindowBrowser(HANDLE process, std::chrono::milliseconds grace) {
    // A browser closes its window on WM_CLOSE as on a click of its close button, and
    // ends once its last window is gone; only its visible top-level windows are asked
    // (its hidden ones are its own business).
    struct Target {
        DWORD pid;
    } target{GetProcessId(process)};
    // GetProcessId returns 0 on failure; no window is asked then, and only the wait below remains.
    if (target.pid) {
        EnumWindows(
            [](HWND window, LPARAM param) -> BOOL {
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                // Owned windows, such as dialogs, are passed over. Posting does not wait for an
                // answer, so a hung browser cannot block this thread.
                if (owner == reinterpret_cast<const Target*>(param)->pid && IsWindowVisible(window) &&
                    !GetWindow(window, GW_OWNER))
                    PostMessageW(window, WM_CLOSE, 0, 0);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&target));
    }
    // The wait ends early once the process is gone. Only a timeout leads to termination, not a
    // failed wait.
    if (WaitForSingleObject(process, static_cast<DWORD>(grace.count())) == WAIT_TIMEOUT) TerminateProcess(process, 0);
}

}  // namespace orlo::win
