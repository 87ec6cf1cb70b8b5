// Whole-program scenarios of OrloVPN.exe under Wine (run by tests/wine/run_scenarios.sh).
// Each test copies the program into a folder of its own, points AppData, LocalAppData,
// ProgramFiles and ProgramFiles(x86) at folders of its own, starts it, and watches
// what it does to the registry, to windows and to processes of the Wine prefix.
// The user's proxy values in the prefix are saved and put back by every test.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/windows/exit_request_windows.h"
#include "platform/windows/run_once_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "product_info.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/zip_reader.h"
#include "unit/win_test_support_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;
using orlo::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::wstring kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// OrloVPN.exe started from a folder of the test with a given environment.
class Program {
public:
    Program(const std::wstring& exe, const std::vector<std::wstring>& args,
            const std::map<std::wstring, std::wstring>& environment) {
        std::wstring commandLine = L"\"" + exe + L"\"";
        for (const auto& a : args) commandLine += L" " + a;
        std::wstring block = environmentBlock(environment);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                           block.data(), nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            pid_ = pi.dwProcessId;
            CloseHandle(pi.hThread);
        }
    }
    ~Program() {
        if (process_) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
            CloseHandle(process_);
        }
    }
    bool started() const { return process_ != nullptr; }
    // Ends the program the hard way (Task Manager's "End task" on a hung program):
    // nothing of its own shutdown runs.
    void kill() {
        if (!process_) return;
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
    }
    DWORD pid() const { return pid_; }
    bool running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    // Crashes it from outside: a thread of its own made to start at an address where
    // nothing is mapped, which faults at once, as a wild jump in the program would.
    bool crashFromOutside() {
        const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(static_cast<std::uintptr_t>(0x10));
        HANDLE thread = process_ ? CreateRemoteThread(process_, nullptr, 0, start, nullptr, 0, nullptr) : nullptr;
        if (!thread) return false;
        CloseHandle(thread);
        return true;
    }
    // The exit status, or -1 when it is still running after `limit`.
    long exitCode(milliseconds limit) const {
        if (!process_ || WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return static_cast<long>(code);
    }

private:
    // This process's environment with `overrides` replacing (or adding) variables.
    static std::wstring environmentBlock(const std::map<std::wstring, std::wstring>& overrides) {
        std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
            [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
        wchar_t* env = GetEnvironmentStringsW();
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            const std::wstring entry(p);
            const auto eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(env);
        for (const auto& [k, v] : overrides) vars[k] = v;
        std::wstring block;
        for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
        block += L'\0';
        return block;
    }
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};




// Every process the snapshot lists, handed to `visit`; false when there is no snapshot.
bool forEachProcess(const std::function<void(const PROCESSENTRY32W&)>& visit) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) visit(e);
    CloseHandle(snap);
    return true;
}

// The ids of the running processes of this image name.
std::vector<DWORD> processIds(const wchar_t* image) {
    std::vector<DWORD> ids;
    forEachProcess([&](const PROCESSENTRY32W& e) {
        if (_wcsicmp(e.szExeFile, image) == 0) ids.push_back(e.th32ProcessID);
    });
    return ids;
}

// The number of running processes of this image name in the prefix (-1: no snapshot).
int processesNamed(const wchar_t* image) {
    int n = 0;
    const bool listed = forEachProcess([&](const PROCESSENTRY32W& e) { n += _wcsicmp(e.szExeFile, image) == 0; });
    return listed ? n : -1;
}

// Whether the process is still running (a process that has ended can stay listed
// while a handle to it is open).
bool stillRunning(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// How many running processes have the image at `path` (-1: no snapshot).
int processesAt(const std::wstring& path) {
    int n = 0;
    const bool listed = forEachProcess([&](const PROCESSENTRY32W& e) {
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, e.th32ProcessID);
        if (!p) return;
        wchar_t image[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        if (QueryFullProcessImageNameW(p, 0, image, &size) && _wcsicmp(image, path.c_str()) == 0 && stillRunning(p))
            ++n;
        CloseHandle(p);
    });
    return listed ? n : -1;
}

// The running processes of this image name started by process `parent`: a program's
// watcher ("OrloVPN.exe --watch", which the program starts at its first switch-on).
std::vector<DWORD> childrenNamed(DWORD parent, const wchar_t* image) {
    std::vector<DWORD> found;
    forEachProcess([&](const PROCESSENTRY32W& e) {
        if (e.th32ParentProcessID != parent || _wcsicmp(e.szExeFile, image) != 0) return;
        if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID)) {
            if (stillRunning(p)) found.push_back(e.th32ProcessID);
            CloseHandle(p);
        }
    });
    return found;
}

std::vector<DWORD> watchersOf(const Program& program) { return childrenNamed(program.pid(), L"OrloVPN.exe"); }

// Ends a process the hard way, as the task manager does.
void endProcess(DWORD pid) {
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(p, 1);
        WaitForSingleObject(p, 10000);
        CloseHandle(p);
    }
}

// Ends every running process of this image name, the hard way.
void killAllNamed(const wchar_t* image) {
    for (const DWORD id : processIds(image)) endProcess(id);
}

// A power cut, or a kill of the whole process tree: the watcher goes first (as when
// everything stops at once, it never gets to act), then the program.
void killWithWatcher(Program& program) {
    for (const DWORD watcher : watchersOf(program)) endProcess(watcher);
    program.kill();
}

// A top-level window of class `cls` that belongs to process `pid`.
HWND windowOf(DWORD pid, const wchar_t* cls) {
    for (HWND w = FindWindowExW(nullptr, nullptr, cls, nullptr); w; w = FindWindowExW(nullptr, w, cls, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid) return w;
    }
    return nullptr;
}

std::optional<RawValue> proxyValue(const wchar_t* name) {
    return readRaw(HKEY_CURRENT_USER, kInternetSettings, name);
}

bool proxyPointsAtTheCore() {
    return proxyValue(L"ProxyEnable") == dwordValue(1) && proxyValue(L"ProxyServer") == stringValue(L"127.0.0.1:17890");
}

// The three proxy values as they are now.
struct ProxyValues {
    std::optional<RawValue> enable = proxyValue(L"ProxyEnable");
    std::optional<RawValue> server = proxyValue(L"ProxyServer");
    std::optional<RawValue> bypass = proxyValue(L"ProxyOverride");
    bool operator==(const ProxyValues&) const = default;
};

// For failure messages: each value's type and its text (strings) or bytes.
std::string describe(const std::optional<RawValue>& v) {
    if (!v) return "absent";
    std::string out = "type " + std::to_string(v->type) + " ";
    if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) {
        std::wstring text(reinterpret_cast<const wchar_t*>(v->bytes.data()), v->bytes.size() / sizeof(wchar_t));
        return out + "\"" + narrow(text.c_str()) + "\"";
    }
    char hex[4];
    for (BYTE b : v->bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

void PrintTo(const ProxyValues& p, std::ostream* os) {
    *os << "{ProxyEnable " << describe(p.enable) << ", ProxyServer " << describe(p.server) << ", ProxyOverride "
        << describe(p.bypass) << "}";
}

// A company proxy, set before the program ever runs.
ProxyValues presetCompanyProxy() {
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", dwordValue(1));
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"proxy.corp.example:8080"));
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyOverride", stringValue(L"*.corp.example;<local>"));
    return ProxyValues{};
}

// One scenario's folders: the program (and what stands beside it), the user's
// folders, and the places the shell looks for Edge and Chrome.
class Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        app = dir.file("app");
        std::filesystem::create_directories(widen(app));
        ASSERT_TRUE(CopyFileW((programFolder() + L"\\OrloVPN.exe").c_str(), widen(exe()).c_str(), FALSE))
            << "OrloVPN.exe must be built beside this program";
        environment = {{L"AppData", widen(dir.file("roaming"))},
                       {L"LocalAppData", widen(dir.file("local"))},
                       {L"ProgramFiles", widen(dir.file("pf"))},
                       {L"ProgramFiles(x86)", widen(dir.file("pf86"))}};
    }
    std::string exe() const { return app + "\\OrloVPN.exe"; }
    // The program's log (every process of ours writes into it).
    std::string logText() const { return log::readText(dir.file("local") + "\\OrloVPN\\logs\\OrloVPN.log"); }
    std::string dataDir() const { return dir.file("roaming") + "\\OrloVPN"; }
    std::unique_ptr<Program> start(const std::vector<std::wstring>& args = {}) {
        auto p = std::make_unique<Program>(widen(exe()), args, environment);
        EXPECT_TRUE(p->started());
        return p;
    }
    // The stand-in program as the Edge of the app-window fallback; `hold`: it keeps
    // running until releaseBrowser().
    void installBrowser(bool hold) {
        browser = dir.file("pf86") + "\\Microsoft\\Edge\\Application\\msedge.exe";
        std::filesystem::create_directories(std::filesystem::path(widen(browser)).parent_path());
        ASSERT_TRUE(CopyFileW(standinPath().c_str(), widen(browser).c_str(), FALSE));
        if (hold) orlo::testing::writeFile(browser + ".hold", "");
    }
    void releaseBrowser() { std::filesystem::remove(widen(browser + ".hold")); }
    // The stand-in core as the program's proxy core.
    void installCore() {
        ASSERT_TRUE(CopyFileW((programFolder() + L"\\testcore.exe").c_str(),
                              widen(app + "\\brevane-core.exe").c_str(), FALSE));
    }

    TempDir dir;
    std::string app;
    std::string browser;
    std::map<std::wstring, std::wstring> environment;
    SavedValue enable{HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable"};
    SavedValue server{HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer"};
    SavedValue bypass{HKEY_CURRENT_USER, kInternetSettings, L"ProxyOverride"};
    SavedValue logOnNet{HKEY_CURRENT_USER, kRunOnceKey, kRunValueName};
};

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

// --- The whole connection (needs the lifecycle, the local server and the stand-in core) --

TEST_F(Scenario, AutoConnectSetsTheSystemProxyAndExitingPutsTheSettingBackAndStopsTheCore) {
    installCore();
    installBrowser(true);
    const ProxyValues before;
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    EXPECT_EQ(proxyValue(L"ProxyOverride"),
              stringValue(L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;"
                          L"192.168.*;<local>"));
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1);

    releaseBrowser();  // the user closes the app window
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, before);  // whatever the prefix had, even nothing at all
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
}

TEST_F(Scenario, AUsersCompanyProxyIsBackAfterDisconnecting) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
}

TEST_F(Scenario, AUsersCompanyProxyIsBackAtTheNextStartAfterTheProgramWasKilled) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto killed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return watchersOf(*killed).size() == 1; }, seconds(10))) << "no watcher";
    killWithWatcher(*killed);
    ASSERT_TRUE(proxyPointsAtTheCore()) << "a killed program cannot switch anything off";

    // The killed run's app window stays open; the next run opens one of its own, and
    // both end when released.
    auto next = start();
    EXPECT_TRUE(waitUntil([&] { return ProxyValues{} == company; }, seconds(20)))
        << "the start-up did not put the company proxy back";
    releaseBrowser();
    EXPECT_EQ(next->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0) << "the killed run's core must not survive the next run";
}

TEST_F(Scenario, AProxyTheUserChangedWhileConnectedIsKept) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    // The user points the system at another proxy in the system's own dialog.
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"home.example:3128"));
    const ProxyValues theirs;
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, theirs);
}

TEST_F(Scenario, LoggingOffWhileConnectedSwitchesTheProxyOffFirst) {
    installCore();
    const ProxyValues before = presetCompanyProxy();
    auto program = start({L"--auto-connect"});  // tray-only mode: no browser anywhere
    HWND tray = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tray = windowOf(program->pid(), L"OrloVPNTrayWindow")) != nullptr; },
                          seconds(20)));
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";

    EXPECT_EQ(SendMessageW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    SendMessageW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);  // returns once it has disconnected
    EXPECT_EQ(ProxyValues{}, before);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
    // The icon went with the session (the tray's window with it).
    EXPECT_TRUE(waitUntil([&] { return !IsWindow(tray); }, seconds(10))) << "the tray outlived the session";

    program->kill();  // Windows ends the process once its windows have answered
}

// --- A crash, a kill, and the next log-on ------------------------------------------------

std::optional<RawValue> logOnNetValue() { return readRaw(HKEY_CURRENT_USER, kRunOnceKey, kRunValueName); }

// The page's address and token, as the stand-in browser recorded them.
struct Page {
    int port = 0;
    std::string token;
};

Page pageOf(const std::string& browser) {
    const std::string record = standinRecord(browser, seconds(30));
    Page page;
    const auto at = record.find("http://127.0.0.1:");
    const auto token = record.find("/?token=");
    if (at == std::string::npos || token == std::string::npos) return page;
    page.port = std::atoi(record.c_str() + at + 17);
    page.token = record.substr(token + 8, 32);
    return page;
}

// Ends every process of this image name at once, as the task manager would.

std::wstring valueText(const std::optional<RawValue>& v) {
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return {};
    std::wstring text(reinterpret_cast<const wchar_t*>(v->bytes.data()), v->bytes.size() / sizeof(wchar_t));
    return text.substr(0, text.find(L'\0'));
}

TEST_F(Scenario, ACrashWhileConnectedHandsTheCompanyProxyBackEndsTheCoreAndLeavesADump) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_EQ(processesNamed(L"brevane-core.exe"), 1);
    ASSERT_TRUE(logOnNetValue()) << "no log-on net while connected";

    ASSERT_TRUE(program->crashFromOutside());
    EXPECT_EQ(program->exitCode(seconds(60)), static_cast<long>(0xC0000005));
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_TRUE(waitUntil([] { return processesNamed(L"brevane-core.exe") == 0; }, seconds(10)))
        << "the core outlived the crash";
    EXPECT_EQ(logOnNetValue(), std::nullopt);
    std::vector<std::filesystem::path> dumps;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(widen(dataDir() + "\\crash"), ec))
        dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u) << "no minidump in the crash folder";
    const std::string name = narrow(dumps[0].filename().wstring());
    EXPECT_EQ(name.rfind("OrloVPN-", 0), 0u) << name;
    EXPECT_EQ(orlo::testing::readFile(narrow(dumps[0].wstring())).substr(0, 4), "MDMP");
    releaseBrowser();
}

TEST_F(Scenario, TheLogOnNetIsThereWhileTheProxyIsOursAndGoneAfterADisconnect) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    EXPECT_EQ(valueText(logOnNetValue()), L"\"" + widen(exe()) + L"\" --restore-proxy");

    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const auto reply = orlo::testing::roundTrip(
        page.port, orlo::testing::rawRequest("POST", "/local/api/toggle", "127.0.0.1:" + std::to_string(page.port),
                                             {{"X-Local-Token", page.token}}),
        seconds(30));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(waitUntil([] { return !logOnNetValue(); }, seconds(30))) << "the net stayed after a disconnect";
    EXPECT_FALSE(proxyPointsAtTheCore());
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(logOnNetValue(), std::nullopt);
}

// The page's state as the program serves it (JSON).
std::string stateOf(const Page& page) {
    const auto reply = orlo::testing::roundTrip(
        page.port, orlo::testing::rawRequest("GET", "/local/api/state", "127.0.0.1:" + std::to_string(page.port),
                                             {{"X-Local-Token", page.token}}),
        seconds(30));
    return reply.body;
}

TEST_F(Scenario, ACopyAskedToQuitWhileConnectedIsConnectedAgainByTheNextStartOnly) {
    installCore();
    installBrowser(true);
    const std::string note = dataDir() + "\\restart_connected.json";
    auto first = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    // The installer's exit request, before it replaces the files.
    ASSERT_TRUE(requestExit(kExitRequestEventName)) << "the program does not listen for the exit request";
    EXPECT_EQ(first->exitCode(seconds(30)), 0);
    EXPECT_FALSE(proxyPointsAtTheCore());
    ASSERT_TRUE(orlo::testing::fileExists(note)) << "the connection was not noted for the restart";

    // Started as the installer starts the new version: without arguments.
    std::filesystem::remove(widen(browser + ".args"));
    auto second = start();
    EXPECT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "not connected again; the log:\n" << logText();
    EXPECT_FALSE(orlo::testing::fileExists(note)) << "the note was left for a later start";
    releaseBrowser();  // the user closes the app window: an ordinary quit
    EXPECT_EQ(second->exitCode(seconds(30)), 0);

    // An ordinary start after that does not connect, nor does one that finds a note
    // older than a few minutes. (Connect comes before the app window in this mode: by
    // the time the browser has the page, a connect would show in the state.)
    for (const bool staleNote : {false, true}) {
        SCOPED_TRACE(staleNote ? "a stale note" : "after an ordinary quit");
        if (staleNote) {
            orlo::testing::writeFile(note, R"({"connected":true,"tun":false,"writtenAt":)" +
                                               std::to_string(std::time(nullptr) - 600) + "}");
        }
        std::filesystem::remove(widen(browser + ".args"));
        installBrowser(true);
        auto later = start();
        const Page page = pageOf(browser);
        ASSERT_GT(page.port, 0) << "no page address";
        const std::string state = stateOf(page);
        EXPECT_NE(state.find("\"isConnected\":false"), std::string::npos) << state;
        EXPECT_NE(state.find("\"isBusy\":false"), std::string::npos) << state;
        EXPECT_FALSE(proxyPointsAtTheCore());
        EXPECT_FALSE(orlo::testing::fileExists(note));
        releaseBrowser();
        EXPECT_EQ(later->exitCode(seconds(30)), 0);
    }
}

// A power cut: the program and its watcher end at once, and the restart ends the core.
// The log-on net puts the company proxy back at the next log-on.
TEST_F(Scenario, AfterAPowerCutTheLogOnNetPutsTheCompanyProxyBackWithoutStartingTheProgram) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto killed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return watchersOf(*killed).size() == 1; }, seconds(10))) << "no watcher";
    killWithWatcher(*killed);
    killAllNamed(L"brevane-core.exe");
    ASSERT_TRUE(proxyPointsAtTheCore()) << "a killed program cannot switch anything off";
    const std::optional<RawValue> net = logOnNetValue();
    ASSERT_TRUE(net) << "the killed program left no log-on net";

    // The next log-on: Windows deletes the value, then runs its command (in the user's
    // environment, which is the one the program had).
    ASSERT_EQ(valueText(net), L"\"" + widen(exe()) + L"\" --restore-proxy");
    deleteValue(HKEY_CURRENT_USER, kRunOnceKey, kRunValueName);
    const std::string recordBefore = orlo::testing::readFile(browser + ".args");
    EXPECT_EQ(start({L"--restore-proxy"})->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_EQ(logOnNetValue(), std::nullopt);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
    EXPECT_EQ(orlo::testing::readFile(browser + ".args"), recordBefore) << "the run opened a window";
    releaseBrowser();
}

TEST_F(Scenario, TheLogOnNetsRunLeavesARunningCopyAlone) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const ProxyValues connected;

    // Status 2: it left everything alone (the installer then keeps the log-on value).
    EXPECT_EQ(start({L"--restore-proxy"})->exitCode(seconds(30)), 2);
    EXPECT_EQ(ProxyValues{}, connected);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1);
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(logOnNetValue()) << "the running copy's net was taken away";
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
}

// --- A day on a laptop: sleep and wake, a core the sleep wedged, the proxy taken over ---

// The page's API, as the page calls it.
orlo::testing::RawReply callPage(const Page& page, const char* method, const std::string& path) {
    return orlo::testing::roundTrip(
        page.port,
        orlo::testing::rawRequest(method, path, "127.0.0.1:" + std::to_string(page.port),
                                  {{"X-Local-Token", page.token}}, std::string(method) == "POST" ? "{}" : ""),
        seconds(30));
}

// The state the page polls; null when it does not answer.
nlohmann::json pageState(const Page& page) {
    const auto reply = callPage(page, "GET", "/local/api/state");
    if (reply.status != 200) return nullptr;
    return nlohmann::json::parse(reply.body, nullptr, false);
}

// Sends the message to every top-level window of the process, as Windows broadcasts
// WM_POWERBROADCAST (to hidden windows too); returns how many took it.
int sendToTopLevelWindows(DWORD pid, UINT message, WPARAM wParam) {
    struct Search {
        DWORD pid;
        std::vector<HWND> windows;
    } search{pid, {}};
    EnumWindows(
        [](HWND w, LPARAM out) -> BOOL {
            auto* s = reinterpret_cast<Search*>(out);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid) s->windows.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    int answered = 0;
    for (HWND w : search.windows) {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(w, message, wParam, 0, SMTO_ABORTIFHUNG, 2000, &result)) ++answered;
    }
    return answered;
}

// A night's sleep as Windows tells it: suspend, then both resume messages.
void sleepAndWake(DWORD pid) {
    EXPECT_GT(sendToTopLevelWindows(pid, WM_POWERBROADCAST, PBT_APMSUSPEND), 0);
    EXPECT_GT(sendToTopLevelWindows(pid, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC), 0);
    sendToTopLevelWindows(pid, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND);
}

// The requests the stand-in core logged in the data folder, "METHOD target" each.
std::vector<std::string> coreRequests(const std::string& dataDir) {
    std::vector<std::string> out;
    std::string text;
    try {
        text = orlo::testing::readFile(dataDir + "\\requests.log");
    } catch (...) {
        return out;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(j.value("method", "") + " " + j.value("target", ""));
    }
    return out;
}


// The process id of the one running core, 0 when none or several run.
DWORD corePid() {
    const std::vector<DWORD> ids = processIds(L"brevane-core.exe");
    return ids.size() == 1 ? ids.front() : 0;
}

TEST_F(Scenario, AWakeWhileConnectedAsksTheCoreThenClosesItsConnectionsAndStaysConnected) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const std::size_t before = coreRequests(dataDir()).size();

    sleepAndWake(program->pid());
    std::vector<std::string> after;
    const auto closed = [&] {
        const auto all = coreRequests(dataDir());
        after.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
        return std::find(after.begin(), after.end(), "DELETE /connections") != after.end();
    };
    ASSERT_TRUE(waitUntil(closed, seconds(5))) << "the core's connections were not closed within 5 s";
    const auto version = std::find(after.begin(), after.end(), "GET /version");
    ASSERT_NE(version, after.end()) << "the core was not asked first";
    EXPECT_LT(version - after.begin(), std::find(after.begin(), after.end(), "DELETE /connections") - after.begin());
    EXPECT_EQ(std::count(after.begin(), after.end(), "DELETE /connections"), 1) << "two resume messages, one wake";
    EXPECT_TRUE(proxyPointsAtTheCore());
    const auto state = pageState(page);
    EXPECT_EQ(state.value("isConnected", false), true) << state.dump();
    EXPECT_EQ(state.value("statusMessage", ""), "已连接");
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1);

    // Not connected, a wake sends the core nothing and starts none.
    ASSERT_EQ(callPage(page, "POST", "/local/api/toggle").status, 200);
    ASSERT_TRUE(waitUntil([] { return processesNamed(L"brevane-core.exe") == 0; }, seconds(30)));
    const std::size_t disconnected = coreRequests(dataDir()).size();
    sleepAndWake(program->pid());
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(coreRequests(dataDir()).size(), disconnected);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
    EXPECT_EQ(pageState(page).value("isConnected", true), false);
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
}

TEST_F(Scenario, ACoreTheSleepWedgedIsReplacedOrTheUsersProxyComesBackWithTheMessage) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    std::filesystem::create_directories(widen(dataDir()));
    orlo::testing::writeFile(dataDir() + "\\testcore.json", R"({"wedgeFile":"wedge"})");
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const DWORD wedged = corePid();
    ASSERT_NE(wedged, 0u);

    // The core wedges as it takes the file away (at its next traffic line, a second on
    // at the latest); the wake comes after, as it would after a night.
    orlo::testing::writeFile(dataDir() + "\\wedge", "");
    ASSERT_TRUE(waitUntil([&] { return !orlo::testing::fileExists(dataDir() + "\\wedge"); }, seconds(10)))
        << "the core did not wedge";
    sleepAndWake(program->pid());
    nlohmann::json state;
    const auto settled = [&] {
        state = pageState(page);
        const bool replaced = state.value("isConnected", false) && corePid() != 0 && corePid() != wedged &&
                              proxyPointsAtTheCore();
        const bool givenUp = !state.value("isConnected", true) &&
                              state.value("errorMessage", "") == "内核无响应，已断开连接" && ProxyValues{} == company;
        return replaced || givenUp;
    };
    ASSERT_TRUE(waitUntil(settled, seconds(30))) << state.dump();
    if (state.value("isConnected", false)) {
        EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1) << "the wedged core was not ended";
        EXPECT_EQ(state.value("errorMessage", "x"), "");
    }
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
}

TEST_F(Scenario, AProxyAnotherProgramSetsIsShownAndTheButtonTakesItBack) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    ASSERT_TRUE(waitUntil([&] { return pageState(page).value("isConnected", false); }, seconds(10)));
    EXPECT_EQ(pageState(page).value("proxyTakenOver", true), false);

    // A company VPN client points the system elsewhere while we are connected.
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"10.8.0.1:3128"));
    const ProxyValues theirs;
    EXPECT_TRUE(waitUntil([&] { return pageState(page).value("proxyTakenOver", false); }, seconds(2)))
        << "the page's state did not say so within 2 s";
    EXPECT_EQ(ProxyValues{}, theirs) << "the program fought the other program's setting";
    EXPECT_EQ(pageState(page).value("isConnected", false), true);

    ASSERT_EQ(callPage(page, "POST", "/local/api/reclaim").status, 200);
    EXPECT_TRUE(proxyPointsAtTheCore()) << "the button did not take the proxy back";
    EXPECT_TRUE(waitUntil([&] { return !pageState(page).value("proxyTakenOver", true); }, seconds(2)))
        << "the line stayed";

    // The setting it replaced is the user's now, and comes back at the disconnect.
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, theirs);
}

// --- The program's log and the diagnostics export ------------------------------------------

// Wine's name for a Windows path on the Linux side (kernel32's wine_get_unix_file_name).
std::string unixPath(const std::wstring& path) {
    using Fn = char*(CDECL*)(const wchar_t*);
    const auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = fn ? fn(path.c_str()) : nullptr;
    std::string out = unix ? unix : "";
    if (unix) HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

// Runs a Linux program from inside Wine (Wine starts an ELF file as it is) with its
// output into `output`, and returns what it wrote. Wine gives a Linux program's exit
// status back as -1 whatever it was, so the output is what tells.
std::string runLinuxProgram(const std::wstring& commandLine, const std::string& output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(widen(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return "(cannot create " + output + ")";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    std::wstring line = commandLine;
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    if (!started) return "(cannot start it)";
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hProcess);
    // The Linux process may still be finishing its output when Wine's handle signals.
    std::string text;
    waitUntil([&] { return !(text = orlo::testing::readFile(output)).empty(); }, seconds(10));
    return text;
}


class LogScenario : public Scenario {
protected:
    std::size_t count(const std::string& part) const {
        const std::string text = logText();
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(LogScenario, TheLinesWrittenJustBeforeACrashOrAKillAreInTheLogAfterwards) {
    installCore();
    installBrowser(true);
    // A crash: the process ends through the crash guard, nothing of the program's own
    // shutdown runs after the fault.
    auto crashed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return count(": connected in ") == 1; }, seconds(10))) << logText();
    ASSERT_TRUE(crashed->crashFromOutside());
    EXPECT_EQ(crashed->exitCode(seconds(60)), static_cast<long>(0xC0000005));
    std::string text = logText();
    EXPECT_NE(text.find("Orlo VPN " ORLO_PROJECT_VERSION " starting with --auto-connect; Windows "), std::string::npos)
        << text;
    EXPECT_NE(text.find("window mode: app window of "), std::string::npos) << text;
    EXPECT_NE(text.find("system proxy on: before "), std::string::npos) << text;
    EXPECT_EQ(count(": connected in "), 1u) << text;
    EXPECT_EQ(text.find("shutting down"), std::string::npos) << "an orderly shutdown ran: " << text;

    // A kill: the process is gone at once; the ring is in the file all the same. (The
    // crashed run's app window stays open; this run opens one of its own.)
    auto killed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil([&] { return count(": connected in ") == 2; }, seconds(30))) << logText();
    killed->kill();
    killAllNamed(L"brevane-core.exe");
    text = logText();
    EXPECT_EQ(count(": connected in "), 2u) << text;
    EXPECT_EQ(count("connect #1: core started, pid "), 2u) << text;
    EXPECT_EQ(text.find("shutting down"), std::string::npos) << text;
    releaseBrowser();
}

TEST_F(LogScenario, AnExportIsAZipThatUnzipAcceptsWithTheExpectedEntriesAndNoSecret) {
    const std::string planted = "planted-Passw0rd-for-the-export";
    std::filesystem::create_directories(widen(dataDir()));
    orlo::testing::writeFile(dataDir() + "\\app_config.json",
                             R"({"serverIP": "127.0.0.1", "uuid": "planted-uuid-5e5e5e5e", "password": ")" + planted +
                                 R"(", "quotaURL": "http://user:)" + planted + R"(@127.0.0.1:9/api/quota?token=)" +
                                 planted + R"(", "mode": "rule"})");
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const std::string yaml = orlo::testing::readFile(dataDir() + "\\config.yaml");
    const auto secretAt = yaml.find("secret: ");
    ASSERT_NE(secretAt, std::string::npos);
    const std::string controllerSecret = yaml.substr(secretAt + 8, 32);

    const std::vector<DWORD> explorersBefore = processIds(L"explorer.exe");
    const auto reply = orlo::testing::roundTrip(
        page.port,
        orlo::testing::rawRequest("POST", "/local/api/diagnostics", "127.0.0.1:" + std::to_string(page.port),
                                  {{"X-Local-Token", page.token}}, "{}"),
        seconds(60));
    // Explorer was started with the zip selected; the one Wine starts would stay open.
    waitUntil([&] { return processIds(L"explorer.exe").size() > explorersBefore.size(); }, seconds(5));
    for (const DWORD id : processIds(L"explorer.exe"))
        if (std::find(explorersBefore.begin(), explorersBefore.end(), id) == explorersBefore.end())
            if (HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
                TerminateProcess(p, 0);
                CloseHandle(p);
            }
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto pathAt = reply.body.find("\"path\":\"");
    ASSERT_NE(pathAt, std::string::npos) << reply.body;
    std::string path;
    for (std::size_t i = pathAt + 8; i < reply.body.size() && reply.body[i] != '"'; ++i) {
        if (reply.body[i] == '\\') ++i;  // JSON escapes the backslashes
        path += reply.body[i];
    }
    const std::string name = narrow(std::filesystem::path(widen(path)).filename().wstring());
    EXPECT_EQ(name.rfind("OrloVPN-diagnostics-", 0), 0u) << name;
    const std::string zip = orlo::testing::readFile(path);
    std::filesystem::remove(widen(path));
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);

    // unzip itself, from the Linux side, tests every entry.
    const std::string copy = dir.file("export.zip");
    orlo::testing::writeFile(copy, zip);
    const std::string tested = runLinuxProgram(L"/usr/bin/unzip -tq " + widen(unixPath(widen(copy))),
                                               dir.file("unzip-output.txt"));
    EXPECT_EQ(tested.rfind("No errors detected in compressed data of ", 0), 0u) << tested;
    std::string error;
    const auto entries = orlo::testing::readZip(zip, error);
    ASSERT_TRUE(entries) << error;
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"OrloVPN.log", "core.log", "app_config.json", "config.yaml",
                                               "system.txt"}));
    for (const auto& e : *entries) {
        SCOPED_TRACE(e.name);
        EXPECT_FALSE(e.bytes.empty());
        for (const std::string& secret : {page.token, controllerSecret, planted, std::string("planted-uuid-5e5e5e5e")})
            EXPECT_EQ(e.bytes.find(secret), std::string::npos) << "found " << secret;
    }
    const std::string& system = entries->back().bytes;
    for (const char* line : {"Program version: " ORLO_PROJECT_VERSION, "Windows: ", "Elevated: ",
                             "Internet Settings: ProxyEnable=1 ProxyServer=\"127.0.0.1:17890\"",
                             "RunOnce value \"OrloVPN\": \"", "WebView2 runtime: none installed",
                             "Window mode: app window of ", "Core: running, pid ", "Connection: connected"})
        EXPECT_NE(system.find(line), std::string::npos) << line << "\n" << system;
}

// --- The watcher ----------------------------------------------------------------------------

// The program ended from outside while connected (Task Manager's "End task", or a
// fail-fast crash that runs no handler of ours): its watcher puts the company proxy
// back and ends the core within seconds, and ends itself. It starts nothing again.
TEST_F(Scenario, AProgramKilledWhileConnectedHasItsWatcherPutTheCompanyProxyBack) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    waitUntil([&] { return !watchersOf(*program).empty(); }, seconds(5));
    const std::vector<DWORD> watchers = watchersOf(*program);
    HANDLE watcher = watchers.size() == 1
                         ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, watchers.front())
                         : nullptr;

    program->kill();  // the program alone, not its watcher
    EXPECT_TRUE(waitUntil([&] { return ProxyValues{} == company && processesNamed(L"brevane-core.exe") == 0; },
                          seconds(5)))
        << "5 s after the kill: " << ::testing::PrintToString(ProxyValues{}) << ", "
        << processesNamed(L"brevane-core.exe") << " core(s)";
    EXPECT_EQ(logOnNetValue(), std::nullopt);
    ASSERT_NE(watcher, nullptr) << watchers.size() << " watcher(s) while connected";
    EXPECT_EQ(WaitForSingleObject(watcher, 10000), WAIT_OBJECT_0) << "the watcher did not end";
    DWORD status = 1;
    GetExitCodeProcess(watcher, &status);
    EXPECT_EQ(status, 0u);
    CloseHandle(watcher);
    EXPECT_EQ(processesAt(widen(exe())), 0) << "something started the program again";
    const std::string log = logText();
    EXPECT_NE(log.find("watcher: the program ended with status 0x00000001; log-on value present"), std::string::npos)
        << log;
    releaseBrowser();
}

// One watcher for the whole run, however often it connects; it ends with the program's
// orderly exit, having touched nothing.
TEST_F(Scenario, OneWatcherPerRunAndNoneAfterAnOrderlyExit) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return watchersOf(*program).size() == 1; }, seconds(10))) << "no watcher";
    const std::vector<DWORD> first = watchersOf(*program);

    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const auto toggle = [&] {
        return orlo::testing::roundTrip(page.port,
                                        orlo::testing::rawRequest("POST", "/local/api/toggle",
                                                                  "127.0.0.1:" + std::to_string(page.port),
                                                                  {{"X-Local-Token", page.token}}),
                                        seconds(30))
            .status;
    };
    ASSERT_EQ(toggle(), 200);
    ASSERT_TRUE(waitUntil([&] { return ProxyValues{} == company; }, seconds(30))) << "never disconnected";
    ASSERT_EQ(toggle(), 200);
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected again";
    EXPECT_EQ(watchersOf(*program), first) << "a second watcher, or a new one";
    EXPECT_EQ(processesAt(widen(exe())), 2);

    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_TRUE(waitUntil([&] { return processesAt(widen(exe())) == 0; }, seconds(10)))
        << "the watcher outlived the program's orderly exit";
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_NE(logText().find("watcher: the program handed the proxy back itself; nothing to do"), std::string::npos)
        << logText();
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
