#include "platform/windows/app_window_windows.h"

#include <windows.h>

#include "platform/windows/process_windows.h"
#include "platform/windows/text_windows.h"
#include "util/paths.h"

namespace orlo::win {
namespace {

std::wstring environmentValue(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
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

UniqueHandle startAppWindowBrowser(const std::string& browser, const std::string& pageUrl) {
    const std::wstring exe = widen(browser);
    std::wstring commandLine = quoteWindowsArgument(exe) + L" " + quoteWindowsArgument(widen("--app=" + pageUrl)) +
                               L" " + quoteWindowsArgument(L"--window-size=436,685");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return {};
    UniqueHandle thread(info.hThread);
    return UniqueHandle(info.hProcess);
}

}  // namespace orlo::win
