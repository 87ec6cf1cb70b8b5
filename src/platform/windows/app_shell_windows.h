#pragma once
// The application shell after start-up: the once-only exit action `quit`, and the
// window host that picks how the control page is shown -- our web-view window with a
// tray icon, else Edge or Chrome as an app window, else the default browser with only
// the tray icon -- runs that mode on the main thread and returns when the program is
// to end. It knows the connection manager only through ConnectionControl.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/handle_windows.h"
#include "platform/windows/tray_windows.h"
#include "platform/windows/webview_host_windows.h"
#include "util/exit_signal.h"

namespace orlo::win {

using QuitAction = std::function<void()>;

// What the shell needs of the connection manager.
struct ConnectionControl {
    std::function<bool()> isConnected;             // reads the connected flag under the manager's lock
    std::function<void(const QuitAction&)> connect;  // Connect(quit): returns quickly
    std::function<void()> disconnect;              // Disconnect(): returns once the core is stopped
    std::function<TrayStatus()> status;            // connected / starting / idle and the error line
};

// The shell's reach into the system; the defaults are the real thing, tests replace them.
struct ShellEnvironment {
    // The web view with the window options, or why there is none.
    std::function<WebViewCreation()> createWebView;
    std::function<std::string()> findBrowser;             // default: findChromiumAppBrowser
    std::function<void(const std::string&)> openInBrowser;  // default: openInDefaultBrowser
    std::function<void()> endProcess;                     // default: ExitProcess(0)
    // The app-window browser's profile folder of its own (data folder\browser).
    std::string browserProfileFolder;
    // How long quit lets the app-window browser close its window before ending it.
    std::chrono::milliseconds browserCloseGrace{5000};
    // The tray's Shell_NotifyIconW (the system's when empty).
    NotifyIconFn trayNotifyIcon;
    // Work that must not hold up the start (removing what earlier versions left, which
    // on a redirected AppData can take many seconds): run once, on a worker, as soon as
    // the window host is up -- the window and the tray shown, or a fallback started.
    std::function<void()> afterStart;
};

enum class ShellMode { NotStarted, WebView, AppWindow, TrayOnly };

// How long a start with "--auto-connect" waits for the single-instance lock. That
// switch is what an instance passes to the elevated copy of itself it starts just
// before it exits; the copy must outwait the exiting instance's disconnect and
// shutdown (it releases the lock last) rather than give up at once as a second
// instance normally does.
inline constexpr std::chrono::milliseconds kRelaunchLockWait{20000};

// The prefix a page URL must have before tray-only mode opens it at start.
inline constexpr char kLocalPagePrefix[] = "http://127.0.0.1:";

class AppShell {
public:
    AppShell(ConnectionControl connection, ShellEnvironment environment);
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // The once-only exit action: Disconnect, stop the tray, then end the UI loop (web
    // view) or the process (other modes; an app-window browser is closed first). Any
    // thread, any number of times; a caller that arrives while it runs waits until it
    // has finished. Never call it while the manager's lock is held.
    void quit();
    // `quit` as a callable for the manager and the local server.
    QuitAction quitAction();

    // The window host. Main thread; returns when the program is to end (also when the
    // user closed the window before the browser control had started). A web view whose
    // browser control is lost for good while it runs hands over to the fallbacks, as
    // a failed start does (without a second auto-connect).
    void runWindowHost(const std::string& pageUrl, bool autoConnect);

    // The connection's state changed (the manager tells it): the tray, if one runs,
    // shows the new state. Any thread; it only posts a message to the tray.
    void statusChanged();

    ShellMode mode() const { return mode_.load(); }
    std::shared_ptr<TrayController> tray() const;
    WebView* webView() const;

private:
    void runWebViewMode(WebView& view, const std::string& pageUrl, bool autoConnect);
    void fallBackFromLostWebView(const std::string& pageUrl);
    void runFallbacks(const std::string& pageUrl, bool autoConnect);
    void runAppWindowMode(const std::string& browser, const std::string& pageUrl);
    void runTrayOnlyMode(const std::string& pageUrl);
    bool connected() const;
    void toggle();
    void setTray(std::shared_ptr<TrayController> tray);
    // Starts environment_.afterStart on a worker, the first time only.
    void runAfterStart();
    TrayOptions trayOptions(std::function<bool()> windowInFront) const;

    const ConnectionControl connection_;
    ShellEnvironment environment_;

    std::mutex quitMu_;  // held while the body of quit runs
    bool quitDone_ = false;

    // The cells quit reads when it runs (written on the main thread).
    mutable std::mutex cellsMu_;
    std::unique_ptr<WebView> webView_;
    // A web view given up for the fallbacks: out of the cell, alive until the shell
    // goes (a callback of its stopped tray may still be dispatching to it).
    std::unique_ptr<WebView> lostWebView_;
    std::shared_ptr<TrayController> tray_;
    std::shared_ptr<const UniqueHandle> appBrowser_;  // the app-window browser's process

    // Tray-only mode waits for it; the exit item fires it.
    ExitSignal trayOnlyExit_;

    std::atomic<ShellMode> mode_{ShellMode::NotStarted};
    std::atomic<bool> afterStartBegun_{false};
};

// The program's arguments after its own path, split the standard Windows way (UTF-8).
std::vector<std::string> commandLineArguments(const wchar_t* commandLine);

}  // namespace orlo::win
