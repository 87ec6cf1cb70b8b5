#include "platform/system_events.h"

#include "models/mihomo_yaml.h"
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

bool isCoreTunAdapter(std::string_view adapter) {
    const std::string_view ours = kTunDeviceName;
    if (adapter.size() != ours.size()) return false;
    for (std::size_t i = 0; i < adapter.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(adapter[i]) != lower(ours[i])) return false;
    }
    return true;
}

SystemEvents::SystemEvents(std::function<void()> woke, std::function<void()> networkChanged,
                           SystemEventsOptions options)
    : woke_(std::move(woke)),
      networkChanged_(std::move(networkChanged)),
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

void SystemEvents::networkChanged(std::string_view adapter) {
    if (isCoreTunAdapter(adapter)) return;  // the core's own adapter coming or going
    {
        std::lock_guard lock(mu_);
        quiet_.heard(std::chrono::steady_clock::now());
    }
    cv_.notify_all();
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
            log::info("network changed (", changes, " change(s) heard, then quiet)");
            lock.unlock();
            call(networkChanged_, "handling the network change");
            lock.lock();
        }
    }
}

}  // namespace orlo
