#pragma once
// The day of a laptop, as the program hears it: the system going to sleep and waking,
// and the network changing under it. The operating system's layer only hears the raw
// messages (platform/windows/system_events_windows.h) and hands them to SystemEvents,
// which turns them into at most two calls -- "the system woke", "the network changed"
// -- made on a worker thread of its own, never on the thread that heard them (a window
// procedure, the system's notification thread). What the calls do is the manager's
// business (VPNManager::SystemWoke, VPNManager::NetworkChanged).
//
// The system announces far more network changes than a user would notice; a burst of
// them is "the network changed" only when, once it has died down, the ways out or the
// addresses connections leave from differ from the last reading
// (platform/network_snapshot.h).
//
// Portable, with no operating-system header, so the filtering is tested everywhere;
// only Windows feeds it. The Linux program listens to nothing of the kind (it is the
// development and test build of the same core).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/network_snapshot.h"

namespace orlo {

using SteadyTime = std::chrono::steady_clock::time_point;

// Windows sends two messages after a wake (PBT_APMRESUMEAUTOMATIC always,
// PBT_APMRESUMESUSPEND as well when a user is there), in either order, and either may
// be missing; sleep is announced by PBT_APMSUSPEND, which may be missing too (a
// critical suspend). The filter makes one wake of them: a resume counts when a sleep
// was announced since the last wake counted, or when no wake was counted within
// `sameWake` before it.
class WakeFilter {
public:
    explicit WakeFilter(std::chrono::milliseconds sameWake) : sameWake_(sameWake) {}
    void suspending() { sleptSinceWake_ = true; }
    // True when this resume message is a new wake.
    bool resumed(SteadyTime now);

private:
    std::chrono::milliseconds sameWake_;
    bool sleptSinceWake_ = false;
    std::optional<SteadyTime> lastWake_;
};

// A burst of changes is one change: the change is due once `quiet` has passed since
// the last one heard. Pure, so it is tested without a clock.
class QuietPeriod {
public:
    explicit QuietPeriod(std::chrono::milliseconds quiet) : quiet_(quiet) {}
    void heard(SteadyTime now);
    // When the pending change falls due; nothing when none is pending.
    std::optional<SteadyTime> due() const { return due_; }
    // True once, when a change is pending and due at `now`; `changes` is how many were
    // heard in its burst.
    bool takeIfDue(SteadyTime now, int& changes);

private:
    std::chrono::milliseconds quiet_;
    std::optional<SteadyTime> due_;
    int changes_ = 0;
};

struct SystemEventsOptions {
    std::chrono::milliseconds networkQuiet{2000};  // a burst of network changes is one
    std::chrono::milliseconds sameWake{30000};     // see WakeFilter
    // Reads the network when the worker starts and whenever a burst has died down
    // (platform/network_snapshot.h): the change is told only when what matters differs
    // from the last reading, or when the network cannot be read. Without one, every
    // burst is told.
    NetworkSource readNetwork;
};

class SystemEvents {
public:
    // `woke` and `networkChanged` run on the worker thread, one at a time; either may
    // be empty. They must not call back into this object.
    SystemEvents(std::function<void()> woke, std::function<void()> networkChanged, SystemEventsOptions options = {});
    // Ends the worker; a call in progress finishes first.
    ~SystemEvents();
    SystemEvents(const SystemEvents&) = delete;
    SystemEvents& operator=(const SystemEvents&) = delete;

    // Any thread. Each only records the event and wakes the worker (a short lock of this
    // object's own): safe inside a window procedure that must answer at once, and
    // inside the system's notification callbacks.
    void suspending();
    void resumed();
    // A change of an adapter's addresses or interface: `adapter` is its id (0 when the
    // system did not say), `name` its alias (empty when it could not be told: an
    // adapter already removed has none). A change of the core's own TUN adapter is not
    // heard at all (CoreTunAdapters): false then.
    bool networkChanged(AdapterId adapter, std::string_view name);

private:
    enum class Power { suspend, resume };
    void run();
    // Worker only, without the lock: whether the burst of `changes` moved what matters.
    bool networkMoved(int changes);
    // Worker only, without the lock: what matters of the network now; nothing when it
    // could not be read.
    std::optional<NetworkSnapshot> snapshotNow();

    std::function<void()> woke_;
    std::function<void()> networkChanged_;
    NetworkSource readNetwork_;

    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_:
    std::deque<std::pair<Power, SteadyTime>> power_;
    QuietPeriod quiet_;
    CoreTunAdapters tun_;
    bool stop_ = false;

    WakeFilter wakes_;  // worker only
    // Worker only: what mattered at the last reading; nothing before the first, or when
    // the last could not be read.
    std::optional<NetworkSnapshot> lastNetwork_;
    std::thread worker_;  // last: started once everything above exists
};

}  // namespace orlo
