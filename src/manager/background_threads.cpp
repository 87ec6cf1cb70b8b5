// The manager's background threads: started detached (nobody waits for a connect
// worker or a latency test), but counted, so tearing the manager down waits until
// the last of them has stopped touching it. In the program the manager lives until
// the process ends; the count matters to tests, which build and drop many managers.

#include <system_error>

#include "manager/vpn_manager.h"
#include "util/detached_thread.h"

namespace orlo {

bool VPNManager::spawnBackground(std::function<void()> work) {
    {
        std::lock_guard lock(mu);
        if (shuttingDown_) return false;
        ++liveThreads_;
    }
    try {
        startDetached([this, work = std::move(work)]() mutable {
            // No exception may leave a thread entry: the work's outcome is in the state.
            try {
                work();
            } catch (...) {
            }
            work = nullptr;  // whatever the work captured goes before the count drops
            std::lock_guard lock(mu);
            --liveThreads_;
            wake_.notify_all();
        });
    } catch (const std::system_error&) {
        std::lock_guard lock(mu);
        --liveThreads_;
        wake_.notify_all();
        return false;
    }
    return true;
}

bool VPNManager::pauseFor(std::chrono::milliseconds duration, const std::function<bool()>& stop) {
    std::unique_lock lock(mu);
    const bool stopped =
        wake_.wait_for(lock, duration, [&] { return shuttingDown_.load() || (stop && stop()); });
    return !stopped;
}

void VPNManager::stopBackgroundWork() {
    std::shared_ptr<ChildProcess> core;
    std::unique_ptr<SystemProxyWatch> watch;
    {
        std::lock_guard lock(mu);
        shuttingDown_ = true;
        ++coreGeneration;  // a connect worker under way ends without touching the state
        stopTrafficLocked();
        core = std::move(coreCmd);
        coreCmd.reset();
        watch = std::move(proxyWatch_);
        wake_.notify_all();
    }
    watch.reset();  // waits for a callback in progress, which takes the lock
    // The core's watcher waits for the core to end, so the core must go with us.
    if (core) {
        core->terminate();
        core->wait();
    }
    std::unique_lock lock(mu);
    wake_.wait(lock, [&] { return liveThreads_ == 0; });
}

}  // namespace orlo
