// After a gap: the system woke from sleep, or the network under the connection changed.
// Connections the applications held went through tunnels that died with the old
// network (or during the sleep); the core itself may have been left wedged by the
// sleep. The manager checks the core and brings the connection back to life without
// the user having to reconnect, and without the state ever showing "未连接" while the
// connection goes on.
//
// The checks run on a background thread of the manager, never on the thread that heard
// the event, and never hold the lock across a request, a process start or a kill.

#include "manager/vpn_manager.h"
#include "util/log.h"

namespace orlo {

void VPNManager::SystemWoke() { noteGap(GapEvent::wake); }

void VPNManager::NetworkChanged() { noteGap(GapEvent::networkChange); }

void VPNManager::noteGap(GapEvent event) {
    {
        std::lock_guard lock(mu);
        if (shuttingDown_) return;
        // One check at a time; whatever comes while it runs makes one more check after it.
        if (gapCheckRunning_) {
            gapPending_ = event;
            return;
        }
        gapCheckRunning_ = true;
    }
    if (!spawnBackground([this, event] { gapChecks(event); })) {
        std::lock_guard lock(mu);
        gapCheckRunning_ = false;
    }
}

void VPNManager::gapChecks(GapEvent event) {
    for (;;) {
        checkAfterGap(event);
        std::lock_guard lock(mu);
        if (!gapPending_ || shuttingDown_) {
            gapCheckRunning_ = false;
            gapPending_.reset();
            return;
        }
        event = *gapPending_;
        gapPending_.reset();
    }
}

void VPNManager::checkAfterGap(GapEvent event) {
    const char* name = event == GapEvent::wake ? "wake" : "network change";
    std::shared_ptr<ChildProcess> core;
    std::uint64_t attempt = 0;
    bool isOn = false;
    {
        std::lock_guard lock(mu);
        isOn = isConnected;
        attempt = coreGeneration;
        core = coreCmd;
    }
    if (!isOn) {
        // Nothing to bring back (a connect under way reaches the new network by itself);
        // the quota may have moved on meanwhile.
        log::info("after the ", name, ": not connected, quota refresh only");
        RefreshQuota();
        return;
    }
    switch (checkCore(core, attempt)) {
        case CoreHealth::answers:
            log::info("after the ", name, ": the core answers");
            refreshAfterGap(attempt);
            return;
        case CoreHealth::wedged:
            log::warn("after the ", name, ": the core does not answer; restarting it");
            restartWedgedCore(attempt);
            return;
        case CoreHealth::gone:
            // A core that died during the sleep: its watcher ends the connection and says so.
            log::info("after the ", name, ": the core has ended; its watcher reports it");
            return;
        case CoreHealth::abandoned:
            return;  // disconnected meanwhile
    }
}

VPNManager::CoreHealth VPNManager::checkCore(const std::shared_ptr<ChildProcess>& core, std::uint64_t attempt) {
    using std::chrono::steady_clock;
    if (!core || core->waitFor(std::chrono::milliseconds::zero())) return CoreHealth::gone;
    const auto slot = options_.healthCheckTimeout;
    for (int i = 0; i < options_.healthCheckTries; ++i) {
        const auto started = steady_clock::now();
        if (controllerAnswers(slot)) return CoreHealth::answers;
        if (core->waitFor(std::chrono::milliseconds::zero())) return CoreHealth::gone;
        if (i + 1 == options_.healthCheckTries) break;
        // A refusal comes at once: the next try waits for the rest of its slot, so the
        // tries span the same time however the first one failed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + slot - steady_clock::now());
        if (!pauseFor(std::max(left, std::chrono::milliseconds::zero()), [&] { return coreGeneration != attempt; }))
            return CoreHealth::abandoned;
    }
    return attemptCurrent(attempt) ? CoreHealth::wedged : CoreHealth::abandoned;
}

void VPNManager::refreshAfterGap(std::uint64_t attempt) {
    if (const std::string err = closeCoreConnections(); err.empty()) log::info("core's connections closed");
    else log::warn("closing the core's connections failed: ", err);
    {
        StateWrite lock(*this);
        if (coreGeneration != attempt || !isConnected) return;
        // The rates and the latency measured before the gap say nothing about now.
        upSpeed = 0;
        downSpeed = 0;
        latencyMs.reset();
    }
    // A stream that hangs on a connection the sleep cut would never read again.
    startTrafficStream(attempt);
    spawnBackground([this] { TestLatency(); });
    spawnBackground([this] { RefreshQuota(); });
}

void VPNManager::restartWedgedCore(std::uint64_t attempt) {
    {
        // The core's turn (see coreProcessMu_), so a Connect that follows a Disconnect
        // meanwhile starts its core only once the wedged one is gone, and a Disconnect
        // returns only then. Nothing is ended unless the attempt is still current: the
        // wedged core is this attempt's, ended through its own handle, never by name.
        std::lock_guard turn(coreProcessMu_);
        std::shared_ptr<ChildProcess> wedged;
        {
            std::lock_guard lock(mu);
            if (coreGeneration != attempt || !isConnected || shuttingDown_) return;
            // Taken away first, so its watcher sees an end on purpose when it goes.
            wedged = std::move(coreCmd);
            coreCmd.reset();
            stopTrafficLocked();
        }
        if (wedged) {
            wedged->terminate();
            wedged->wait();
            log::info("the wedged core, pid ", wedged->id(), ", ended");
        }
    }

    // The same document: "config.yaml" as the last connect or reload wrote it. Started
    // only while the attempt is still current, and with no kill by image name: a core
    // that runs now is another attempt's.
    std::string error;
    bool abandoned = false;
    if (!startCoreFor(attempt, CoreStart::replacement, error, abandoned)) {
        if (abandoned) return;
        log::error("restarting the core failed: ", error);
        return endConnection(kErrCoreUnresponsive, attempt);
    }
    if (const std::string err = waitForController(attempt); !err.empty()) {
        if (!attemptCurrent(attempt)) return;
        log::error("the restarted core did not answer");
        return endConnection(kErrCoreUnresponsive, attempt);
    }
    // The mode the user chose since the document was written reached the core by a
    // PATCH only; the new core gets it again, and the GLOBAL selection with it. It is
    // read now that the new core answers: a mode switched during the restart went to
    // no core (or to the wedged one). A choice made while this runs, whose own PATCH
    // may have reached the core before ours, is given once more: the core ends up
    // running the last one.
    std::optional<std::uint64_t> given;
    for (;;) {
        std::string mode;
        {
            std::lock_guard lock(mu);
            if (coreGeneration != attempt || !isConnected) return;
            if (given == modeChoice) break;
            given = modeChoice;
            mode = config.Mode;
        }
        if (coreRefusesMode(mode)) log::warn("the restarted core refused the mode ", mode);
        if (mode == "global" && !selectGlobalProxy().empty()) {
            if (!attemptCurrent(attempt)) return;
            log::error("the restarted core did not take the global selection");
            return endConnection(kErrGlobalMode, attempt);
        }
    }
    {
        StateWrite lock(*this);
        if (coreGeneration != attempt || !isConnected) return;
        upSpeed = 0;
        downSpeed = 0;
        latencyMs.reset();
    }
    log::info("core restarted; the connection goes on");
    startTrafficStream(attempt);
    spawnBackground([this] { TestLatency(); });
    spawnBackground([this] { RefreshQuota(); });
}

void VPNManager::endConnection(const std::string& message, std::uint64_t attempt) {
    std::uint64_t ended = 0;
    {
        std::lock_guard lock(mu);
        if (coreGeneration != attempt) return;
        ended = ++coreGeneration;  // ends the attempt: its core's watcher stays quiet
        stopTrafficLocked();
    }
    stopProxyWatch();  // before the switch-off, which it would take for another program's
    stopCore();
    // A Connect or Disconnect that came in meanwhile has the last word, proxy included.
    if (!switchSystemProxy(false, ended)) return;
    {
        StateWrite lock(*this);
        if (coreGeneration != ended) return;
        markIdleLocked();
        errorMsg = message;
    }
    log::warn("connection ended: ", message);
}

}  // namespace orlo
