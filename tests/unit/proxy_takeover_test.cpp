// The system proxy taken over while connected: the watch on the recording platform
// (which tells every change of its setting to the watches, each on a thread of its
// own, as the registry does on Windows), the state's field, and taking it back.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manager/vpn_manager.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::ManagerFixture;
using testing::waitUntil;

using Calls = std::vector<std::string>;

// An upper limit on the waits, not a delay: the watch reports on a thread of its own, so the tests
// wait for a condition instead of checking straight after a change.
constexpr auto kBound = 20s;

ProxySetting companyProxy() {
    return ProxySetting{regDword(1), regText("proxy.corp.example:8080"), regText("*.corp.example;<local>")};
}
// Must equal, value for value, what the program writes when it switches the proxy on: the reclaim
// test compares the platform's whole setting with it.
ProxySetting ourProxy() { return ProxySetting{regDword(1), regText("127.0.0.1:17890"), regText(kProxyBypassList)}; }
// Works on its own copy of the setting and replaces one value in it, so a case can differ from the
// program's proxy in exactly that value; an empty `v` stands for a value that is absent.
ProxySetting with(ProxySetting s, std::optional<StoredValue> ProxySetting::*member, std::optional<StoredValue> v) {
    s.*member = std::move(v);
    return s;
}

class ProxyTakeover : public ManagerFixture {
protected:
    ProxyTakeover() { platform.setSystemProxy(companyProxy()); }
    // `controller` belongs to this class and is destroyed before the base fixture's members, so
    // the manager using it has to go first.
    ~ProxyTakeover() override { manager.reset(); }

    VPNManager& connected(bool tun = false) {
        placeCoreFile();
        if (tun) {
            platform.elevated = true;
            writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1","tunEnabled":true})");
        }
        VPNManager& m = makeManagerFor(controller);
        const auto probes = [&] { return controller.linesFor("/proxies/CloudCone-LA-CF/delay").size(); };
        // Counted before the connect because the controller outlives a manager: in a test that
        // connects twice, the first connect's probes are still in its list, and waiting for "more
        // than none" would end at once.
        const std::size_t before = probes();
        EXPECT_TRUE(connectAndWait(m));
        // The connect worker starts the latency test last: by then a watch it would
        // start has been started.
        EXPECT_TRUE(waitUntil([&] { return probes() > before; }, kBound));
        return m;
    }
    bool takenOver(VPNManager& m) { return m.Snapshot().ProxyTakenOver; }

    FakeController controller;
};

TEST_F(ProxyTakeover, ASettingThatIsNoLongerTheProgramsIsShownAndLeftAlone) {
    struct Case {
        const char* name;
        ProxySetting setting;
        bool takenOver;
    };
    const Case cases[] = {
        {"another program's proxy", ProxySetting{regDword(1), regText("10.8.0.1:3128"), regText("<local>")}, true},
        {"switched off", with(ourProxy(), &ProxySetting::enable, regDword(0)), true},
        {"values deleted", ProxySetting{}, true},
        {"per-protocol form", with(ourProxy(), &ProxySetting::server, regText("http=127.0.0.1:17890")), true},
        {"the bypass list edited", with(ourProxy(), &ProxySetting::bypass, regText("*.mine;<local>")), false},
        {"ProxyEnable as a QWORD", with(ourProxy(), &ProxySetting::enable, regQword(1)), false},
    };
    VPNManager& m = connected();
    EXPECT_EQ(platform.proxyWatchesRunning(), 1);
    EXPECT_FALSE(takenOver(m));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform.clearCalls();
        // The last two cases expect false, which is also the value before the change. Waiting on
        // the flag would prove nothing there, so the test waits on the count of changes told.
        const int told = platform.proxyChangesTold();
        platform.setSystemProxy(c.setting);
        ASSERT_TRUE(waitUntil([&] { return platform.proxyChangesTold() > told; }, kBound));
        EXPECT_EQ(takenOver(m), c.takenOver);
        EXPECT_EQ(platform.calls(), Calls{}) << "the program fought the setting";
        EXPECT_EQ(platform.systemProxy(), c.setting);
        EXPECT_TRUE(m.Snapshot().IsConnected);
        // The program's proxy back (by whoever): the line goes.
        platform.setSystemProxy(ourProxy());
        EXPECT_TRUE(waitUntil([&] { return !takenOver(m); }, kBound));
    }
}

TEST_F(ProxyTakeover, TheStatusListenerAndTheStateReplyTellIt) {
    VPNManager& m = connected();
    std::atomic<int> told{0};
    // Set after the connect, so the connect's own status changes are not counted and the one
    // takeover gives exactly 1. The counter is atomic because the call comes from another thread.
    m.setStatusListener([&] { ++told; });
    platform.setSystemProxy(ProxySetting{regDword(1), regText("10.8.0.1:3128"), regText("<local>")});
    ASSERT_TRUE(waitUntil([&] { return m.connectionStatus().proxyTakenOver; }, kBound));
    EXPECT_EQ(told, 1);
    EXPECT_NE(m.StateReply()->find(R"("proxyTakenOver":true)"), std::string::npos) << *m.StateReply();
}

TEST_F(ProxyTakeover, ReclaimSwitchesTheProxyOnAgainAndTheTakersSettingComesBackAtDisconnect) {
    VPNManager& m = connected();
    const ProxySetting theirs{regDword(1), regText("10.8.0.1:3128"), regText("<local>")};
    platform.setSystemProxy(theirs);
    ASSERT_TRUE(waitUntil([&] { return takenOver(m); }, kBound));
    // Drops the connect's own applySystemProxy, leaving the reclaim's as the single call expected
    // below.
    platform.clearCalls();

    m.ReclaimSystemProxy();
    EXPECT_EQ(platform.calls(), Calls{"applySystemProxy true 17890"});
    EXPECT_EQ(platform.systemProxy(), ourProxy());
    EXPECT_FALSE(takenOver(m)) << "the line stays after the proxy was taken back";
    EXPECT_EQ(platform.safetyNetsRemembered(), theirs) << "the replaced setting was not remembered as the user's";
    // A second press, with nothing taken over, changes nothing.
    m.ReclaimSystemProxy();
    // The calls were not cleared in between, so a second switch-on would show here as a second
    // entry.
    EXPECT_EQ(platform.calls(), Calls{"applySystemProxy true 17890"});

    m.Disconnect();
    EXPECT_EQ(platform.systemProxy(), theirs);
}

// The copy started after an upgrade whose copy before had the proxy taken over: it
// connects, leaves the other program's setting as it is, and says so; the button
// takes the proxy back as it would have before the upgrade.
TEST_F(ProxyTakeover, AConnectAfterAnUpgradeLeavesAProxyAnotherProgramHeldAndShowsTheLine) {
    const ProxySetting theirs{regDword(1), regText("10.8.0.1:3128"), regText("<local>")};
    platform.setSystemProxy(theirs);
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    // Called directly, since `connected()` makes an ordinary connect, which would replace the
    // other program's setting.
    m.ConnectLeavingSystemProxy(nullptr);
    ASSERT_TRUE(waitIdle(m));
    ASSERT_TRUE(m.Snapshot().IsConnected) << m.Snapshot().ErrorMessage;
    EXPECT_TRUE(waitUntil([&] { return takenOver(m); }, kBound)) << "the line does not show";
    EXPECT_EQ(platform.systemProxy(), theirs) << "the other program's setting was taken";
    EXPECT_TRUE(platform.callsStartingWith("applySystemProxy true").empty());
    EXPECT_FALSE(platform.safetyNetsArmed()) << "nets armed for a proxy that is not ours";

    platform.clearCalls();
    m.ReclaimSystemProxy();
    EXPECT_EQ(platform.calls(), Calls{"applySystemProxy true 17890"});
    EXPECT_FALSE(takenOver(m));
    EXPECT_EQ(platform.safetyNetsRemembered(), theirs);
    m.Disconnect();
    EXPECT_EQ(platform.systemProxy(), theirs);

    // An ordinary connect afterwards switches the proxy on again.
    platform.clearCalls();
    // Leaving the proxy alone holds for that one connect only and is not remembered by the
    // manager.
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy true"), Calls{"applySystemProxy true 17890"});
    EXPECT_FALSE(takenOver(m));
}

TEST_F(ProxyTakeover, TheWatchRunsOnlyWhileConnectedInSystemProxyMode) {
    VPNManager& tun = connected(/*tun=*/true);
    EXPECT_EQ(platform.proxyWatchesStarted(), 0) << "TUN mode does not touch the system proxy";
    platform.setSystemProxy(ProxySetting{regDword(1), regText("10.8.0.1:3128"), regText("<local>")});
    EXPECT_FALSE(takenOver(tun));
    tun.Disconnect();
    manager.reset();

    platform.setSystemProxy(companyProxy());
    writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1"})");
    platform.elevated = false;
    VPNManager& m = connected();
    EXPECT_EQ(platform.proxyWatchesRunning(), 1);
    m.Disconnect();
    // Checked without waiting: Disconnect has to have ended the watch by the time it returns.
    EXPECT_EQ(platform.proxyWatchesRunning(), 0);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    EXPECT_FALSE(takenOver(m)) << "the program's own hand-back was taken for another program's";
    m.ReclaimSystemProxy();
    EXPECT_EQ(platform.systemProxy(), companyProxy()) << "a reclaim while not connected";
}

TEST_F(ProxyTakeover, ACoreThatDiesEndsTheWatchAndTheLine) {
    VPNManager& m = connected();
    platform.setSystemProxy(ProxySetting{regDword(1), regText("10.8.0.1:3128"), regText("<local>")});
    ASSERT_TRUE(waitUntil([&] { return takenOver(m); }, kBound));
    book.lastFake()->exitByItself();
    ASSERT_TRUE(waitUntil([&] { return !m.Snapshot().IsConnected; }, kBound));
    // Also without waiting: once the state says not connected, the watch must already be gone and
    // the line cleared, though the other program's setting is still in place.
    EXPECT_EQ(platform.proxyWatchesRunning(), 0);
    EXPECT_FALSE(takenOver(m));
}

}  // namespace
}  // namespace orlo
