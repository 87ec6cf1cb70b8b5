// The window host over the WebView2 runtime, as it is made: our own top-level window,
// and the browser control started in it through our own COM declarations, with its
// settings, its process-failure handler and its first background. Living with it once
// it runs (the loop, the queue, the window's messages, size and look) is
// webview_running_windows.cpp's.

#include "platform/windows/webview_host_windows.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/windows/resource_ids_windows.h"
#include "platform/windows/webview_colours_windows.h"
#include "platform/windows/window_placement_windows.h"
#include "platform/windows/window_theme_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

// The one failure a second try cannot cure: the profile folder is in use by a
// runtime of another configuration (or of another, elevated, user).
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// The background as the runtime takes it: opaque (it accepts no alpha but 0 and 255).
wv2::Color runtimeColour(COLORREF c) {
    return wv2::Color{0xff, GetRValue(c), GetGValue(c), GetBValue(c)};
}

}  // namespace

// One try at starting the browser control: shared with the completion handlers,
// which the runtime may call after the host has stopped waiting for them.
struct WebView::StartAttempt {
    enum class Phase { Pending, Ready, Failed };
    Phase phase = Phase::Pending;
    HRESULT error = S_OK;
    bool abandoned = false;  // nobody waits any more: a late controller is closed at once
    ComRef<wv2::ICoreWebView2Controller> controller;

    // A failure with its reason (any non-failure code, e.g. S_OK with no object, counts
    // as E_FAIL).
    void fail(HRESULT hr) {
        if (phase != Phase::Pending) return;
        phase = Phase::Failed;
        error = FAILED(hr) ? hr : E_FAIL;
    }
};

// --- Creation ------------------------------------------------------------------------------

WebView::WebView(const WebViewOptions& options) : com_(COINIT_APARTMENTTHREADED), options_(options) {
    if (!options_.titleBarTheme) options_.titleBarTheme = &applyTitleBarTheme;
}

WebView::~WebView() {
    releaseBrowser();
    if (hwnd_ && IsWindow(hwnd_)) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);  // no more calls into this object
        DestroyWindow(hwnd_);
    }
}

WebViewCreation WebView::create(const WebViewOptions& options) {
    return create(options, RuntimeLookup([] { return findWebView2Runtime(); }));
}

WebViewCreation WebView::create(const WebViewOptions& options, const EnvironmentStarter& starter) {
    return create(options, RuntimeLookup([starter] { return starter; }));
}

WebViewCreation WebView::create(const WebViewOptions& options, RuntimeLookup findRuntime) {
    const EnvironmentStarter starter = findRuntime ? findRuntime() : EnvironmentStarter();
    // No runtime: answer at once, before anything is shown.
    if (!starter) return {nullptr, WebViewFailure::NoRuntime};
    std::unique_ptr<WebView> view(new WebView(options));
    view->findRuntime_ = std::move(findRuntime);
    // The runtime needs a single-threaded apartment on the UI thread.
    if (!SUCCEEDED(view->com_.result())) return {nullptr, WebViewFailure::CannotEmbed};
    if (!view->createWindow()) return {nullptr, WebViewFailure::CannotEmbed};
    const WebViewFailure failure = view->embed(starter);
    if (failure != WebViewFailure::None) return {nullptr, failure};  // the destructor removes the window
    return {std::move(view), WebViewFailure::None};
}

std::unique_ptr<WebView> WebView::openWindow(const WebViewOptions& options) {
    std::unique_ptr<WebView> view(new WebView(options));
    if (!view->createWindow()) return nullptr;
    return view;
}

bool WebView::createWindow() {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    static const bool registered = [module] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &WebView::windowProc;
        wc.hInstance = module;
        // The executable's icon at the system's default size (and the small size for
        // the caption); null when the program carries none.
        wc.hIcon = static_cast<HICON>(
            LoadImageW(module, MAKEINTRESOURCEW(ORLO_IDI_APP), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
        wc.hIconSm = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(ORLO_IDI_APP), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                   LR_SHARED));
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        wc.hbrBackground = nullptr;  // WM_PAINT fills the client area in the theme's colour
        wc.lpszClassName = kMainWindowClass;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return false;

    // The window opens on the primary monitor, centred, with a client area of the
    // given DIPs at that monitor's scale; a window that would not fit the work area
    // is cut to it (the page then scrolls). Moving it to a monitor of another scale
    // later is WM_DPICHANGED's.
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    const UINT dpi = primaryMonitorDpi();
    const SIZE client{scaleForDpi(options_.width, dpi), scaleForDpi(options_.height, dpi)};
    const RECT r = centredWithin(outerSizeForClient(client, style, dpi), primaryScreen(), primaryWorkArea());
    hwnd_ = CreateWindowExW(0, kMainWindowClass, options_.title.c_str(), style, r.left, r.top, widthOf(r),
                            heightOf(r), nullptr, nullptr, module, this);
    if (!hwnd_) return false;
    applyTheme();  // before the first paint: no white caption flashes up in dark mode
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    SetFocus(hwnd_);
    return true;
}

WebViewFailure WebView::embed(const EnvironmentStarter& starter) {
    // From the first call on, the runtime may keep objects in this thread's apartment
    // (and windows on this thread) beyond our last use of them, also when it never
    // delivers a controller. The apartment therefore stays for the life of the thread,
    // as the runtime's DLL stays loaded (webview_runtime_windows.cpp).
    com_.keep();
    const auto deadline = std::chrono::steady_clock::now() + options_.startLimit;
    // The runtime's own guidance: a failed creation is tried once more with a fresh
    // environment. It matters most right after the elevated relaunch, when the
    // exiting copy's browser processes may still hold the profile folder.
    for (int attempt = 1;; ++attempt) {
        switch (startOnce(starter, deadline)) {
            case StartOutcome::Ready:
                return WebViewFailure::None;
            case StartOutcome::Closed:
                return WebViewFailure::ClosedByUser;
            case StartOutcome::RetryableFailure:
                if (attempt < 2) continue;
                return WebViewFailure::CannotEmbed;
            case StartOutcome::Failed:
            case StartOutcome::TimedOut:
                return WebViewFailure::CannotEmbed;
        }
    }
}

WebView::StartOutcome WebView::startOnce(const EnvironmentStarter& starter,
                                         std::chrono::steady_clock::time_point deadline) {
    // The answers arrive through this thread's message loop, in two steps: the
    // environment, then the controller that puts the browser into our window.
    auto attempt = std::make_shared<StartAttempt>();
    ComRef<wv2::ControllerCompletedHandler> onController =
        ControllerHandler::make([attempt](HRESULT hr, wv2::ICoreWebView2Controller* controller) {
            if (attempt->abandoned) {
                // Too late: nobody will use it, and its browser processes must not linger.
                if (controller) controller->lpVtbl->Close(controller);
                return;
            }
            if (SUCCEEDED(hr) && controller) {
                attempt->controller = ComRef<wv2::ICoreWebView2Controller>::share(controller);
                attempt->phase = StartAttempt::Phase::Ready;
            } else {
                attempt->fail(hr);
            }
        });
    const HWND parent = hwnd_;
    // The control paints its default background (white) until the page has painted;
    // the page's own colour instead avoids a white flash in the dark theme. The
    // variable is read when the environment is made (and ignored by an elevated host:
    // attachController sets the colour through the controller as well).
    wchar_t colour[16];
    const COLORREF background = pageBackground(dark_);
    std::swprintf(colour, 16, L"FF%02X%02X%02X", GetRValue(background), GetGValue(background), GetBValue(background));
    SetEnvironmentVariableW(kDefaultBackgroundVariable, colour);
    ComRef<wv2::EnvironmentCompletedHandler> onEnvironment = EnvironmentHandler::make(
        [attempt, parent, onController](HRESULT hr, wv2::ICoreWebView2Environment* environment) {
            if (attempt->abandoned) return;
            if (FAILED(hr) || !environment) return attempt->fail(hr);
            const HRESULT requested =
                environment->lpVtbl->CreateCoreWebView2Controller(environment, parent, onController.get());
            if (FAILED(requested)) attempt->fail(requested);
        });

    if (const HRESULT started = starter(options_.userDataFolder, onEnvironment.get()); FAILED(started))
        attempt->fail(started);
    const StartOutcome outcome = awaitStart(*attempt, deadline);
    if (outcome == StartOutcome::Failed || outcome == StartOutcome::RetryableFailure) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(attempt->error));
        log::warn("web view: the browser control failed to start, HRESULT ", code);
    } else if (outcome == StartOutcome::TimedOut) {
        log::warn("web view: the browser control did not answer in time");
    }
    if (outcome != StartOutcome::Ready) {
        attempt->abandoned = true;
        if (attempt->controller) attempt->controller.get()->lpVtbl->Close(attempt->controller.get());
        return outcome;
    }
    attachController(attempt->controller.detach());
    log::info("web view: the browser control started");
    return outcome;
}

WebView::StartOutcome WebView::awaitStart(StartAttempt& attempt, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // A close by the user (or, during a rebuild, quit's terminate) wins over an
        // answer that arrived with it.
        if (destroyed_ || terminated_) return StartOutcome::Closed;
        if (attempt.phase == StartAttempt::Phase::Ready) return StartOutcome::Ready;
        if (attempt.phase == StartAttempt::Phase::Failed)
            return attempt.error == kInvalidState ? StartOutcome::Failed : StartOutcome::RetryableFailure;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return StartOutcome::TimedOut;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1)),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (attempt.phase == StartAttempt::Phase::Pending && !destroyed_ && !terminated_ &&
               PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));  // leave it for the outer loop
                return StartOutcome::Failed;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void WebView::attachController(wv2::ICoreWebView2Controller* controller) {
    controller_ = controller;  // adopts the reference
    wv2::ICoreWebView2* core = nullptr;
    if (SUCCEEDED(controller_->lpVtbl->get_CoreWebView2(controller_, &core))) webview_ = core;
    applySettings();
    watchProcessFailures();
    showDefaultBackground();  // before it is visible
    hiddenWhileMinimised_ = IsIconic(hwnd_) != FALSE;
    controller_->lpVtbl->put_IsVisible(controller_, hiddenWhileMinimised_ ? FALSE : TRUE);
    fitToClientArea();
    if (GetActiveWindow() == hwnd_) controller_->lpVtbl->MoveFocus(controller_, wv2::kMoveFocusProgrammatic);
}

void WebView::applySettings() {
    if (!webview_) return;
    wv2::ICoreWebView2Settings* raw = nullptr;
    if (FAILED(webview_->lpVtbl->get_Settings(webview_, &raw)) || !raw) return;
    const auto settings = ComRef<wv2::ICoreWebView2Settings>::adopt(raw);
    const BOOL on = options_.developerFeatures ? TRUE : FALSE;
    settings.get()->lpVtbl->put_AreDefaultContextMenusEnabled(settings.get(), on);
    settings.get()->lpVtbl->put_AreDevToolsEnabled(settings.get(), on);
    // Ctrl+wheel and Ctrl+plus/minus would zoom a page laid out for this fixed size.
    settings.get()->lpVtbl->put_IsZoomControlEnabled(settings.get(), FALSE);
    // That setting leaves a pinch on a touchpad or a touch screen zooming, which scales
    // the page past the window and cuts it off. Runtimes before 1.0.902 lack the
    // setting and keep pinch zoom.
    const auto five = queryInterface<wv2::ICoreWebView2Settings5>(settings.get(), wv2::kIID_ICoreWebView2Settings5);
    if (five) five.get()->lpVtbl->put_IsPinchZoomEnabled(five.get(), FALSE);
    // Find, print, reload and the rest of the browser's own keys make no sense in this
    // window. Editing and moving keys (Ctrl+C/V/X/A/Z, Home, End, ...) and Tab are not
    // among them. Runtimes before 1.0.864 lack the setting and keep the keys.
    const auto three = queryInterface<wv2::ICoreWebView2Settings3>(settings.get(), wv2::kIID_ICoreWebView2Settings3);
    if (three) three.get()->lpVtbl->put_AreBrowserAcceleratorKeysEnabled(three.get(), on);
}

void WebView::watchProcessFailures() {
    if (!webview_) return;
    processFailed_ = ProcessFailedHandler::make(
        [this](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
            auto kind = static_cast<wv2::ProcessFailedKind>(-1);
            if (args && FAILED(args->lpVtbl->get_ProcessFailedKind(args, &kind))) return;
            onProcessFailed(kind);
        });
    if (FAILED(webview_->lpVtbl->add_ProcessFailed(webview_, processFailed_.get(), &processFailedToken_)))
        processFailed_ = {};
}

void WebView::showDefaultBackground() {
    // The page's background behind the page (before it paints, and during a reload),
    // in the current theme. Runtimes before 1.0.774 lack it and keep white.
    if (const auto two = queryInterface<wv2::ICoreWebView2Controller2>(controller_, wv2::kIID_ICoreWebView2Controller2))
        two.get()->lpVtbl->put_DefaultBackgroundColor(two.get(), runtimeColour(pageBackground(dark_)));
}

void WebView::releaseBrowser(bool close) {
    if (processFailed_) {
        // The runtime may still hold the handler; it must not reach this object again.
        ProcessFailedHandler::disarm(processFailed_.get());
        if (webview_) webview_->lpVtbl->remove_ProcessFailed(webview_, processFailedToken_);
        processFailed_ = {};
    }
    if (webview_) {
        webview_->lpVtbl->Release(webview_);
        webview_ = nullptr;
    }
    if (controller_) {
        if (close) controller_->lpVtbl->Close(controller_);  // ends the browser processes cleanly
        controller_->lpVtbl->Release(controller_);
        controller_ = nullptr;
    }
}

}  // namespace orlo::win
