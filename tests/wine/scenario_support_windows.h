#pragma once
// What the whole-program scenarios under Wine share (tests/wine/scenarios_*_windows.cpp,
// run by tests/wine/run_scenarios.sh): OrloVPN.exe started from a folder of the test
// with folders of its own, the fixture that makes them, and the helpers that watch
// what the program does to the registry, to windows and to processes of the prefix,
// and that speak to its page as the page does.

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/run_once_windows.h"
#include "platform/windows/text_windows.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "unit/win_test_support_windows.h"
#include "util/log.h"

namespace orlo::win::scenario {

using namespace orlo::testing::win;
using orlo::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline const std::wstring kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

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
            mainThread_ = pi.dwThreadId;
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
    DWORD mainThreadId() const { return mainThread_; }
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
    DWORD mainThread_ = 0;
};

// --- Processes -------------------------------------------------------------------------

// Every process the snapshot lists, handed to `visit`; false when there is no snapshot.
bool forEachProcess(const std::function<void(const PROCESSENTRY32W&)>& visit);

// The ids of the running processes of this image name.
std::vector<DWORD> processIds(const wchar_t* image);

// The number of running processes of this image name in the prefix (-1: no snapshot).
int processesNamed(const wchar_t* image);

// Whether the process is still running (a process that has ended can stay listed
// while a handle to it is open).
bool stillRunning(HANDLE process);

// How many running processes have the image at `path` (-1: no snapshot).
int processesAt(const std::wstring& path);

// The running processes of this image name started by process `parent`: a program's
// watcher ("OrloVPN.exe --watch", which the program starts at its first switch-on).
std::vector<DWORD> childrenNamed(DWORD parent, const wchar_t* image);

std::vector<DWORD> watchersOf(const Program& program);

// Ends a process the hard way, as the task manager does.
void endProcess(DWORD pid);

// Ends every running process of this image name, the hard way.
void killAllNamed(const wchar_t* image);

// A power cut, or a kill of the whole process tree: the watcher goes first (as when
// everything stops at once, it never gets to act), then the program.
void killWithWatcher(Program& program);

// A top-level window of class `cls` that belongs to process `pid`.
HWND windowOf(DWORD pid, const wchar_t* cls);

// --- The user's proxy values -------------------------------------------------------------

std::optional<RawValue> proxyValue(const wchar_t* name);

bool proxyPointsAtTheCore();

// The three proxy values as they are now.
struct ProxyValues {
    std::optional<RawValue> enable = proxyValue(L"ProxyEnable");
    std::optional<RawValue> server = proxyValue(L"ProxyServer");
    std::optional<RawValue> bypass = proxyValue(L"ProxyOverride");
    bool operator==(const ProxyValues&) const = default;
};

// For failure messages: each value's type and its text (strings) or bytes.
std::string describe(const std::optional<RawValue>& v);

void PrintTo(const ProxyValues& p, std::ostream* os);

// A company proxy, set before the program ever runs.
ProxyValues presetCompanyProxy();

// The log-on net: the RunOnce value that puts the proxy back at the next log-on.
std::optional<RawValue> logOnNetValue();

// A string value's text up to its first NUL; empty for any other value.
std::wstring valueText(const std::optional<RawValue>& v);

// --- The fixture ---------------------------------------------------------------------------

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

// --- The page, as the stand-in browser was told of it ----------------------------------------

// The page's address and token, as the stand-in browser recorded them.
struct Page {
    int port = 0;
    std::string token;
};

Page pageOf(const std::string& browser);

// The page's state as the program serves it (JSON).
std::string stateOf(const Page& page);

// The page's API, as the page calls it.
orlo::testing::RawReply callPage(const Page& page, const char* method, const std::string& path);

// The state the page polls; null when it does not answer.
nlohmann::json pageState(const Page& page);

// --- Windows' power messages and the stand-in core's record --------------------------------

// Sends the message to every top-level window of the process, as Windows broadcasts
// WM_POWERBROADCAST (to hidden windows too); returns how many took it.
int sendToTopLevelWindows(DWORD pid, UINT message, WPARAM wParam);

// A night's sleep as Windows tells it: suspend, then both resume messages.
void sleepAndWake(DWORD pid);

// The requests the stand-in core logged in the data folder, "METHOD target" each; with
// `pid`, only those the core of that process received (every core started with the
// folder logs into the same file).
std::vector<std::string> coreRequests(const std::string& dataDir, std::optional<DWORD> pid = std::nullopt);

// The process id of the one running core, 0 when none or several run.
DWORD corePid();

// A listener on 127.0.0.1:<port> that counts the connections made to it (and closes
// each), on a thread of its own, until it is destroyed: it stands where a core would
// listen, to see whether the program reaches for one.
class PortListener {
public:
    explicit PortListener(int port);
    ~PortListener();
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;
    bool listening() const { return socket_ != INVALID_SOCKET; }
    int accepted() const { return accepted_; }

private:
    SOCKET socket_ = INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace orlo::win::scenario
