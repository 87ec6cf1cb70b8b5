// Whole-program scenarios under Wine: the executable itself (its resources), the single
// instance, the fallbacks when there is no WebView2 runtime (as under Wine), and a start
// that cannot serve its page.

#include "scenario_support_windows.h"

#include <algorithm>
#include <cstdlib>

#include "platform/windows/exit_request_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "product_info.h"

namespace orlo::win {
namespace {

using namespace scenario;

// --- The executable itself ------------------------------------------------------------

TEST(Executable, CarriesTheIconAtEverySizeTheManifestAndTheVersion) {
    const std::wstring path = programFolder() + L"\\OrloVPN.exe";
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(m, nullptr);

    // The icon group 1: the sizes the program's windows and the tray pick from.
    HRSRC group = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    ASSERT_NE(group, nullptr);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(m, group)));
    const WORD count = *reinterpret_cast<const WORD*>(bytes + 4);
    std::vector<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        const int w = bytes[6 + i * 14];
        sizes.push_back(w == 0 ? 256 : w);
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 48, 256}));
    HICON small = static_cast<HICON>(LoadImageW(m, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
    EXPECT_NE(small, nullptr);
    if (small) DestroyIcon(small);

    HRSRC manifest = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    ASSERT_NE(manifest, nullptr);
    const std::string text(static_cast<const char*>(LockResource(LoadResource(m, manifest))),
                           SizeofResource(m, manifest));
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(text.find("PerMonitorV2"), std::string::npos);
    EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    // The assembly's version is the project's, as in the version record below.
    EXPECT_NE(text.find("name=\"Orlo.OrloVPN\" version=\"" ORLO_PROJECT_VERSION ".0\""), std::string::npos)
        << text;
    // Common controls 6: system dialogs (the start-failure message box) in today's style.
    EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
    FreeLibrary(m);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    wchar_t* name = nullptr;
    UINT len = 0;
    // The publisher and the copyright line are the build's (CMakeLists.txt), as the
    // installer's records have them.
    for (const auto& [key, want] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"ProductName", L"Orlo VPN"},
             {L"CompanyName", widen(ORLO_PUBLISHER)},
             {L"LegalCopyright", widen(ORLO_COPYRIGHT)},
             {L"FileVersion", widen(ORLO_PROJECT_VERSION)},
             {L"ProductVersion", widen(ORLO_PROJECT_VERSION)}}) {
        name = nullptr;
        EXPECT_TRUE(VerQueryValueW(info.data(), (L"\\StringFileInfo\\080404b0\\" + key).c_str(),
                                   reinterpret_cast<void**>(&name), &len))
            << narrow(key) << " missing";
        if (name) {
            EXPECT_EQ(std::wstring(name), want) << narrow(key);
        }
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// --- Single instance ----------------------------------------------------------------------

TEST_F(Scenario, ASecondStartTouchesNothingAndRaisesTheFirstInstancesWindow) {
    // This test process plays the first instance: the lock and a minimised main window.
    HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\OrloVPN_SingleInstance");
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "an OrloVPN instance is running";
    HWND first = CreateWindowExW(0, L"STATIC", L"Orlo VPN", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 300, 200,
                                 nullptr, nullptr, nullptr, nullptr);
    ShowWindow(first, SW_MINIMIZE);
    // A leftover of an earlier run that a real start would switch off.
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", dwordValue(1));
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"127.0.0.1:17890"));
    installBrowser(false);

    auto second = start();
    // The second start pumps nothing of ours; run our window's messages while it works.
    long code = -1;
    pumpUntil([&] { return (code = second->exitCode(milliseconds(0))) != -1; }, seconds(15));
    EXPECT_EQ(code, 0);
    pumpUntil([&] { return !IsIconic(first); }, seconds(10));
    EXPECT_FALSE(IsIconic(first));
    EXPECT_EQ(GetForegroundWindow(), first);
    EXPECT_TRUE(proxyPointsAtTheCore()) << "the second start must not clean up";
    EXPECT_FALSE(std::filesystem::exists(widen(dataDir()))) << "the second start must not read or write anything";
    EXPECT_FALSE(orlo::testing::fileExists(browser + ".args")) << "the second start must not open a window";
    DestroyWindow(first);
    CloseHandle(lock);
}

TEST_F(Scenario, TheRelaunchedCopyWaitsForTheExitingInstanceToLetGo) {
    HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\OrloVPN_SingleInstance");
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    installBrowser(true);
    auto copy = start({L"--auto-connect"});
    // A bounded wait for what must not happen while the lock is held: the copy
    // giving up (ending) or starting (making its data folder).
    const bool moved = waitUntil(
        [&] { return !copy->running() || std::filesystem::exists(widen(dataDir())); }, seconds(3));
    EXPECT_FALSE(moved) << (copy->running() ? "started before the lock was free" : "gave up instead of waiting");
    EXPECT_TRUE(copy->running());
    EXPECT_FALSE(std::filesystem::exists(widen(dataDir())));
    CloseHandle(lock);  // the exiting instance is done
    EXPECT_FALSE(standinRecord(browser, seconds(20)).empty()) << "did not take over";
    releaseBrowser();
    EXPECT_EQ(copy->exitCode(seconds(20)), 0);
}

// --- The fallbacks (there is no WebView2 runtime under Wine) --------------------------

TEST_F(Scenario, AppWindowModeStartsTheBrowserWithItsOwnProfileAndLivesAsLongAsIt) {
    installBrowser(true);
    // Where earlier versions kept the browser profiles: in the roaming data folder,
    // beside the settings, which stay.
    for (const char* old : {"\\webview2\\EBWebView\\Default\\Cache\\data_0", "\\browser\\Default\\History"}) {
        std::filesystem::create_directories(std::filesystem::path(widen(dataDir() + old)).parent_path());
        orlo::testing::writeFile(dataDir() + old, "cache");
    }
    orlo::testing::writeFile(dataDir() + "\\keep.txt", "the user's");
    auto program = start();
    const std::string record = standinRecord(browser, seconds(20));
    ASSERT_FALSE(record.empty()) << "the browser was not started";
    const std::string args = record.substr(0, record.find("cwd="));
    const std::string prefix = "--app=http://127.0.0.1:";
    ASSERT_EQ(args.rfind(prefix, 0), 0u) << args;
    const auto token = args.find("/?token=");
    ASSERT_NE(token, std::string::npos) << args;
    const std::string tokenText = args.substr(token + 8, args.find('\n') - (token + 8));
    EXPECT_EQ(tokenText.size(), 32u) << args;
    EXPECT_EQ(tokenText.find_first_not_of("0123456789abcdef"), std::string::npos) << args;
    // The page, the size, a profile folder of its own in local application data (so
    // that the process started is the window's own browser), and no first-run pages.
    EXPECT_EQ(args.substr(args.find('\n')), "\n--window-size=436,685\n--user-data-dir=" + dir.file("local") +
                                                 "\\OrloVPN\\browser\n--no-first-run\n--no-default-browser-check\n");
    // Removed on a worker once the window host is up.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(widen(dataDir() + "\\webview2")); }, seconds(10)))
        << "the old web view profile stays";
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(widen(dataDir() + "\\browser")); }, seconds(10)))
        << "the old app window profile stays";
    EXPECT_EQ(orlo::testing::readFile(dataDir() + "\\keep.txt"), "the user's") << "the data folder was touched";
    EXPECT_EQ(windowOf(program->pid(), L"OrloVPNTrayWindow"), nullptr) << "no tray in this mode";

    // The program lives as long as that browser process: still running while it runs
    // (checked again once the browser has shown its window), ended with status 0 after.
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(waitUntil([] { return FindWindowW(L"OrloVPNStandinWindow", nullptr) != nullptr; }, seconds(10)));
    EXPECT_TRUE(program->running()) << "the program ended while its app window was open";
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(20)), 0);
}

// Opens the tray menu of `tray` and chooses its last item, exit, from the keyboard.
void chooseExit(HWND tray) {
    PostMessageW(tray, 0x8001, 1, WM_RBUTTONUP);
    waitUntil([] { return IsWindowVisible(FindWindowW(L"#32768", nullptr)); }, seconds(10));
    PostMessageW(tray, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
}

// Where scripts/with-wine.sh has Wine's browser stand-in record the URLs it is asked
// to open; empty outside that script.
std::string browserLogPath() {
    const char* log = std::getenv("ORLO_WINE_BROWSER_LOG");
    return log ? log : "";
}

std::string browserLog() {
    const std::string log = browserLogPath();
    if (log.empty()) return {};
    std::string path = std::string("Z:") + log;
    std::replace(path.begin(), path.end(), '/', '\\');
    try {
        return orlo::testing::readFile(path);
    } catch (...) {
        return {};
    }
}

TEST_F(Scenario, TrayOnlyModeOpensThePageInTheDefaultBrowserAndItsExitItemEndsTheProgram) {
    ASSERT_FALSE(browserLogPath().empty()) << "run under scripts/with-wine.sh, which records the opened URL";
    const std::string logBefore = browserLog();
    auto program = start();
    HWND tray = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tray = windowOf(program->pid(), L"OrloVPNTrayWindow")) != nullptr; },
                          seconds(20)))
        << "no tray window";
    EXPECT_TRUE(waitUntil([&] { return browserLog().size() > logBefore.size(); }, seconds(20)))
        << "the page was not opened in the default browser";
    const std::string opened = browserLog().substr(logBefore.size());
    EXPECT_EQ(opened.rfind("http://127.0.0.1:", 0), 0u) << opened;
    EXPECT_NE(opened.find("/?token="), std::string::npos) << opened;
    chooseExit(tray);
    EXPECT_EQ(program->exitCode(seconds(20)), 0);
}

// --- A start that cannot serve its page ----------------------------------------------
// run_scenarios.sh runs these in a Wine session of their own in which no socket can
// bind an IP address (tests/support/deny_bind.py), so the program's local control
// server cannot open its listener.

bool ipBindsAreRefused() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return refused;
}

// The static texts of a dialog (a message box's message; the icon's text is empty).
std::wstring staticTexts(HWND dialog) {
    std::wstring text;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM out) -> BOOL {
            wchar_t cls[32] = {};
            wchar_t buffer[1024] = {};
            GetClassNameW(child, cls, 32);
            GetWindowTextW(child, buffer, 1024);
            if (_wcsicmp(cls, L"Static") == 0) *reinterpret_cast<std::wstring*>(out) += buffer;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

using StartFailure = Scenario;

TEST_F(StartFailure, AMessageBoxSaysWhyAndTheProgramEndsWithANonZeroStatus) {
    ASSERT_TRUE(ipBindsAreRefused()) << "run this scenario through tests/wine/run_scenarios.sh";
    installBrowser(true);  // were the page served, the app window would open here
    auto program = start({L"--auto-connect"});
    HWND box = nullptr;
    // Shown: the dialog exists from its creation on, its texts only once it is visible.
    ASSERT_TRUE(waitUntil([&] { return (box = windowOf(program->pid(), L"#32770")) && IsWindowVisible(box); },
                          seconds(30)))
        << "no message box";
    wchar_t title[64] = {};
    GetWindowTextW(box, title, 64);
    EXPECT_STREQ(title, L"Orlo VPN");
    const std::wstring message = staticTexts(box);
    const std::wstring expected = L"Orlo VPN 无法启动：本地控制服务未能启动（cannot listen on 127.0.0.1: ";
    EXPECT_EQ(message.rfind(expected, 0), 0u) << narrow(message);
    EXPECT_TRUE(program->running()) << "ended before the user read the box";
    EXPECT_FALSE(orlo::testing::fileExists(browser + ".args")) << "a window was opened without a page";

    PostMessageW(box, WM_COMMAND, IDOK, 0);  // the user presses OK
    EXPECT_EQ(program->exitCode(seconds(20)), 1);
    releaseBrowser();
}

}  // namespace
}  // namespace orlo::win
