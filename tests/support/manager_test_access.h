#pragma once
// The tests' door to VPNManager's private operations (VPNManager befriends this
// class). One definition for every test file: add to it rather than defining the
// class again elsewhere.

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "manager/vpn_manager.h"

namespace orlo {

class ManagerTestAccess {
public:
    static void startTrafficStream(VPNManager& m) { m.startTrafficStream(); }
    static std::string ensureAssets(VPNManager& m) { return m.ensureAssets(); }
    // The quota loop as a counted background thread of the manager, so dropping the
    // manager waits for it.
    static bool runQuotaLoop(VPNManager& m) {
        return m.spawnBackground([&m] { m.quotaLoop(); });
    }
    // Waits until every background thread of the manager (connect worker, core
    // watcher, traffic stream, latency tests, quota refreshes) has ended, or `limit`
    // has passed; true when none is left. The manager signals each thread's end.
    static bool waitForBackgroundThreads(VPNManager& m, std::chrono::milliseconds limit) {
        std::unique_lock lock(m.mu);
        return m.wake_.wait_for(lock, limit, [&] { return m.liveThreads_ == 0; });
    }
    // Waits until no check after a wake or a network change runs (a restart of a
    // wedged core included), or `limit` has passed; true when none runs.
    static bool waitForGapChecks(VPNManager& m, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(m.mu);
                if (!m.gapCheckRunning_) return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    static bool hasCore(VPNManager& m) {
        std::lock_guard lock(m.mu);
        return m.coreCmd != nullptr;
    }
    static bool hasTrafficStream(VPNManager& m) {
        std::lock_guard lock(m.mu);
        return static_cast<bool>(m.trafficStop);
    }
    static void setMeasurements(VPNManager& m, std::optional<std::int64_t> latency, std::int64_t up,
                                std::int64_t down) {
        VPNManager::StateWrite lock(m);
        m.latencyMs = latency;
        m.upSpeed = up;
        m.downSpeed = down;
    }
    // Stops the control page's server; returns once every request, and every route
    // action run on the server's worker threads, has ended.
    static void stopLocalUI(VPNManager& m) { m.localUI_.reset(); }
    static void setErrorMessage(VPNManager& m, const std::string& text) {
        VPNManager::StateWrite lock(m);
        m.errorMsg = text;
    }
};

}  // namespace orlo
