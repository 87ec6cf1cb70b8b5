#pragma once
// What the window host does when a process of the browser control fails while the
// program runs (for hours: runtime updates, crashes, a user ending a process in the
// Task Manager), and how often it rebuilds the control before it gives up on it.
// The rebuilding itself is WebView::recover (webview_recovery_windows.cpp).

#include <chrono>
#include <deque>

#include "platform/windows/webview2_abi_windows.h"

namespace orlo::win {

enum class ProcessFailureResponse {
    None,      // the runtime recovers by itself (a GPU, utility or subframe process)
    Reload,    // the page's renderer died or hangs: load the page again
    Recreate,  // the browser process is gone and the control with it: make a new one
};

// Decided on the kind alone (the reason differs between runtime versions); a kind
// this program does not know needs nothing from it.
ProcessFailureResponse responseTo(wv2::ProcessFailedKind kind);

// Lets at most `count` rebuilds happen within any `window` of time; one more within
// it is refused, and the host then falls back as a failed start does (a browser
// process that keeps dying would otherwise leave the window blinking forever).
class RecreationLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit RecreationLimit(int count = 3, Clock::duration window = std::chrono::minutes(5))
        : count_(count), window_(window) {}
    // Whether a rebuild may happen at `now`; a yes counts as one.
    bool allow(Clock::time_point now);

private:
    int count_;
    Clock::duration window_;
    std::deque<Clock::time_point> recent_;
};

}  // namespace orlo::win
