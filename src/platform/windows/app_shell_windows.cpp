#include "platform/windows/app_shell_windows.h"

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>

#include "platform/windows/app_window_windows.h"
#include "platform/windows/session_end_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/detached_thread.h"
#include "util/log.h"
#include "util/run_facts.h"

namespace orlo::win {
namespace {

// The window mode, in the log and in the diagnostics' system.txt.
void recordWindowMode(const std::string& mode) {
    log::info("window mode: ", mode);
    setRunFact("Window mode", mode);
}

const char* webViewFailureText(WebViewFailure failure) {
    switch (failure) {
        case WebViewFailure::None:
            return "none";
        case WebViewFailure::NoRuntime:
            return "no WebView2 runtime";
        case WebViewFailure::CannotEmbed:
            return "the browser control did not start";
        case WebViewFailure::ClosedByUser:
            return "the window was closed while it started";
    }
    return "unknown";
}

// The user is looking at the window: it is the foreground window and not minimised.
// (GetForegroundWindow is answered for any thread; the tray thread asks.)
bool inFront(HWND window) {
    return window && GetForegroundWindow() == window && !IsIconic(window);
}

}  // namespace

std::vector<std::string> commandLineArguments(const wchar_t* commandLine) {
    const auto split = ORLO_SYSTEM_FN(L"shell32.dll", CommandLineToArgvW);
    if (!split || !commandLine) return {};
    int count = 0;
    wchar_t** argv = split(commandLine, &count);
    if (!argv) return {};
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

AppShell::AppShell(ConnectionControl connection, ShellEnvironment environment)
    : connection_(std::move(connection)), environment_(std::move(environment)) {
    if (!environment_.findBrowser) environment_.findBrowser = &findChromiumAppBrowser;
    if (!environment_.openInBrowser) environment_.openInBrowser = &openInDefaultBrowser;
    if (!environment_.endProcess) environment_.endProcess = [] { ExitProcess(0); };
}

std::shared_ptr<TrayController> AppShell::tray() const {
    std::lock_guard lock(cellsMu_);
    return tray_;
}

WebView* AppShell::webView() const {
    std::lock_guard lock(cellsMu_);
    return webView_.get();
}

void AppShell::statusChanged() {
    if (const auto t = tray()) t->statusChanged();
}

void AppShell::setTray(std::shared_ptr<TrayController> tray) {
    {
        std::lock_guard lock(cellsMu_);
        tray_ = tray;
    }
    // A change told before the tray was stored here reached no tray: once its window is
    // there the tray asks the state itself, and if it is there already, this asks it.
    if (tray) tray->statusChanged();
}

void AppShell::runAfterStart() {
    if (!environment_.afterStart || afterStartBegun_.exchange(true)) return;
    try {
        startDetached(environment_.afterStart);
    } catch (const std::exception& e) {
        log::warn("start-up: no thread for the work after the start: ", e.what());
    }
}

QuitAction AppShell::quitAction() {
    return [this] { quit(); };
}

void AppShell::quit() {
    // A caller arriving while the body runs blocks here until it has finished.
    std::lock_guard once(quitMu_);
    if (quitDone_) return;
    quitDone_ = true;
    log::info("quit");

    connection_.disconnect();
    // The cells as they are now, not as they were when quit was made.
    const std::shared_ptr<TrayController> trayNow = tray();
    WebView* const viewNow = webView();
    std::shared_ptr<const UniqueHandle> browserNow;
    {
        std::lock_guard lock(cellsMu_);
        browserNow = appBrowser_;
    }
    if (trayNow) trayNow->Stop();
    if (viewNow) {
        // Only the UI thread may end its loop. Queued before the loop runs (an elevated
        // relaunch during auto-connect), it takes effect as soon as the loop starts.
        viewNow->dispatch([viewNow] { viewNow->terminate(); });
        return;
    }
    // The app window would outlive us showing a page whose server is gone, and, with
    // its profile of its own, would take over the app window of the copy that follows
    // an elevated relaunch (that copy's browser would hand its window to this one and
    // exit at once, and the copy with it).
    if (browserNow) closeAppWindowBrowser(browserNow->get(), environment_.browserCloseGrace);
    // No loop to end: the process ends here; the system releases the instance lock.
    environment_.endProcess();
    // Only reached where ending the process returns (tests): the host returns as it
    // does after the tray's exit item.
    trayOnlyExit_.fire();
}

bool AppShell::connected() const {
    return connection_.isConnected && connection_.isConnected();
}

void AppShell::toggle() {
    if (connected()) {
        connection_.disconnect();
    } else {
        connection_.connect(quitAction());
    }
}

TrayOptions AppShell::trayOptions(std::function<bool()> windowInFront) const {
    TrayOptions options;
    options.status = connection_.status;
    options.windowInFront = std::move(windowInFront);
    options.notifyIcon = environment_.trayNotifyIcon;
    return options;
}

void AppShell::runWindowHost(const std::string& pageUrl, bool autoConnect) {
    WebViewCreation created =
        environment_.createWebView ? environment_.createWebView() : WebViewCreation{nullptr, WebViewFailure::NoRuntime};
    // Closing the window while the browser control was still starting (its first start
    // builds its profile and can take seconds) is the user's "quit", as it is later:
    // no fallback window opens, and the shutdown that follows disconnects.
    if (created.failure == WebViewFailure::ClosedByUser) {
        log::info("window closed while the browser control started: quitting");
        return;
    }
    if (created.failure != WebViewFailure::None) log::warn("web view: ", webViewFailureText(created.failure));
    WebView* view = created.view.get();
    {
        // Filled at once: before the tray exists and before the page is loaded.
        std::lock_guard lock(cellsMu_);
        webView_ = std::move(created.view);
    }
    if (view) {
        runWebViewMode(*view, pageUrl, autoConnect);
    } else {
        runFallbacks(pageUrl, autoConnect);
    }
}

void AppShell::runWebViewMode(WebView& view, const std::string& pageUrl, bool autoConnect) {
    mode_ = ShellMode::WebView;
    recordWindowMode("web view (WebView2)");
    WebView* const target = &view;
    setTray(StartTray([this] { return connected(); },
                      // Only the UI thread may touch the window.
                      [target] { target->dispatch([target] { showNativeWindow(target->window()); }); },
                      [this] { toggle(); }, quitAction(), [this] { connection_.disconnect(); },
                      trayOptions([window = view.window()] { return inFront(window); })));
    if (autoConnect) connection_.connect(quitAction());
    view.setFixedSize(420, 650);
    view.navigate(pageUrl);
    runAfterStart();
    const WebViewEnd end = view.run();
    view.destroy();
    if (const auto t = tray()) t->Stop();
    if (end == WebViewEnd::BrowserLost) fallBackFromLostWebView(pageUrl);
}

void AppShell::fallBackFromLostWebView(const std::string& pageUrl) {
    {
        // Under quit's own lock: a quit that ran already has ended (or is ending) the
        // program, and one that comes later must find no web view to end a loop in, so
        // that it ends the process as in the other modes.
        std::lock_guard once(quitMu_);
        if (quitDone_) return;
        std::lock_guard lock(cellsMu_);
        lostWebView_ = std::move(webView_);
        tray_.reset();
    }
    log::warn("web view: the browser control was lost for good; falling back");
    runFallbacks(pageUrl, false);
}

void AppShell::runFallbacks(const std::string& pageUrl, bool autoConnect) {
    if (autoConnect) connection_.connect(quitAction());
    const std::string browser = environment_.findBrowser();
    if (!browser.empty()) {
        runAppWindowMode(browser, pageUrl);
    } else {
        runTrayOnlyMode(pageUrl);
    }
}

void AppShell::runAppWindowMode(const std::string& browser, const std::string& pageUrl) {
    mode_ = ShellMode::AppWindow;
    recordWindowMode("app window of " + browser);
    auto process = std::make_shared<const UniqueHandle>(
        startAppWindowBrowser(browser, pageUrl, environment_.browserProfileFolder));
    if (!*process) {
        log::error("app window: the browser did not start");
        return;  // a browser that cannot start counts as ended at once
    }
    {
        std::lock_guard lock(cellsMu_);
        appBrowser_ = process;
    }
    // There is no tray in this mode, so a window of our own hears the log-off.
    const SessionEndWatcher watcher([this] { connection_.disconnect(); });
    runAfterStart();
    waitWhileRunningMessages(process->get());
}

void AppShell::runTrayOnlyMode(const std::string& pageUrl) {
    mode_ = ShellMode::TrayOnly;
    recordWindowMode("tray only, the page in the default browser (no Edge or Chrome found)");
    if (pageUrl.rfind(kLocalPagePrefix, 0) == 0) environment_.openInBrowser(pageUrl);
    // The show item makes no check of the URL: it is the user's way to try again. The
    // page is in a browser window we cannot see, so a failure always gets a balloon.
    setTray(StartTray([this] { return connected(); }, [this, pageUrl] { environment_.openInBrowser(pageUrl); },
                      [this] { toggle(); },
                      [this] {
                          connection_.disconnect();
                          trayOnlyExit_.fire();
                      },
                      [this] { connection_.disconnect(); }, trayOptions({})));
    runAfterStart();
    trayOnlyExit_.wait();
    // The process ends right after this: an icon not deleted now would stay in the
    // notification area until the mouse passes over it.
    if (const auto t = tray()) t->Stop();
}

}  // namespace orlo::win
