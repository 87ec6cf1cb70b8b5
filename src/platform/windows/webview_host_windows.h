#pragma once
// The window host: a top-level window of our own with an embedded WebView2 browser
// control, reached through our own COM declarations (webview2_abi_windows.h). The
// thread that creates it becomes the UI thread; other threads reach it only through
// dispatch.

#include <windows.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/windows/com_windows.h"
#include "platform/windows/webview2_abi_windows.h"
#include "platform/windows/webview_com_windows.h"
#include "platform/windows/webview_recovery_windows.h"
#include "platform/windows/webview_runtime_windows.h"

namespace orlo::win {

struct WebViewOptions {
    std::wstring title = L"Orlo VPN";
    // The client area in device-independent pixels: the page gets this many CSS pixels
    // at every display scale.
    int width = 420;
    int height = 650;
    std::wstring userDataFolder;  // the runtime's profile folder (%LOCALAPPDATA%\OrloVPN\webview2)
    // The browser's context menu, its developer tools and its own keys (find, print,
    // reload, zoom, developer tools). Zooming stays off either way: the page is laid
    // out for the window's fixed size.
    bool developerFeatures = false;
    // How long the browser control may take to start (both tries together) before the
    // host gives up and answers "cannot embed"; the same for every rebuild of the
    // control while the program runs (WebView::setStartLimit changes it for those).
    std::chrono::milliseconds startLimit{30000};
    // Switches the title bar between dark and light; applyTitleBarTheme when empty.
    std::function<void(HWND, bool dark)> titleBarTheme;
};

// Why no web view was made.
enum class WebViewFailure {
    None,          // a web view was made
    NoRuntime,     // no runtime to call; nothing was shown
    CannotEmbed,   // the runtime was called but the browser control did not start
    ClosedByUser,  // the user closed the window while the browser control was starting
};

struct WebViewCreation {
    std::unique_ptr<class WebView> view;
    WebViewFailure failure = WebViewFailure::None;
};

// The text the window shows until the page has been navigated.
inline constexpr wchar_t kLoadingText[] = L"正在加载…";

// The window class of the main window.
inline constexpr wchar_t kMainWindowClass[] = L"OrloVPNMainWindow";

// The environment variable that gives a new browser control its first background
// colour (AARRGGBB in hex); the host sets it to the page's background before each start.
inline constexpr wchar_t kDefaultBackgroundVariable[] = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";

// Why the UI loop ended.
enum class WebViewEnd {
    Ended,        // terminate ran, or the window was closed
    BrowserLost,  // the browser control was lost and could not be rebuilt: fall back
};

// Finds the runtime to start a browser control with (findWebView2Runtime in the
// program): asked before the first start and again before every rebuild.
using RuntimeLookup = std::function<EnvironmentStarter()>;

class WebView {
public:
    // A web view, or why there is none. Call on the thread that is to become the UI
    // thread; it must not have entered a multithreaded apartment. The window shows
    // kLoadingText while the browser control starts; creating the environment or the
    // controller is tried a second time (with a fresh environment) when the first try
    // fails for a reason a retry can cure. A window made on the way is destroyed again
    // when no web view results.
    static WebViewCreation create(const WebViewOptions& options);
    static WebViewCreation create(const WebViewOptions& options, RuntimeLookup findRuntime);
    // With one runtime for the first start and every rebuild.
    static WebViewCreation create(const WebViewOptions& options, const EnvironmentStarter& starter);
    // The window alone, shown, sized and themed as create makes it, without a browser
    // control. Null if the window cannot be made.
    static std::unique_ptr<WebView> openWindow(const WebViewOptions& options);

    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // The fixed-size step: no sizing border, no maximise box, and the outer size this
    // window needs for a client area of width x height DIPs on its monitor (cut to the
    // monitor's work area). Position and z-order stay; the window is not activated.
    // UI thread.
    void setFixedSize(int width, int height);
    // Loads a URL (UTF-8); the loading text goes away. UI thread.
    void navigate(const std::string& url);
    // The UI loop. Returns once terminate ran or the window was destroyed, or when the
    // browser control was lost for good. Meanwhile a renderer that died gets its page
    // loaded again (three times in five minutes); a browser process that exited, a
    // renderer that died once more than that, and a page that hung for three reports
    // in a row get a new control in this window (the runtime looked up again, the
    // loading text meanwhile, the start-up's time limit and retry, then the page
    // again), up to three times in five minutes (see FailureRecovery). UI thread.
    WebViewEnd run();
    // Any thread: queues the action and wakes the UI loop; actions run on the UI
    // thread in the order queued (one queued before run runs once the loop runs).
    void dispatch(std::function<void()> action);
    // The top-level window.
    HWND window() const { return hwnd_; }
    // Ends the UI loop. UI thread (the program calls it through dispatch).
    void terminate();
    // Closes the window. UI thread, after the loop has ended.
    void destroy();
    // The time limit of the control's later starts (rebuilds); the creation's option
    // until changed. UI thread.
    void setStartLimit(std::chrono::milliseconds limit) { options_.startLimit = limit; }

private:
    enum class StartOutcome { Ready, Failed, RetryableFailure, TimedOut, Closed };
    // A rebuild run() is to make: none, one of a control that is still alive (closed
    // first), or one of a control the runtime has closed itself.
    enum class Rebuild { None, CloseFirst, AlreadyClosed };
    struct StartAttempt;

    explicit WebView(const WebViewOptions& options);
    bool createWindow();
    WebViewFailure embed(const EnvironmentStarter& starter);
    StartOutcome startOnce(const EnvironmentStarter& starter, std::chrono::steady_clock::time_point deadline);
    StartOutcome awaitStart(StartAttempt& attempt, std::chrono::steady_clock::time_point deadline);
    void attachController(wv2::ICoreWebView2Controller* controller);
    void applySettings();
    void watchProcessFailures();
    void showDefaultBackground();
    // Lets go of the browser control; `close`: end its processes (a lost one has none).
    void releaseBrowser(bool close = true);
    // webview_running_windows.cpp: living with the control in the window.
    void fitToClientArea();
    // Hides the control while the window is minimised, shows it again after.
    void followMinimised();
    void applyTheme();
    void paint(HDC dc);
    void runQueuedActions();
    // webview_recovery_windows.cpp: a process of the control failed (a runtime
    // callback, UI thread); and the rebuild it asked for (from run, not inside a
    // callback), false when there is to be no control any more.
    void onProcessFailed(wv2::ProcessFailedKind kind);
    bool recover();
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);

    ComApartment com_;  // first member: uninitialised last, after every COM pointer is gone
    WebViewOptions options_;
    RuntimeLookup findRuntime_;  // asked again for every rebuild
    HWND hwnd_ = nullptr;
    wv2::ICoreWebView2Controller* controller_ = nullptr;
    wv2::ICoreWebView2* webview_ = nullptr;
    ComRef<wv2::ProcessFailedEventHandler> processFailed_;
    wv2::EventRegistrationToken processFailedToken_{};
    bool terminated_ = false;
    bool destroyed_ = false;    // WM_DESTROY arrived
    bool loading_ = true;       // the loading text shows: no page yet, or a rebuild
    Rebuild rebuild_ = Rebuild::None;  // run rebuilds the control
    bool dark_ = false;
    bool hiddenWhileMinimised_ = false;  // the control was hidden for a minimised window
    std::string url_;  // the page last navigated to
    FailureRecovery recovery_;

    std::mutex queueMu_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace orlo::win
