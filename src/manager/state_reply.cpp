// The state reply the page polls, encoded once per change of the state, and the
// signal that tells the tray of a change of the connection's status.

#include <cstdio>
#include <cstdlib>

#include "manager/vpn_manager.h"

namespace orlo {

void VPNManager::StateWrite::release() {
    ++m_.stateVersion_;
    std::function<void()> listener;
    if (m_.statusListener_) {
        ConnectionStatus now{m_.isConnected, m_.isBusy, m_.errorMsg, m_.proxyTakenOver};
        if (now != m_.toldStatus_) {
            m_.toldStatus_ = std::move(now);
            listener = m_.statusListener_;
        }
    }
    lock_.unlock();
    // Told after the change and outside the lock: a listener that reads the status
    // at once (or later) reads this change or a newer one.
    if (listener) listener();
}

void VPNManager::setStatusListener(std::function<void()> listener) {
    std::lock_guard lock(mu);
    toldStatus_ = ConnectionStatus{isConnected, isBusy, errorMsg, proxyTakenOver};
    statusListener_ = std::move(listener);
}

std::shared_ptr<const std::string> VPNManager::StateReply() {
    std::unique_lock lock(mu);
    const bool elevated = platform_.isElevated();
    const bool launchAtLogin = platform_.getLaunchAtLogin();
    const EncodedState& last = encodedState_;
    if (last.body && last.version == stateVersion_ && last.elevated == elevated &&
        last.launchAtLogin == launchAtLogin) {
        std::shared_ptr<const std::string> body = last.body;
#ifndef NDEBUG
        // Debug builds (every native test) check that no write of a snapshot field
        // went past StateWrite: the bytes served must be what a fresh encoding gives.
        const ManagerState now = snapshotLocked(elevated, launchAtLogin);
        lock.unlock();
        if (EncodeManagerState(now) != *body) {
            std::fputs("StateReply: the state changed without its version moving on\n", stderr);
            std::abort();
        }
#endif
        return body;
    }
    const std::uint64_t version = stateVersion_;
    const ManagerState snapshot = snapshotLocked(elevated, launchAtLogin);
    lock.unlock();
    // Encoded outside the lock; kept only if nothing changed meanwhile.
    auto body = std::make_shared<const std::string>(EncodeManagerState(snapshot));
    lock.lock();
    if (stateVersion_ == version) encodedState_ = EncodedState{version, elevated, launchAtLogin, body};
    return body;
}

}  // namespace orlo
