#include "platform/system_events.h"

#include "util/log.h"
#include "util/stack_guarantee.h"

namespace orlo {

bool WakeFilter::resumed(SteadyTime now) {
    const bool newWake = sleptSinceWake_ || !lastWake_ || now - *lastWake_ > sameWake_;
    if (!newWake) return false;
    sleptSinceWake_ = false;
    lastWake_ = now;
    return true;
}

void QuietPeriod::heard(SteadyTime now) {
    due_ = now + quiet_;
    ++changes_;
}

bool QuietPeriod::takeIfDue(SteadyTime now, int& changes) {
    if (!due_ || now < *due_) return false;
    changes = changes_;
    due_.reset();
    changes_ = 0;
    return true;
}

SystemEvents::SystemEvents(std::function<void()> woke, std::function<void()> networkChanged,
                           SystemEventsOptions options)
    : woke_(std::move(woke)),
      networkChanged_(std::move(networkChanged)),
      readNetwork_(std::move(options.readNetwork)),
      quiet_(options.networkQuiet),
      wakes_(options.sameWake),
      worker_([this] {
          keepStackForCrashHandler();
          run();
      }) {}

SystemEvents::~SystemEvents() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void SystemEvents::suspending() {
    {
        std::lock_guard lock(mu_);
        power_.emplace_back(Power::suspend, std::chrono::steady_clock::now());
    }
    cv_.notify_all();
}

void SystemEvents::resumed() {
    {
        std::lock_guard lock(mu_);
        power_.emplace_back(Power::resume, std::chrono::steady_clock::now());
    }
    cv_.notify_all();
}

bool SystemEvents::networkChanged(AdapterId adapter, std::string_view name) {
    {
        std::lock_guard lock(mu_);
        // The core brings its own adapter up and down as it connects, restarts and
        // disconnects in TUN mode: none of that is a change of the user's network.
        if (tun_.isCoreTun(adapter, name)) return false;
        quiet_.heard(std::chrono::steady_clock::now());
    }
    cv_.notify_all();
    return true;
}

std::optional<NetworkSnapshot> SystemEvents::snapshotNow() {
    std::optional<NetworkReading> reading;
    try {
        reading = readNetwork_();  // system calls: never under the lock
    } catch (...) {
        return std::nullopt;
    }
    if (!reading) return std::nullopt;
    std::lock_guard lock(mu_);
    tun_.learn(*reading);
    return snapshotOf(*reading, tun_);
}

bool SystemEvents::networkMoved(int changes) {
    if (!readNetwork_) {
        log::info("network changed (", changes, " change(s) heard, then quiet)");
        return true;
    }
    std::optional<NetworkSnapshot> now = snapshotNow();
    // Without a reading to compare, a check is the safe side: it costs two requests to
    // the core, while a missed new network leaves applications on dead connections.
    const std::string moved = !now               ? "the network could not be read"
                              : !lastNetwork_    ? "nothing to compare with"
                                                 : differenceOf(*lastNetwork_, *now);
    lastNetwork_ = std::move(now);
    if (moved.empty()) {
        log::info(changes, " network change(s) heard, then quiet; the default routes and the addresses are as they were");
        return false;
    }
    log::info("network changed (", changes, " change(s) heard, then quiet): ", moved);
    return true;
}

void SystemEvents::run() {
    // No exception may leave a thread entry: a failed call is logged and forgotten.
    const auto call = [](const std::function<void()>& f, const char* what) {
        if (!f) return;
        try {
            f();
        } catch (...) {
            log::error(what, " failed");
        }
    };
    // What the network is at the start: the first burst is compared with it.
    if (readNetwork_) lastNetwork_ = snapshotNow();
    std::unique_lock lock(mu_);
    for (;;) {
        const auto due = quiet_.due();
        // A change heard meanwhile moves the due time: wait again until the new one.
        const auto ready = [&] { return stop_ || !power_.empty() || quiet_.due() != due; };
        if (due) cv_.wait_until(lock, *due, ready);
        else cv_.wait(lock, ready);
        if (stop_) return;

        while (!power_.empty()) {
            const auto [event, at] = power_.front();
            power_.pop_front();
            if (event == Power::suspend) {
                wakes_.suspending();
                log::info("system going to sleep");
                continue;
            }
            if (!wakes_.resumed(at)) {
                log::info("resume message for the same wake ignored");
                continue;
            }
            log::info("system woke");
            lock.unlock();
            call(woke_, "handling the wake");
            lock.lock();
            if (stop_) return;
        }
        int changes = 0;
        if (quiet_.takeIfDue(std::chrono::steady_clock::now(), changes)) {
            lock.unlock();
            if (networkMoved(changes)) call(networkChanged_, "handling the network change");
            lock.lock();
        }
    }
}

}  // namespace orlo
