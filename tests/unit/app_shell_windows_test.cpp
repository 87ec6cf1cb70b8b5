// The shell's window host in each of its three modes, its tray callbacks, auto-connect
// and the once-only quit -- with a recording stand-in for the connection manager, the
// in-process WebView2 stand-in, and the stand-in program as the app-window browser.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/windows/app_shell_windows.h"
#include "platform/windows/app_window_windows.h"
#include "platform/windows/session_end_windows.h"
#include "platform/windows/text_windows.h"
#include "support/temp_dir.h"
#include "unit/fake_webview2_windows.h"
#include "unit/win_test_support_windows.h"
#include "util/command_line.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;
using orlo::testing::fileExists;
using orlo::testing::readFile;
using orlo::testing::TempDir;

const std::string kPageUrl = "http://127.0.0.1:50123/?token=0123456789abcdef0123456789abcdef";

// Sets (or removes) an environment variable for one test and puts it back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::optional<std::string>& value) : name_(name) {
        const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
        if (n) {
            std::wstring old(n, L'\0');
            old.resize(GetEnvironmentVariableW(name, old.data(), n));
            old_ = old;
        }
        SetEnvironmentVariableW(name, value ? widen(*value).c_str() : nullptr);
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// The four variables the browser search reads, pointed at folders of the test (or unset).
struct BrowserFolders {
    BrowserFolders(const TempDir& dir)
        : x86(L"ProgramFiles(x86)", dir.file("pf86")),
          pf(L"ProgramFiles", dir.file("pf")),
          local(L"LocalAppData", dir.file("local")) {}
    ScopedEnv x86, pf, local;
};

void placeFile(const std::string& path, const std::wstring& source = {}) {
    std::filesystem::create_directories(std::filesystem::path(widen(path)).parent_path());
    if (source.empty()) {
        orlo::testing::writeFile(path, "stand-in");
    } else {
        ASSERT_TRUE(CopyFileW(source.c_str(), widen(path).c_str(), FALSE));
    }
}

// A recording stand-in for the manager's Connect, Disconnect and connected flag.
class Recorder {
public:
    ConnectionControl control() {
        return ConnectionControl{
            [this] { return connected.load(); },
            [this](const QuitAction& quit) {
                note("connect");
                if (onConnect) onConnect(quit);
            },
            [this] {
                note("disconnect");
                if (onDisconnect) onDisconnect();
            },
        };
    }
    void note(const std::string& event) {
        std::lock_guard lock(mu_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    int count(const std::string& event) {
        const auto e = events();
        return static_cast<int>(std::count(e.begin(), e.end(), event));
    }
    std::atomic<bool> connected{false};
    std::function<void(const QuitAction&)> onConnect;
    std::function<void()> onDisconnect;

private:
    std::mutex mu_;
    std::vector<std::string> events_;
};

class ShellTest : public ::testing::Test {
protected:
    ShellEnvironment environment() {
        ShellEnvironment env;
        env.createWebView = [] { return std::unique_ptr<WebView>(); };  // no runtime
        env.openInBrowser = [this](const std::string& url) { recorder.note("open " + url); };
        env.endProcess = [this] { recorder.note("endProcess"); };
        return env;
    }
    void TearDown() override {
        if (shell && shell->tray()) {
            shell->tray()->Stop();
            waitUntil([&] { return shell->tray()->ended(); });
        }
    }
    std::unique_ptr<AppShell> shell;
    Recorder recorder;
    TempDir dir;
};

// --- The command line -----------------------------------------------------------------

TEST(ShellCommandLine, SplitsTheWindowsWayAndFindsOnlyTheExactSwitch) {
    struct Case {
        const wchar_t* line;
        std::vector<std::string> args;
        bool autoConnect;
    };
    const Case cases[] = {
        {L"\"C:\\Program Files\\Orlo VPN\\OrloVPN.exe\" --auto-connect", {"--auto-connect"}, true},
        {L"OrloVPN.exe a --auto-connect b", {"a", "--auto-connect", "b"}, true},
        {L"OrloVPN.exe \"--auto-connect\" --auto-connect", {"--auto-connect", "--auto-connect"}, true},
        {L"OrloVPN.exe --Auto-Connect -auto-connect --auto-connect=1 \"x y\"",
         {"--Auto-Connect", "-auto-connect", "--auto-connect=1", "x y"},
         false},
        {L"--auto-connect", {}, false},  // the program's own path is not an argument
        {L"OrloVPN.exe \xE4\xB8\xAD", {"\xC3\xA4\xC2\xB8\xC2\xAD"}, false},
    };
    for (const Case& c : cases) {
        const auto args = commandLineArguments(c.line);
        EXPECT_EQ(args, c.args) << narrow(c.line);
        EXPECT_EQ(hasAutoConnectSwitch(args), c.autoConnect) << narrow(c.line);
    }
}

// --- The app-window browser search ---------------------------------------------------

TEST_F(ShellTest, TheBrowserSearchTakesTheFirstCandidateThatExists) {
    const BrowserFolders folders(dir);
    const std::string edge86 = dir.file("pf86") + "\\Microsoft\\Edge\\Application\\msedge.exe";
    const std::string edge = dir.file("pf") + "\\Microsoft\\Edge\\Application\\msedge.exe";
    const std::string chrome = dir.file("pf") + "\\Google\\Chrome\\Application\\chrome.exe";
    const std::string chromeUser = dir.file("local") + "\\Google\\Chrome\\Application\\chrome.exe";

    EXPECT_EQ(findChromiumAppBrowser(), "");
    placeFile(chromeUser);
    EXPECT_EQ(findChromiumAppBrowser(), chromeUser);
    std::filesystem::create_directories(widen(chrome));  // a folder counts as well
    EXPECT_EQ(findChromiumAppBrowser(), chrome);
    placeFile(edge);
    EXPECT_EQ(findChromiumAppBrowser(), edge);
    placeFile(edge86);
    EXPECT_EQ(findChromiumAppBrowser(), edge86);
}

TEST_F(ShellTest, AnUnsetVariableIsSkippedRatherThanSearchedInTheCurrentFolder) {
    const ScopedEnv x86(L"ProgramFiles(x86)", std::nullopt), pf(L"ProgramFiles", std::nullopt),
        local(L"LocalAppData", "");
    // The bare tails exist relative to the current folder: still not taken.
    wchar_t oldCwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, oldCwd);
    SetCurrentDirectoryW(widen(dir.path()).c_str());
    placeFile(dir.file("Microsoft\\Edge\\Application\\msedge.exe"));
    placeFile(dir.file("Google\\Chrome\\Application\\chrome.exe"));
    const std::string found = findChromiumAppBrowser();
    SetCurrentDirectoryW(oldCwd);
    EXPECT_EQ(found, "");
}

// --- App-window mode -----------------------------------------------------------------

class AppWindowTest : public ShellTest {
protected:
    void SetUp() override {
        browser = dir.file("pf86") + "\\Microsoft\\Edge\\Application\\msedge.exe";
        placeFile(browser, standinPath());
    }
    // The stand-in's record; empty while it has not started.
    std::string record(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        return standinRecord(browser, wait);
    }
    BrowserFolders folders{dir};
    std::string browser;
};

TEST_F(AppWindowTest, StartsTheBrowserWithExactlyTheTwoArgumentsAndEndsWithIt) {
    recorder.onConnect = [this](const QuitAction&) { recorder.note(record().empty() ? "no browser yet" : "late"); };
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    shell->runWindowHost(kPageUrl, true);  // returns when the stand-in has ended

    EXPECT_EQ(shell->mode(), ShellMode::AppWindow);
    const std::string args = record(std::chrono::milliseconds(10000));
    EXPECT_EQ(args.substr(0, args.find("cwd=")), "--app=" + kPageUrl + "\n--window-size=436,685\n");
    // Auto-connect before the browser search; no tray in this mode; the shell leaves
    // the disconnect to the shutdown that follows.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "no browser yet"}));
    EXPECT_EQ(shell->tray(), nullptr);
}

TEST_F(AppWindowTest, ABrowserThatCannotStartEndsTheModeAtOnce) {
    std::filesystem::remove(widen(browser));
    std::filesystem::create_directories(widen(browser));  // found, but a folder cannot run
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    shell->runWindowHost(kPageUrl, false);
    EXPECT_EQ(shell->mode(), ShellMode::AppWindow);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(AppWindowTest, TheEndOfTheLogOnDisconnectsWhileTheBrowserRuns) {
    const std::string hold = browser + ".hold";
    orlo::testing::writeFile(hold, "");
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread windows([&] {
        record(std::chrono::milliseconds(10000));
        HWND watcher = FindWindowW(kSessionWindowClass, nullptr);
        if (watcher) {
            recorder.note(SendMessageW(watcher, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) ? "may end" : "refused");
            SendMessageW(watcher, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        }
        std::filesystem::remove(widen(hold));  // the browser window is closed
    });
    shell->runWindowHost(kPageUrl, false);
    windows.join();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"may end", "disconnect"}));
}

// --- Tray-only mode ------------------------------------------------------------------

class TrayOnlyTest : public ShellTest {
protected:
    BrowserFolders folders{dir};  // all empty: no browser anywhere
    std::shared_ptr<TrayController> waitForTray() {
        waitUntil([&] { return shell->tray() && shell->tray()->hwnd(); });
        return shell->tray();
    }
};

TEST_F(TrayOnlyTest, OpensThePageAndTheTrayDrivesTheConnectionUntilItsExitItem) {
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread user([&] {
        const auto tray = waitForTray();
        if (!tray) return;
        SendMessageW(tray->hwnd(), kTrayCallbackMessage, 1, WM_LBUTTONUP);  // show: the page again
        recorder.connected = false;
        tray->dispatchMenuChoice(kMenuToggle);
        recorder.connected = true;
        tray->dispatchMenuChoice(kMenuToggle);
        SendMessageW(tray->hwnd(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        tray->dispatchMenuChoice(kMenuExit);
    });
    shell->runWindowHost(kPageUrl, false);
    user.join();
    EXPECT_EQ(shell->mode(), ShellMode::TrayOnly);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open " + kPageUrl, "open " + kPageUrl, "connect",
                                                           "disconnect", "disconnect", "disconnect"}));
    EXPECT_NE(shell->tray()->hwnd(), nullptr);  // the tray is not stopped on the way out
    EXPECT_FALSE(shell->tray()->ended());
}

TEST_F(TrayOnlyTest, AutoConnectComesFirstAndAnUnexpectedUrlIsOpenedOnlyOnRequest) {
    const std::string odd = "http://localhost:50123/";
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread user([&] {
        const auto tray = waitForTray();
        if (!tray) return;
        tray->dispatchMenuChoice(kMenuShow);
        tray->dispatchMenuChoice(kMenuExit);
    });
    shell->runWindowHost(odd, true);
    user.join();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "open " + odd, "disconnect"}));
}

TEST_F(TrayOnlyTest, QuitStopsTheTrayAndEndsTheProcess) {
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread user([&] {
        const auto tray = waitForTray();
        if (!tray) return;
        shell->quit();  // e.g. after an elevated relaunch from the local page
        recorder.note(tray->ended() || waitUntil([&] { return tray->ended(); }) ? "tray gone" : "tray left");
        tray->dispatchMenuChoice(kMenuExit);  // the test's way to let the main thread go on
    });
    shell->runWindowHost(kPageUrl, false);
    user.join();
    const auto e = recorder.events();
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(e.begin() + 1, e.begin() + 4),
              (std::vector<std::string>{"disconnect", "endProcess", "tray gone"}));
}

// --- quit --------------------------------------------------------------------------------

TEST_F(ShellTest, QuitRunsItsBodyOnceAndConcurrentCallersWaitForIt) {
    std::atomic<bool> bodyDone{false};
    recorder.onDisconnect = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    ShellEnvironment env = environment();
    env.endProcess = [&] {
        recorder.note("endProcess");
        bodyDone = true;
    };
    shell = std::make_unique<AppShell>(recorder.control(), std::move(env));
    std::atomic<int> returnedEarly{0};
    auto caller = [&] {
        shell->quit();
        if (!bodyDone) ++returnedEarly;
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    shell->quit();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"disconnect", "endProcess"}));
    EXPECT_EQ(returnedEarly, 0);
}

// --- Web-view mode (the in-process runtime stand-in) ------------------------------------

class WebViewModeTest : public ShellTest {
protected:
    ShellEnvironment webViewEnvironment() {
        ShellEnvironment env = environment();
        env.createWebView = [this] {
            WebViewOptions options;
            options.title = title;
            return WebView::create(options, fakeRuntime(rec));
        };
        return env;
    }
    HWND mainWindow() { return FindWindowW(kMainWindowClass, title.c_str()); }
    std::wstring title = uniqueName(L"Orlo VPN shell test");
    RuntimeRecord rec;
};

TEST_F(WebViewModeTest, TrayFirstThenAutoConnectThenThePageAndTheTraysItemsReachTheWindow) {
    recorder.onConnect = [this](const QuitAction&) {
        const LONG_PTR style = GetWindowLongPtrW(mainWindow(), GWL_STYLE);
        recorder.note(std::string(shell->tray() ? "tray" : "no tray") + (style & WS_THICKFRAME ? ", sizable" : "") +
                      (rec.navigations.empty() ? ", no page" : ", page"));
    };
    shell = std::make_unique<AppShell>(recorder.control(), webViewEnvironment());
    std::thread user([&] {
        waitUntil([&] { return shell->tray() && shell->tray()->hwnd() && mainWindow(); });
        const HWND w = mainWindow();
        ShowWindow(w, SW_MINIMIZE);
        SendMessageW(shell->tray()->hwnd(), kTrayCallbackMessage, 1, WM_LBUTTONUP);  // show
        recorder.note(waitUntil([&] { return !IsIconic(w); }) ? "restored" : "still minimised");
        shell->tray()->dispatchMenuChoice(kMenuExit);  // quit
    });
    shell->runWindowHost(kPageUrl, true);
    user.join();

    EXPECT_EQ(shell->mode(), ShellMode::WebView);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "tray, sizable, no page", "restored",
                                                           "disconnect"}));
    EXPECT_EQ(rec.navigations, std::vector<std::wstring>{widen(kPageUrl)});
    EXPECT_EQ(mainWindow(), nullptr);  // destroyed on the way out
    EXPECT_TRUE(waitUntil([&] { return shell->tray()->ended(); }));
}

TEST_F(WebViewModeTest, AQuitDuringAutoConnectEndsTheLoopAsSoonAsItRuns) {
    // As after an elevated relaunch: Connect calls quit before the loop exists.
    recorder.onConnect = [](const QuitAction& quit) { quit(); };
    shell = std::make_unique<AppShell>(recorder.control(), webViewEnvironment());
    shell->runWindowHost(kPageUrl, true);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "disconnect"}));
    EXPECT_EQ(rec.navigations.size(), 1u);
    EXPECT_EQ(mainWindow(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return shell->tray()->ended(); }));
}

TEST_F(WebViewModeTest, ClosingTheWindowEndsTheHostAndStopsTheTray) {
    shell = std::make_unique<AppShell>(recorder.control(), webViewEnvironment());
    std::thread user([&] {
        waitUntil([&] { return shell->tray() && mainWindow(); });
        PostMessageW(mainWindow(), WM_CLOSE, 0, 0);
    });
    shell->runWindowHost(kPageUrl, false);
    user.join();
    EXPECT_TRUE(recorder.events().empty());  // the disconnect is the shutdown's, after this
    EXPECT_EQ(mainWindow(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return shell->tray()->ended(); }));
}

}  // namespace
}  // namespace orlo::win
