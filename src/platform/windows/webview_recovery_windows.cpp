// The window host when a process of the browser control fails: the page's renderer is
// replaced by loading the page again; a lost browser process takes the whole control
// with it, and a new one is made in the same window, as at start-up.

#include "platform/windows/webview_recovery_windows.h"

#include "platform/windows/webview_host_windows.h"
#include "util/log.h"

namespace orlo::win {

ProcessFailureResponse responseTo(wv2::ProcessFailedKind kind) {
    switch (kind) {
        case wv2::kBrowserProcessExited:
            // The control is closed, with every web view of its environment; nothing
            // recovers it in place.
            return ProcessFailureResponse::Recreate;
        case wv2::kRenderProcessExited:
            // The runtime shows its error page in a fresh renderer.
            return ProcessFailureResponse::Reload;
        case wv2::kRenderProcessUnresponsive:
            // Raised again every few seconds while the page stays hung. The page is
            // small and does nothing that may take that long: a hang is a fault, and a
            // reload replaces the renderer.
            return ProcessFailureResponse::Reload;
        default:
            // Subframes (the page has none), GPU, utility and the rest: the runtime
            // brings them back itself. Kinds of later runtimes land here too.
            return ProcessFailureResponse::None;
    }
}

bool RecreationLimit::allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
    if (static_cast<int>(recent_.size()) >= count_) return false;
    recent_.push_back(now);
    return true;
}

void WebView::onProcessFailed(wv2::ProcessFailedKind kind) {
    // A hung page is reported again every few seconds: one line a minute for a kind.
    static log::Throttle throttle;
    if (throttle.allow(std::to_string(static_cast<int>(kind))))
        log::warn("web view: process failure of kind ", static_cast<int>(kind), ", response: ",
                  responseTo(kind) == ProcessFailureResponse::Reload     ? "reload the page"
                  : responseTo(kind) == ProcessFailureResponse::Recreate ? "rebuild the browser control"
                                                                          : "none (the runtime recovers)");
    switch (responseTo(kind)) {
        case ProcessFailureResponse::Reload:
            if (webview_) webview_->lpVtbl->Reload(webview_);
            return;
        case ProcessFailureResponse::Recreate:
            // Not here, inside the runtime's callback: run() rebuilds once this returns.
            browserLost_ = true;
            PostMessageW(hwnd_, WM_NULL, 0, 0);
            return;
        case ProcessFailureResponse::None:
            return;
    }
}

bool WebView::recover() {
    browserLost_ = false;
    // The old control is closed already; only our references to it remain.
    releaseBrowser(false);
    loading_ = true;
    InvalidateRect(hwnd_, nullptr, FALSE);
    if (!recreations_.allow(RecreationLimit::Clock::now())) {
        log::error("web view: too many rebuilds in a short time; giving up on the browser control");
        return false;
    }
    switch (embed(starter_)) {
        case WebViewFailure::None:
            log::info("web view: browser control rebuilt");
            if (!url_.empty()) navigate(url_);
            return true;
        case WebViewFailure::ClosedByUser:
            return true;  // the window is gone or quit asked to end: the loop ends as asked
        case WebViewFailure::NoRuntime:
        case WebViewFailure::CannotEmbed:
            log::error("web view: the browser control could not be rebuilt");
            break;
    }
    return terminated_;
}

}  // namespace orlo::win
