#pragma once
// The window host: a top-level window of our own with an embedded WebView2 browser
// control, reached through our own COM declarations (webview2_abi_windows.h). The
// thread that creates it becomes the UI thread; other threads reach it only through
// dispatch.

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/windows/com_windows.h"
#include "platform/windows/webview2_abi_windows.h"

namespace orlo::win {

struct WebViewOptions {
    std::wstring title = L"Orlo VPN";
    int width = 420;   // outer size of the new window, physical pixels
    int height = 650;
    std::wstring userDataFolder;  // the runtime's profile folder (data folder\webview2)
    bool developerFeatures = false;  // the browser's context menu and developer tools
};

// Starts creating a WebView2 environment for `userDataFolder`. The answer arrives at
// `handler` through the calling thread's message loop.
using EnvironmentStarter =
    std::function<HRESULT(const std::wstring& userDataFolder, wv2::EnvironmentCompletedHandler* handler)>;

// The runtime of this machine: "WebView2Loader.dll" beside the program when it is
// there, else the installed Evergreen runtime found through the registry. Empty when
// neither can be loaded.
EnvironmentStarter findWebView2Runtime();
// The installed Evergreen runtime's client DLL (…\EBWebView\x64\EmbeddedBrowserWebView.dll),
// per-machine install first, then per-user; empty when none is registered or present.
std::wstring findInstalledWebView2Runtime();

// The window class of the main window.
inline constexpr wchar_t kMainWindowClass[] = L"OrloVPNMainWindow";

class WebView {
public:
    // A web view, or none when there is no runtime or the browser control cannot be
    // embedded (a window made on the way is destroyed again). Call on the thread that
    // is to become the UI thread; it must not have entered a multithreaded apartment.
    static std::unique_ptr<WebView> create(const WebViewOptions& options);
    static std::unique_ptr<WebView> create(const WebViewOptions& options, const EnvironmentStarter& starter);

    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // The fixed-size step: no sizing border, no maximise box, and the outer size a
    // standard overlapped window needs for a width x height client area. Position and
    // z-order stay; the window is not activated. UI thread.
    void setFixedSize(int width, int height);
    // Loads a URL (UTF-8). UI thread.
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
    explicit WebView(const WebViewOptions& options);
    bool createWindow();
    bool embed(const EnvironmentStarter& starter);
    void attachController(wv2::ICoreWebView2Controller* controller);
    void fitToClientArea();
    void runQueuedActions();
    void releaseBrowser();
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);

    ComApartment com_;  // first member: uninitialised last, after every COM pointer is gone
    WebViewOptions options_;
    EnvironmentStarter starter_;  // keeps the runtime's DLL loaded
    HWND hwnd_ = nullptr;
    wv2::ICoreWebView2Controller* controller_ = nullptr;
    wv2::ICoreWebView2* webview_ = nullptr;
    bool terminated_ = false;

    std::mutex queueMu_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace orlo::win
