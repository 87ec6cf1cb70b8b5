// The system proxy taken over while connected: another program (a company VPN client,
// another proxy tool) or the user points the setting elsewhere or switches it off. The
// program does not fight it, but it stops pretending: the state says so, the page shows
// a line with a button to take the proxy back, the tray's tooltip says it too. What the
// hand-back at disconnect does with it follows the rule of manager/system_proxy.h: a
// setting whose server is not the program's is theirs and is left alone; one whose
// server is still the program's (switched off, or only the bypass list edited) is the
// program's, and the user's remembered setting is put back whole in its place.
//
// The platform watches the setting (on Windows a thread waiting for the registry to
// report a change of the Internet Settings key) only while connected in system-proxy
// mode; each notification reads the setting afresh, so the program's own writes (a
// reclaim) are seen for what they are.

#include <utility>

#include "manager/vpn_manager.h"
#include "util/log.h"

namespace orlo {

void VPNManager::startProxyWatch(std::uint64_t attempt) {
    std::unique_ptr<SystemProxyWatch> watch =
        platform_.watchSystemProxy([this, attempt] { proxyChanged(attempt); });
    if (!watch) return;  // no setting to watch on this platform
    std::unique_ptr<SystemProxyWatch> unused;
    {
        std::lock_guard lock(mu);
        // Only for the connection it was started for: a Disconnect that came in between
        // has already looked for a watch to end.
        if (coreGeneration != attempt || !isConnected || shuttingDown_) unused = std::move(watch);
        else unused = std::exchange(proxyWatch_, std::move(watch));
    }
    unused.reset();  // outside the lock: it waits for its callback, which locks
    // A change made between the switch-on and the start of the watch.
    proxyChanged(attempt);
}

void VPNManager::stopProxyWatch() {
    std::unique_ptr<SystemProxyWatch> watch;
    {
        std::lock_guard lock(mu);
        watch = std::move(proxyWatch_);
    }
    watch.reset();
}

void VPNManager::proxyChanged(std::uint64_t attempt) {
    const std::optional<ProxySetting> setting = platform_.readSystemProxy();
    if (!setting) return;
    // The program's own: switched on and pointing at the core. Another bypass list is
    // still the program's proxy (the user may have edited the exceptions).
    const bool ours =
        storedNumber(setting->enable) == 1u && storedTextIs(setting->server, ownProxyServer(kMixedPort));
    {
        std::lock_guard lock(mu);
        if (coreGeneration != attempt || !isConnected || proxyTakenOver == !ours) return;
    }
    {
        StateWrite lock(*this);
        if (coreGeneration != attempt || !isConnected) return;
        proxyTakenOver = !ours;
    }
    if (ours) log::info("system proxy: the program's own again");
    else log::warn("system proxy: taken over by another program or the user; left as it is");
}

void VPNManager::ReclaimSystemProxy() {
    std::uint64_t attempt = 0;
    {
        std::lock_guard lock(mu);
        if (!isConnected || !proxyTakenOver) return;
        attempt = coreGeneration;
    }
    log::info("system proxy: taken back at the user's request");
    // A switch-on remembers the setting it replaces as the user's, under the rules every
    // switch-on follows, and the hand-back at disconnect puts it back.
    if (!switchSystemProxy(true, attempt)) return;
    proxyChanged(attempt);
}

}  // namespace orlo
