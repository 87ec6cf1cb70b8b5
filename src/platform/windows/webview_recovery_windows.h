#pragma once
// What the window host does when a process of the browser control fails while the
// program runs (for hours: runtime updates, crashes, security software injecting into
// the browser's processes, a user ending a process in the Task Manager), and the
// limits that keep it from doing so in a loop. The rebuilding itself is
// WebView::recover (webview_recovery_windows.cpp).

#include <chrono>
#include <deque>

#include "platform/windows/webview2_abi_windows.h"

namespace orlo::win {

// What a kind of failure calls for, decided on the kind alone (the reason differs
// between runtime versions); a kind this program does not know needs nothing from it.
enum class ProcessFailureResponse {
    None,      // the runtime recovers by itself (a GPU, utility or subframe process)
    Reload,    // the page's renderer died: load the page again
    Count,     // the page's renderer hangs: note it; only hangs that go on call for more
    Recreate,  // the browser process is gone and the control with it: make a new one
};
ProcessFailureResponse responseTo(wv2::ProcessFailedKind kind);

// Lets at most `count` attempts happen within any `window` of time; one more within it
// is refused.
class AttemptLimit {
public:
    using Clock = std::chrono::steady_clock;
    AttemptLimit(int count, Clock::duration window) : count_(count), window_(window) {}
    // Whether an attempt may happen at `now`; a yes counts as one.
    bool allow(Clock::time_point now);

private:
    int count_;
    Clock::duration window_;
    std::deque<Clock::time_point> recent_;
};

// Reports of a hanging renderer in a row: the runtime repeats the report every few
// seconds (Microsoft's example: every 15 s) for as long as the page stays unresponsive.
// A report more than `quiet` after the last one starts the count again: the page had
// recovered in between.
class UnresponsiveCount {
public:
    using Clock = std::chrono::steady_clock;
    explicit UnresponsiveCount(Clock::duration quiet = std::chrono::seconds(30)) : quiet_(quiet) {}
    // Counts a report at `now`; the reports in a row, this one included.
    int report(Clock::time_point now);
    void reset() { count_ = 0; }

private:
    Clock::duration quiet_;
    int count_ = 0;
    Clock::time_point last_{};
};

// What the host does about one failure.
enum class RecoveryStep {
    Nothing,   // not fatal, or a hang not yet worth acting on
    Reload,    // load the page again in the new renderer the runtime started
    Replace,   // close the control and make a new one (a new renderer in a new browser)
    Recreate,  // the control is closed already: make a new one
};

// The host's counts of failures and of what it did about them, and the decisions
// made from them:
// - a renderer that died gets the page loaded again, at most `reloads` times within
//   `window`; past that the browser counts as lost: a renderer that dies on every
//   load (security software injecting into it, no memory left) would otherwise be
//   reloaded several times a second for ever, and no rebuild limit would ever apply;
// - a hanging renderer is given time, as a busy system (sign-in, a virus scan, waking
//   from sleep) makes a page hang for a while: only the `hangs`-th report in a row
//   replaces the control, which also ends the stuck renderer (a reload may run in it
//   again);
// - a control is rebuilt at most `rebuilds` times within `window`; one more means
//   the host gives up on the control and falls back, as a failed start does.
struct RecoveryLimits {
    int reloads = 3;
    int hangs = 3;
    int rebuilds = 3;
    std::chrono::steady_clock::duration window = std::chrono::minutes(5);
    std::chrono::steady_clock::duration hangQuiet = std::chrono::seconds(30);
};

class FailureRecovery {
public:
    using Clock = std::chrono::steady_clock;
    explicit FailureRecovery(RecoveryLimits limits = {});
    // The step for a failure of `kind` at `now`.
    RecoveryStep onFailure(wv2::ProcessFailedKind kind, Clock::time_point now);
    // Whether a rebuild may happen at `now`; a yes counts as one, and a fresh control
    // starts with no hang counted.
    bool allowRebuild(Clock::time_point now);
    // The hang reports in a row so far (for the log).
    int hangsInARow() const { return hangsInARow_; }

private:
    RecoveryLimits limits_;
    AttemptLimit reloads_;
    AttemptLimit rebuilds_;
    UnresponsiveCount hangs_;
    int hangsInARow_ = 0;
};

}  // namespace orlo::win
