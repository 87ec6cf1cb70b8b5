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
#include "platform/windows/webview_runtime_windows.h"

namespace orlo::win {

struct WebViewOptions {
    std::wstring title = L"Orlo VPN";
    // The client area in device-independent pixels: the page gets this many CSS pixels
    // at every display scale.
    int width = 420;
    int height = 650;
    std::wstring userDataFolder;     // the runtime's profile folder (data folder\webview2)
    bool developerFeatures = false;  // the browser's context menu and developer tools
    // How long the browser control may take to start (both tries together) before the
    // host gives up and answers "cannot embed".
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

class WebView {
public:
    // A web view, or why there is none. Call on the thread that is to become the UI
    // thread; it must not have entered a multithreaded apartment. The window shows
    // kLoadingText while the browser control starts; creating the environment or the
    // controller is tried a second time (with a fresh environment) when the first try
    // fails for a reason a retry can cure. A window made on the way is destroyed again
    // when no web view results.
    static WebViewCreation create(const WebViewOptions& options);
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
    // The UI loop. Returns once terminate ran or the window was destroyed. UI thread.
    void run();
    // Any thread: queues the action and wakes the UI loop; actions run on the UI
    // thread in the order queued (one queued before run runs once the loop runs).
    void dispatch(std::function<void()> action);
    // The top-level window.
    HWND window() const { return hwnd_; }
    // Ends the UI loop. UI thread (the program calls it through dispatch).
    void terminate();
    // Closes the window. UI thread, after the loop has ended.
    void destroy();

private:
    enum class StartOutcome { Ready, Failed, RetryableFailure, TimedOut, Closed };
    struct StartAttempt;

    explicit WebView(const WebViewOptions& options);
    bool createWindow();
    WebViewFailure embed(const EnvironmentStarter& starter);
    StartOutcome startOnce(const EnvironmentStarter& starter, std::chrono::steady_clock::time_point deadline);
    StartOutcome awaitStart(StartAttempt& attempt, std::chrono::steady_clock::time_point deadline);
    void attachController(wv2::ICoreWebView2Controller* controller);
    void fitToClientArea();
    void applyTheme();
    void paint(HDC dc);
    void runQueuedActions();
    void releaseBrowser();
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);

    ComApartment com_;  // first member: uninitialised last, after every COM pointer is gone
    WebViewOptions options_;
    HWND hwnd_ = nullptr;
    wv2::ICoreWebView2Controller* controller_ = nullptr;
    wv2::ICoreWebView2* webview_ = nullptr;
    bool terminated_ = false;
    bool destroyed_ = false;  // WM_DESTROY arrived
    bool navigated_ = false;
    bool dark_ = false;

    std::mutex queueMu_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace orlo::win
