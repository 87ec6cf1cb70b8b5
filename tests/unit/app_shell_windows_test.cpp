// The shell's window host in each of its three modes, its tray callbacks and what the
// tray shows, auto-connect, a close while the browser control starts, and the
// once-only quit -- with a recording stand-in for the connection manager, the
// in-process WebView2 stand-in, and the stand-in program as the app-window browser.
// Every run of the host is bounded by a Watchdog that makes it return.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/windows/app_shell_windows.h"
#include "platform/windows/app_window_windows.h"
#include "platform/windows/session_end_windows.h"
#include "platform/windows/text_windows.h"
#include "support/gate.h"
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
using std::chrono::milliseconds;
using std::chrono::seconds;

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

// A recording stand-in for the manager's Connect, Disconnect, connected flag and state.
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
            [this] {
                ++statusReads;
                std::lock_guard lock(mu_);
                return status;
            },
        };
    }
    void setStatus(TrayStatus s) {
        std::lock_guard lock(mu_);
        status = std::move(s);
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
    std::atomic<int> statusReads{0};
    std::function<void(const QuitAction&)> onConnect;
    std::function<void()> onDisconnect;

private:
    std::mutex mu_;
    std::vector<std::string> events_;
    TrayStatus status;
};

// What the tray asked of the shell: each call's message (NIM_ADD, NIM_MODIFY,
// NIM_DELETE) and the balloons (NIM_MODIFY with NIF_INFO), passing every call on to
// the system.
class BalloonLog {
public:
    NotifyIconFn fn() {
        return [this](DWORD message, notifyIconDataW* d) {
            {
                std::lock_guard lock(mu_);
                messages_.push_back(message);
                if (message == NIM_MODIFY && (d->uFlags & NIF_INFO)) texts_.emplace_back(d->szInfo);
            }
            return Shell_NotifyIconW(message, reinterpret_cast<NOTIFYICONDATAW*>(d));
        };
    }
    std::vector<std::wstring> texts() {
        std::lock_guard lock(mu_);
        return texts_;
    }
    // Whether the icon was added and, by the last add or delete, is still there.
    bool iconShown() {
        std::lock_guard lock(mu_);
        bool shown = false;
        for (const DWORD m : messages_) {
            if (m == NIM_ADD) shown = true;
            if (m == NIM_DELETE) shown = false;
        }
        return shown;
    }
    bool iconAdded() {
        std::lock_guard lock(mu_);
        return std::count(messages_.begin(), messages_.end(), static_cast<DWORD>(NIM_ADD)) > 0;
    }

private:
    std::mutex mu_;
    std::vector<DWORD> messages_;
    std::vector<std::wstring> texts_;
};

class ShellTest : public ::testing::Test {
protected:
    ShellEnvironment environment() {
        ShellEnvironment env;
        env.createWebView = [] { return WebViewCreation{nullptr, WebViewFailure::NoRuntime}; };
        env.openInBrowser = [this](const std::string& url) { recorder.note("open " + url); };
        env.endProcess = [this] { recorder.note("endProcess"); };
        env.browserProfileFolder = dir.file("roaming\\OrloVPN\\browser");
        env.trayNotifyIcon = balloons.fn();
        return env;
    }
    // Runs the window host; if it has not returned after 30 s, `rescue` makes it return
    // and the test fails.
    void runHost(const std::string& url, bool autoConnect, std::function<void()> rescue) {
        const Watchdog bound(seconds(30), std::move(rescue));
        shell->runWindowHost(url, autoConnect);
        EXPECT_FALSE(bound.fired()) << "the window host did not return by itself";
    }
    void TearDown() override {
        if (shell && shell->tray()) {
            shell->tray()->Stop();
            waitUntil([&] { return shell->tray()->ended(); });
        }
    }
    std::unique_ptr<AppShell> shell;
    Recorder recorder;
    BalloonLog balloons;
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
    std::string record(milliseconds wait = milliseconds(0)) { return standinRecord(browser, wait); }
    // How the stand-in ended ("closed", "released", "timeout"); empty while it runs.
    std::string exitReason(milliseconds wait) {
        std::string reason;
        waitUntil(
            [&] {
                reason = fileExists(browser + ".exit") ? readFile(browser + ".exit") : "";
                return !reason.empty();
            },
            wait);
        return reason;
    }
    void hold() { orlo::testing::writeFile(browser + ".hold", ""); }
    void release() { std::filesystem::remove(widen(browser + ".hold")); }
    BrowserFolders folders{dir};
    std::string browser;
};

TEST_F(AppWindowTest, StartsTheBrowserWithItsOwnProfileAndEndsWithIt) {
    recorder.onConnect = [this](const QuitAction&) { recorder.note(record().empty() ? "no browser yet" : "late"); };
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    runHost(kPageUrl, true, [this] { release(); });  // returns when the stand-in has ended

    EXPECT_EQ(shell->mode(), ShellMode::AppWindow);
    const std::string args = record(milliseconds(10000));
    // A profile folder of its own: the process started is the window's browser, not a
    // messenger to an Edge already running, so it lives exactly as long as the window.
    // A fresh profile opens straight on the page: no first-run pages, no question
    // about the default browser.
    EXPECT_EQ(args.substr(0, args.find("cwd=")), "--app=" + kPageUrl + "\n--window-size=436,685\n--user-data-dir=" +
                                                     dir.file("roaming\\OrloVPN\\browser") +
                                                     "\n--no-first-run\n--no-default-browser-check\n");
    // Auto-connect before the browser search; no tray in this mode; the shell leaves
    // the disconnect to the shutdown that follows.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "no browser yet"}));
    EXPECT_EQ(shell->tray(), nullptr);
}

TEST_F(AppWindowTest, ABrowserThatCannotStartEndsTheModeAtOnce) {
    std::filesystem::remove(widen(browser));
    std::filesystem::create_directories(widen(browser));  // found, but a folder cannot run
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    runHost(kPageUrl, false, [] {});
    EXPECT_EQ(shell->mode(), ShellMode::AppWindow);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(AppWindowTest, TheEndOfTheLogOnDisconnectsWhileTheBrowserRuns) {
    hold();
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread windows([&] {
        record(milliseconds(10000));
        HWND watcher = FindWindowW(kSessionWindowClass, nullptr);
        if (watcher) {
            recorder.note(sendBounded(watcher, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF).value_or(0) ? "may end"
                                                                                                      : "refused");
            sendBounded(watcher, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        }
        release();  // the browser window is closed
    });
    runHost(kPageUrl, false, [this] { release(); });
    windows.join();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"may end", "disconnect"}));
}

TEST_F(AppWindowTest, QuitClosesTheBrowsersWindowBeforeTheProcessEnds) {
    // E.g. after an elevated relaunch from the page: the new copy opens its own window,
    // and this one must not stay behind with a page whose server is gone.
    hold();
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread page([&] {
        if (record(milliseconds(10000)).empty()) return;
        shell->quit();
    });
    runHost(kPageUrl, false, [this] { release(); });
    page.join();
    EXPECT_EQ(exitReason(milliseconds(10000)), "closed\n");
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"disconnect", "endProcess"}));
}

// --- Tray-only mode ------------------------------------------------------------------

class TrayOnlyTest : public ShellTest {
protected:
    BrowserFolders folders{dir};  // all empty: no browser anywhere
    std::shared_ptr<TrayController> waitForTray() {
        waitUntil([&] { return shell->tray() && shell->tray()->hwnd(); });
        return shell->tray();
    }
    // Ends tray-only mode from outside, as quit does.
    std::function<void()> rescue() {
        return [this] { shell->quit(); };
    }
};

TEST_F(TrayOnlyTest, OpensThePageAndTheTrayDrivesTheConnectionUntilItsExitItem) {
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread user([&] {
        const auto tray = waitForTray();
        if (!tray) return;
        sendBounded(tray->hwnd(), kTrayCallbackMessage, 1, WM_LBUTTONUP);  // show: the page again
        recorder.connected = false;
        tray->dispatchMenuChoice(kMenuToggle);
        recorder.connected = true;
        tray->dispatchMenuChoice(kMenuToggle);
        sendBounded(tray->hwnd(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        tray->dispatchMenuChoice(kMenuExit);
    });
    runHost(kPageUrl, false, rescue());
    user.join();
    EXPECT_EQ(shell->mode(), ShellMode::TrayOnly);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open " + kPageUrl, "open " + kPageUrl, "connect",
                                                           "disconnect", "disconnect", "disconnect"}));
    EXPECT_TRUE(waitUntil([&] { return shell->tray()->ended(); })) << "the tray outlives the host";
}

TEST_F(TrayOnlyTest, TheExitItemRemovesTheIconBeforeTheHostReturns) {
    // The process ends right after the host returns; an icon left registered then stays
    // in the notification area until the mouse passes over it (real Windows; Wine drops
    // it with the window, so the test looks at the calls).
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread user([&] {
        const auto tray = waitForTray();
        if (!tray) return;
        waitUntil([&] { return balloons.iconAdded(); });
        tray->dispatchMenuChoice(kMenuExit);
    });
    runHost(kPageUrl, false, rescue());
    user.join();
    EXPECT_TRUE(balloons.iconAdded());
    EXPECT_FALSE(balloons.iconShown()) << "the icon was not deleted on the way out";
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
    runHost(odd, true, rescue());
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
    });
    // Where ending the process returns (here), the host returns after quit.
    runHost(kPageUrl, false, [this] { shell->tray()->dispatchMenuChoice(kMenuExit); });
    user.join();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open " + kPageUrl, "disconnect", "endProcess",
                                                           "tray gone"}));
}

TEST_F(TrayOnlyTest, AFailedAutoConnectIsToldByABalloon) {
    // The page is in a browser window the program cannot see: the balloon is the way
    // to tell the user, whatever window is in front.
    recorder.onConnect = [this](const QuitAction&) { recorder.setStatus({TrayConnection::Idle, "未找到 brevane-core.exe 内核"}); };
    shell = std::make_unique<AppShell>(recorder.control(), environment());
    std::thread user([&] {
        if (!waitForTray()) return;
        waitUntil([&] { return !balloons.texts().empty(); });
        shell->tray()->dispatchMenuChoice(kMenuExit);
    });
    runHost(kPageUrl, true, rescue());
    user.join();
    EXPECT_EQ(balloons.texts(), std::vector<std::wstring>{L"未找到 brevane-core.exe 内核"});
}

// The work after the start, held at a gate until the test has seen the window host
// up: run before the host (as the removal of old profiles once was, on the main
// thread), it would hold up the window and the tray until the gate gives up.
struct HeldChore {
    std::function<void()> fn() {
        return [this] {
            thread = GetCurrentThreadId();
            ++runs;
            started.open();
            release.waitFor(seconds(15));
            done = true;
        };
    }
    orlo::testing::Gate started, release;
    std::atomic<DWORD> thread{0};
    std::atomic<int> runs{0};
    std::atomic<bool> done{false};
};

TEST_F(TrayOnlyTest, TheWorkAfterTheStartRunsOnAWorkerOnceTheTrayIsUp) {
    HeldChore chore;
    ShellEnvironment env = environment();
    env.afterStart = chore.fn();
    shell = std::make_unique<AppShell>(recorder.control(), std::move(env));
    std::thread user([&] {
        const auto tray = waitForTray();
        if (!tray) return;
        recorder.note(chore.done ? "tray after the work" : "tray while the work runs");
        chore.release.open();
        if (!waitUntil([&] { return chore.done.load(); })) return;
        tray->dispatchMenuChoice(kMenuExit);
    });
    const DWORD main = GetCurrentThreadId();
    runHost(kPageUrl, false, rescue());
    chore.release.open();
    user.join();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open " + kPageUrl, "tray while the work runs", "disconnect"}));
    EXPECT_EQ(chore.runs, 1);
    EXPECT_NE(chore.thread, main) << "the work ran on the main thread";
}

// --- quit --------------------------------------------------------------------------------

TEST_F(ShellTest, QuitRunsItsBodyOnceAndConcurrentCallersWaitForIt) {
    std::atomic<bool> bodyDone{false}, secondCalling{false};
    std::atomic<int> returnedEarly{0};
    // The body holds on until the second caller is on its way into quit, then gives it a
    // bounded chance to return early -- the thing that must not happen -- before it ends.
    recorder.onDisconnect = [&] {
        waitUntil([&] { return secondCalling.load(); });
        waitUntil([&] { return returnedEarly > 0; }, milliseconds(200));
    };
    ShellEnvironment env = environment();
    env.endProcess = [&] {
        recorder.note("endProcess");
        bodyDone = true;
    };
    shell = std::make_unique<AppShell>(recorder.control(), std::move(env));
    std::thread first([&] { shell->quit(); });
    waitUntil([&] { return recorder.count("disconnect") == 1; });
    std::thread second([&] {
        secondCalling = true;
        shell->quit();
        if (!bodyDone) ++returnedEarly;
    });
    first.join();
    second.join();
    shell->quit();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"disconnect", "endProcess"}));
    EXPECT_EQ(returnedEarly, 0);
}

// --- Web-view mode (the in-process runtime stand-in) ------------------------------------

class WebViewModeTest : public ShellTest {
protected:
    ShellEnvironment webViewEnvironment(RuntimeScript script = {}) {
        return webViewEnvironment(std::vector<RuntimeScript>{std::move(script)});
    }
    // The n-th start of the runtime follows the n-th script.
    ShellEnvironment webViewEnvironment(std::vector<RuntimeScript> scripts) {
        ShellEnvironment env = environment();
        env.createWebView = [this, scripts] {
            WebViewOptions options;
            options.title = title;
            return WebView::create(options, fakeRuntime(rec, scripts));
        };
        return env;
    }
    HWND mainWindow() { return FindWindowW(kMainWindowClass, title.c_str()); }
    // Ends web-view mode from outside: the window closes and the UI thread is told to
    // quit (which also ends a wait for the browser control).
    std::function<void()> rescue() {
        const DWORD ui = GetCurrentThreadId();
        return [this, ui] {
            PostMessageW(mainWindow(), WM_CLOSE, 0, 0);
            PostThreadMessageW(ui, WM_QUIT, 0, 0);
        };
    }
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
        sendBounded(shell->tray()->hwnd(), kTrayCallbackMessage, 1, WM_LBUTTONUP);  // show
        recorder.note(waitUntil([&] { return !IsIconic(w); }) ? "restored" : "still minimised");
        shell->tray()->dispatchMenuChoice(kMenuExit);  // quit
    });
    runHost(kPageUrl, true, rescue());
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
    runHost(kPageUrl, true, rescue());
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
    runHost(kPageUrl, false, rescue());
    user.join();
    EXPECT_TRUE(recorder.events().empty());  // the disconnect is the shutdown's, after this
    EXPECT_EQ(mainWindow(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return shell->tray()->ended(); }));
}

TEST_F(WebViewModeTest, ClosingTheWindowWhileTheBrowserControlStartsQuitsWithoutAFallback) {
    // An Edge to fall back to is there: it must not be started, nor the default browser.
    const BrowserFolders folders(dir);
    const std::string edge = dir.file("pf86") + "\\Microsoft\\Edge\\Application\\msedge.exe";
    placeFile(edge, standinPath());
    RuntimeScript slow;
    slow.holdController = true;
    slow.onControllerRequested = [](HWND parent) { PostMessageW(parent, WM_CLOSE, 0, 0); };
    shell = std::make_unique<AppShell>(recorder.control(), webViewEnvironment(slow));
    runHost(kPageUrl, true, rescue());
    fake::releaseHeld();  // the controller that comes too late is closed
    pumpUntil([] { return fake::pendingCompletions().empty(); }, seconds(5));

    EXPECT_EQ(shell->mode(), ShellMode::NotStarted);
    EXPECT_TRUE(recorder.events().empty()) << "no auto-connect, no page opened: the program is ending";
    EXPECT_FALSE(fileExists(edge + ".args")) << "the app-window fallback was started";
    EXPECT_EQ(shell->tray(), nullptr);
    EXPECT_EQ(mainWindow(), nullptr);
}

TEST_F(WebViewModeTest, ABrowserControlLostForGoodHandsOverToTheFallbacks) {
    // The browser process exits and no new control can be made (the runtime was
    // removed, say): the program goes on as a failed start would have -- here in
    // tray-only mode, there being no Edge or Chrome either.
    const BrowserFolders folders(dir);
    RuntimeScript gone;
    gone.start = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    ShellEnvironment env = webViewEnvironment({RuntimeScript{}, gone});
    std::atomic<int> afterStartRuns{0};
    env.afterStart = [&] { ++afterStartRuns; };
    shell = std::make_unique<AppShell>(recorder.control(), std::move(env));
    std::shared_ptr<TrayController> first;
    std::thread user([&] {
        if (!waitUntil([&] { return shell->tray() && shell->tray()->hwnd() && mainWindow(); })) return;
        first = shell->tray();
        shell->webView()->dispatch([this] { raiseProcessFailed(rec, wv2::kBrowserProcessExited); });
        if (!waitUntil([&] {
                const auto t = shell->tray();
                return shell->mode() == ShellMode::TrayOnly && t && t != first && t->hwnd();
            }))
            return;
        recorder.note(mainWindow() ? "window still there" : "window gone");
        recorder.note(waitUntil([&] { return first->ended(); }) ? "first tray gone" : "first tray left");
        shell->tray()->dispatchMenuChoice(kMenuExit);
    });
    const DWORD ui = GetCurrentThreadId();
    runHost(kPageUrl, true, [this, ui] {
        shell->quit();
        PostThreadMessageW(ui, WM_QUIT, 0, 0);
    });
    user.join();

    EXPECT_EQ(shell->mode(), ShellMode::TrayOnly);
    EXPECT_EQ(rec.starts, 3) << "the first start, then the rebuild and its one retry";
    // Auto-connect once, at the start; the page in the default browser; the exit item.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "open " + kPageUrl, "window gone",
                                                           "first tray gone", "disconnect"}));
    EXPECT_EQ(shell->webView(), nullptr) << "quit would still reach for the lost web view";
    EXPECT_EQ(afterStartRuns, 1) << "the work after the start ran again for the fallback";
}

TEST_F(WebViewModeTest, TheWorkAfterTheStartWaitsForTheWindowAndHoldsNothingUp) {
    HeldChore chore;
    ShellEnvironment env = webViewEnvironment();
    env.afterStart = [&, work = chore.fn()] {
        recorder.note(mainWindow() && !rec.navigations.empty() ? "work after the page" : "work before the page");
        work();
    };
    shell = std::make_unique<AppShell>(recorder.control(), std::move(env));
    std::thread user([&] {
        if (!chore.started.waitFor(seconds(20))) return;
        // The UI thread answers while the work is still held.
        recorder.note(sendBounded(mainWindow(), WM_NULL, 0, 0) && !chore.done ? "window answers" : "window held up");
        chore.release.open();
        waitUntil([&] { return chore.done.load() && shell->tray(); });
        if (const auto tray = shell->tray()) tray->dispatchMenuChoice(kMenuExit);
    });
    const DWORD main = GetCurrentThreadId();
    runHost(kPageUrl, false, rescue());
    chore.release.open();
    user.join();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"work after the page", "window answers", "disconnect"}));
    EXPECT_NE(chore.thread, main);
}

TEST_F(WebViewModeTest, ABalloonOnlyWhileTheWindowIsNotInFront) {
    const std::string exited = "内核已意外退出，请重新连接";
    recorder.setStatus({TrayConnection::Connected, ""});
    shell = std::make_unique<AppShell>(recorder.control(), webViewEnvironment());
    std::thread user([&] {
        waitUntil([&] { return shell->tray() && shell->tray()->hwnd() && mainWindow(); });
        const HWND w = mainWindow();
        shell->webView()->dispatch([w] { SetForegroundWindow(w); });
        waitUntil([&] { return GetForegroundWindow() == w; });
        // Each change is told to the shell, as the manager's status listener tells it;
        // a read of the state after the change has seen it.
        const auto change = [&](TrayStatus status) {
            recorder.setStatus(std::move(status));
            const int reads = recorder.statusReads;
            shell->statusChanged();
            waitUntil([&] { return recorder.statusReads >= reads + 1; });
        };
        change({TrayConnection::Idle, exited});
        recorder.note(balloons.texts().empty() ? "no balloon while in front" : "balloon while in front");

        change({TrayConnection::Connected, ""});
        ShowWindow(w, SW_MINIMIZE);
        change({TrayConnection::Idle, exited});
        recorder.note(waitUntil([&] { return !balloons.texts().empty(); }) ? "balloon" : "no balloon");
        shell->tray()->dispatchMenuChoice(kMenuExit);
    });
    runHost(kPageUrl, false, rescue());
    user.join();
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"no balloon while in front", "balloon", "disconnect"}));
    EXPECT_EQ(balloons.texts(), std::vector<std::wstring>{widen(exited)});
}

}  // namespace
}  // namespace orlo::win
