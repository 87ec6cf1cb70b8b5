// The window host when a process of the browser control fails: the page's renderer is
// replaced by loading the page again; a renderer that keeps dying or hanging, and a
// lost browser process, get a new control in the same window, as at start-up, with
// the runtime looked up afresh.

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
            // Raised again every few seconds while the page stays hung.
            return ProcessFailureResponse::Count;
        default:
            // Subframes (the page has none), GPU, utility and the rest: the runtime
            // brings them back itself. Kinds of later runtimes land here too.
            return ProcessFailureResponse::None;
    }
}

bool AttemptLimit::allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
    if (static_cast<int>(recent_.size()) >= count_) return false;
    recent_.push_back(now);
    return true;
}

int UnresponsiveCount::report(Clock::time_point now) {
    if (count_ > 0 && now - last_ > quiet_) count_ = 0;
    last_ = now;
    return ++count_;
}

FailureRecovery::FailureRecovery(RecoveryLimits limits)
    : limits_(limits),
      reloads_(limits.reloads, limits.window),
      rebuilds_(limits.rebuilds, limits.window),
      hangs_(limits.hangQuiet) {}

RecoveryStep FailureRecovery::onFailure(wv2::ProcessFailedKind kind, Clock::time_point now) {
    switch (responseTo(kind)) {
        case ProcessFailureResponse::None:
            return RecoveryStep::Nothing;
        case ProcessFailureResponse::Recreate:
            return RecoveryStep::Recreate;
        case ProcessFailureResponse::Reload:
            // A new renderer: whatever hung before has gone with the old one.
            hangs_.reset();
            hangsInARow_ = 0;
            return reloads_.allow(now) ? RecoveryStep::Reload : RecoveryStep::Replace;
        case ProcessFailureResponse::Count:
            hangsInARow_ = hangs_.report(now);
            if (hangsInARow_ < limits_.hangs) return RecoveryStep::Nothing;
            hangs_.reset();  // the new control's hangs count afresh
            return RecoveryStep::Replace;
    }
    return RecoveryStep::Nothing;
}

bool FailureRecovery::allowRebuild(Clock::time_point now) {
    if (!rebuilds_.allow(now)) return false;
    hangs_.reset();
    hangsInARow_ = 0;
    return true;
}

void WebView::onProcessFailed(wv2::ProcessFailedKind kind) {
    const RecoveryStep step = recovery_.onFailure(kind, FailureRecovery::Clock::now());
    switch (step) {
        case RecoveryStep::Nothing:
            if (kind == wv2::kRenderProcessUnresponsive) {
                log::warn("web view: page unresponsive, report ", recovery_.hangsInARow(), " in a row; waiting");
            } else {
                log::info("web view: process failure of kind ", static_cast<int>(kind), "; the runtime recovers it");
            }
            return;
        case RecoveryStep::Reload:
            log::warn("web view: renderer exited; loading the page again");
            if (webview_) webview_->lpVtbl->Reload(webview_);
            return;
        case RecoveryStep::Replace:
        case RecoveryStep::Recreate:
            if (step == RecoveryStep::Recreate) {
                log::warn("web view: browser process exited; rebuilding the control");
            } else if (kind == wv2::kRenderProcessUnresponsive) {
                log::warn("web view: page unresponsive ", recovery_.hangsInARow(), " reports in a row; rebuilding the control");
            } else {
                log::warn("web view: renderer exited again past the reload limit; rebuilding the control");
            }
            // Not here, inside the runtime's callback: run() rebuilds once this returns.
            // A control that is still alive is closed first, which ends its renderer.
            rebuild_ = step == RecoveryStep::Replace ? Rebuild::CloseFirst : Rebuild::AlreadyClosed;
            PostMessageW(hwnd_, WM_NULL, 0, 0);
            return;
    }
}

bool WebView::recover() {
    const bool close = rebuild_ == Rebuild::CloseFirst;
    rebuild_ = Rebuild::None;
    // A lost control is closed already; only our references to it remain.
    releaseBrowser(close);
    loading_ = true;
    InvalidateRect(hwnd_, nullptr, FALSE);
    if (!recovery_.allowRebuild(FailureRecovery::Clock::now())) {
        log::error("web view: rebuilt too often within five minutes; giving up on the browser control");
        return false;
    }
    // The runtime found at start may be gone: an update installs the new version in a
    // folder of its own and removes the old one once nothing runs from it.
    const EnvironmentStarter starter = findRuntime_ ? findRuntime_() : EnvironmentStarter();
    if (!starter) {
        log::error("web view: no runtime found for the rebuild; falling back");
        return terminated_;
    }
    switch (embed(starter)) {
        case WebViewFailure::None:
            log::info("web view: control rebuilt");
            if (!url_.empty()) navigate(url_);
            return true;
        case WebViewFailure::ClosedByUser:
            return true;  // the window is gone or quit asked to end: the loop ends as asked
        case WebViewFailure::NoRuntime:
        case WebViewFailure::CannotEmbed:
            break;
    }
    log::error("web view: the rebuilt control did not start; falling back");
    return terminated_;
}

}  // namespace orlo::win
