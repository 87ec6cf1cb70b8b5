// The window host over the WebView2 runtime: our own top-level window, the browser
// control embedded through our own COM declarations, and a queue that lets other
// threads run actions on the UI thread.

#include "platform/windows/webview_host_windows.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/windows/resource_ids_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/window_placement_windows.h"
#include "platform/windows/window_theme_windows.h"
#include "util/log.h"

namespace orlo::win {
namespace {

// Wakes the UI loop to run the queued actions.
constexpr UINT kDispatchMessage = WM_APP + 0x10;

// The one failure a second try cannot cure: the profile folder is in use by a
// runtime of another configuration (or of another, elevated, user).
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// The page's own background and muted text colours, light and dark, so the window
// looks like the page while the page is not there yet.
constexpr COLORREF kLightBackground = RGB(0xf4, 0xf6, 0xfb);
constexpr COLORREF kLightText = RGB(0x6b, 0x72, 0x80);
constexpr COLORREF kDarkBackground = RGB(0x11, 0x18, 0x27);
constexpr COLORREF kDarkText = RGB(0x9c, 0xa3, 0xaf);

COLORREF pageBackground(bool dark) {
    return dark ? kDarkBackground : kLightBackground;
}

// The background as the runtime takes it: opaque (it accepts no alpha but 0 and 255).
wv2::Color runtimeColour(COLORREF c) {
    return wv2::Color{0xff, GetRValue(c), GetGValue(c), GetBValue(c)};
}

// --- Drawing -----------------------------------------------------------------------------

// A GDI object deleted when it goes out of scope.
class GdiObject {
public:
    explicit GdiObject(HGDIOBJ object) : object_(object) {}
    ~GdiObject() {
        if (object_) DeleteObject(object_);
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    HGDIOBJ get() const { return object_; }

private:
    HGDIOBJ object_;
};

// The system's message font at `dpi`.
HFONT createMessageFont(UINT dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    const auto forDpi = ORLO_SYSTEM_FN(L"user32.dll", SystemParametersInfoForDpi);
    if (forDpi && forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi))
        return CreateFontIndirectW(&metrics.lfMessageFont);
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return nullptr;
    // Only the system DPI's metrics: scale them to this window's.
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi),
                                            static_cast<int>(primaryMonitorDpi()));
    return CreateFontIndirectW(&metrics.lfMessageFont);
}

LONG widthOf(const RECT& r) {
    return r.right - r.left;
}

LONG heightOf(const RECT& r) {
    return r.bottom - r.top;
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
    return create(options, findWebView2Runtime());
}

WebViewCreation WebView::create(const WebViewOptions& options, const EnvironmentStarter& starter) {
    // No runtime: answer at once, before anything is shown.
    if (!starter) return {nullptr, WebViewFailure::NoRuntime};
    std::unique_ptr<WebView> view(new WebView(options));
    view->starter_ = starter;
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

void WebView::followMinimised() {
    // A minimised window's page is seen by nobody. A hidden control lets the runtime
    // throttle the page's timers (its once-a-second poll of the state) and stop
    // painting, as it does for a background tab; shown again on restore, the page
    // polls at once when it becomes visible (its visibilitychange handler), so it
    // never shows a stale state. (Under Wine there is no runtime: the in-process
    // stand-in records the calls.)
    const bool minimised = IsIconic(hwnd_) != FALSE;
    if (!controller_ || minimised == hiddenWhileMinimised_) return;
    hiddenWhileMinimised_ = minimised;
    controller_->lpVtbl->put_IsVisible(controller_, minimised ? FALSE : TRUE);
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

void WebView::fitToClientArea() {
    if (!controller_) return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    // Physical pixels: the control scales the page to the monitor itself.
    controller_->lpVtbl->put_Bounds(controller_, client);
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

// --- The window's look ---------------------------------------------------------------------

void WebView::applyTheme() {
    dark_ = appsUseDarkTheme();
    options_.titleBarTheme(hwnd_, dark_);
    repaintCaption(hwnd_);
    if (controller_) showDefaultBackground();
}

void WebView::paint(HDC dc) {
    RECT client{};
    GetClientRect(hwnd_, &client);
    const GdiObject background(CreateSolidBrush(dark_ ? kDarkBackground : kLightBackground));
    FillRect(dc, &client, static_cast<HBRUSH>(background.get()));
    // Until the page is there (the control's first start can take seconds while it
    // builds its profile), say that something is happening rather than show an empty box.
    if (!loading_) return;
    const GdiObject font(createMessageFont(windowDpi(hwnd_)));
    const HGDIOBJ previous = font.get() ? SelectObject(dc, font.get()) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, dark_ ? kDarkText : kLightText);
    DrawTextW(dc, kLoadingText, -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (previous) SelectObject(dc, previous);
}

void WebView::setFixedSize(int width, int height) {
    const LONG_PTR style =
        GetWindowLongPtrW(hwnd_, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    SetWindowLongPtrW(hwnd_, GWL_STYLE, style);
    // The frame of this style on the window's own monitor, around the client area in DIPs.
    const UINT dpi = windowDpi(hwnd_);
    SIZE outer = outerSizeForClient(SIZE{scaleForDpi(width, dpi), scaleForDpi(height, dpi)},
                                    static_cast<DWORD>(style), dpi);
    const RECT area = workAreaOf(hwnd_);
    outer.cx = std::min(outer.cx, widthOf(area));
    outer.cy = std::min(outer.cy, heightOf(area));
    SetWindowPos(hwnd_, nullptr, 0, 0, outer.cx, outer.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    fitToClientArea();
}

// --- The loop ------------------------------------------------------------------------------

void WebView::navigate(const std::string& url) {
    url_ = url;
    loading_ = false;
    InvalidateRect(hwnd_, nullptr, FALSE);
    if (webview_) webview_->lpVtbl->Navigate(webview_, widen(url).c_str());
}

WebViewEnd WebView::run() {
    while (!terminated_) {
        // A lost browser is rebuilt here, at the loop's top level, never inside the
        // runtime's callback that reported it.
        if (browserLost_) {
            if (!recover()) return WebViewEnd::BrowserLost;
            continue;
        }
        MSG msg;
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) break;  // WM_QUIT or an error
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return WebViewEnd::Ended;
}

void WebView::dispatch(std::function<void()> action) {
    {
        std::lock_guard lock(queueMu_);
        queue_.push_back(std::move(action));
    }
    PostMessageW(hwnd_, kDispatchMessage, 0, 0);
}

void WebView::runQueuedActions() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queueMu_);
        batch.swap(queue_);
    }
    for (auto& action : batch) {
        try {
            if (action) action();
        } catch (...) {
        }
    }
}

void WebView::terminate() {
    terminated_ = true;
    PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes a loop that is waiting for messages
}

void WebView::destroy() {
    if (!hwnd_ || !IsWindow(hwnd_)) return;
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    // The loop has ended, so handle the close here: the window goes away now rather
    // than lingering while the program shuts down.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (IsWindow(hwnd_) && std::chrono::steady_clock::now() < deadline) {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) break;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        } else {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
    }
}

LRESULT CALLBACK WebView::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* view = static_cast<WebView*>(create->lpCreateParams);
        view->hwnd_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    }
    auto* view = reinterpret_cast<WebView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!view) return DefWindowProcW(window, message, wParam, lParam);
    try {
        return view->handle(message, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

LRESULT WebView::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE:
            followMinimised();
            fitToClientArea();
            return 0;
        case WM_MOVE:
            if (controller_) controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_);
            return 0;
        case WM_ACTIVATE: {
            const LRESULT result = DefWindowProcW(hwnd_, message, wParam, lParam);
            // Keyboard focus goes into the page whenever the window becomes active.
            if (LOWORD(wParam) != WA_INACTIVE && controller_)
                controller_->lpVtbl->MoveFocus(controller_, wv2::kMoveFocusProgrammatic);
            return result;
        }
        case WM_GETDPISCALEDSIZE: {
            // Windows asks what size the window wants on a monitor of another scale
            // before it suggests a rectangle: the same client area in DIPs, with the
            // frame drawn for the new DPI (a plain linear scaling of the whole window
            // would be off by the frame's fixed parts).
            const UINT from = windowDpi(hwnd_), to = static_cast<UINT>(wParam);
            RECT client{};
            GetClientRect(hwnd_, &client);
            const int base = static_cast<int>(kDefaultDpi);
            const SIZE dips{MulDiv(client.right, base, static_cast<int>(from)),
                            MulDiv(client.bottom, base, static_cast<int>(from))};
            *reinterpret_cast<SIZE*>(lParam) =
                outerSizeForClient(SIZE{scaleForDpi(dips.cx, to), scaleForDpi(dips.cy, to)},
                                   static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), to);
            return TRUE;
        }
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: take the rectangle Windows suggests,
            // so the page keeps its size in CSS pixels (WM_SIZE fits the control).
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, widthOf(*suggested), heightOf(*suggested),
                         SWP_NOZORDER | SWP_NOACTIVATE);
            InvalidateRect(hwnd_, nullptr, FALSE);  // the loading text in the new scale's font
            return 0;
        }
        case WM_SETTINGCHANGE:
            if (isThemeChange(lParam)) applyTheme();
            return DefWindowProcW(hwnd_, message, wParam, lParam);
        case WM_ERASEBKGND:
            return 1;  // WM_PAINT fills everything
        case WM_PAINT: {
            PAINTSTRUCT ps;
            const HDC dc = BeginPaint(hwnd_, &ps);
            if (dc) paint(dc);
            EndPaint(hwnd_, &ps);
            return 0;
        }
        case WM_PRINTCLIENT:
            paint(reinterpret_cast<HDC>(wParam));
            return 0;
        case kDispatchMessage:
            runQueuedActions();
            return 0;
        case WM_DESTROY:
            releaseBrowser();
            destroyed_ = true;
            terminated_ = true;
            return 0;
        default:
            return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

}  // namespace orlo::win
