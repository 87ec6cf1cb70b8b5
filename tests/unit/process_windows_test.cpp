// Windows command lines: every argument quoted so that the child's runtime reads it
// back unchanged (checked against the system's own parser), and the hidden start.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/windows/process_windows.h"

namespace orlo {
namespace {

std::vector<std::wstring> parseBack(const std::wstring& commandLine) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::wstring> out;
    if (!argv) return out;
    for (int i = 1; i < count; ++i) out.emplace_back(argv[i]);
    LocalFree(argv);
    return out;
}

TEST(WindowsCommandLine, EveryArgumentSurvivesTheRoundTrip) {
    const std::vector<std::wstring> args = {
        L"-d", L"C:\\Users\\A B\\AppData\\Roaming\\OrloVPN", L"", L"plain", L"with space", L"tab\there",
        L"quote\"inside", L"\"quoted\"", L"trailing\\", L"trailing space\\", L"two\\\\\"q", L"\\\\server\\share\\",
        L"中文 路径"};
    std::wstring line = L"\"C:\\Program Files\\Orlo VPN\\brevane-core.exe\"";
    for (const auto& a : args) line += L" " + quoteWindowsArgument(a);
    EXPECT_EQ(parseBack(line), args);
}

TEST(WindowsCommandLine, PlainArgumentsStayUnquoted) {
    EXPECT_EQ(quoteWindowsArgument(L"-f"), L"-f");
    EXPECT_EQ(quoteWindowsArgument(L"C:\\data\\config.yaml"), L"C:\\data\\config.yaml");
    EXPECT_EQ(quoteWindowsArgument(L""), L"\"\"");
}

TEST(WindowsCommandLine, HideCmdWindowHidesTheWindowTheConsoleAndTheBusyCursor) {
    STARTUPINFOW startup{};
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    hideCmdWindow(startup, flags);
    EXPECT_TRUE(startup.dwFlags & STARTF_USESHOWWINDOW);
    // No "working in background" cursor for a child that never shows a window.
    EXPECT_TRUE(startup.dwFlags & STARTF_FORCEOFFFEEDBACK);
    EXPECT_FALSE(startup.dwFlags & STARTF_FORCEONFEEDBACK);
    EXPECT_EQ(startup.wShowWindow, SW_HIDE);
    EXPECT_EQ(flags, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW));
}

}  // namespace
}  // namespace orlo
