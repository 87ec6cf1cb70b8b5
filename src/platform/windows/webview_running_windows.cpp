// The window host while it runs: the UI loop and the queue that lets other threads
// run actions on it, the window's messages (size, move, focus, display scale, theme,
// painting the loading text), and the fixed-size step.

#include "platform/windows/webview_host_windows.h"

#include <algorithm>

#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/webview_colours_windows.h"
#include "platform/windows/webview_suspend_windows.h"
#include "platform/windows/window_placement_windows.h"
#include "platform/windows/window_theme_windows.h"

namespace orlo::win {
namespace {

// Wakes the UI loop to run the queued actions.
constexpr UINT kDispatchMessage = WM_APP + 0x10;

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

}  // namespace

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
    // Hidden, the page is also put to sleep (webview_suspend_windows.h); woken first
    // when shown again.
    if (!minimised) resumePage(webview_);
    controller_->lpVtbl->put_IsVisible(controller_, minimised ? FALSE : TRUE);
    if (minimised) suspendHiddenPage(webview_);
}

void WebView::fitToClientArea() {
    if (!controller_) return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    // Physical pixels: the control scales the page to the monitor itself.
    controller_->lpVtbl->put_Bounds(controller_, client);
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
        // A control is rebuilt here, at the loop's top level, never inside the
        // runtime's callback that asked for it.
        if (rebuild_ != Rebuild::None) {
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
