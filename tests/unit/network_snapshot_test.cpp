// What of the network matters to the connections the core holds: the rules that turn
// the system's reading into a snapshot, and the core's TUN adapter known by its id
// once it was seen by name.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/network_snapshot.h"

namespace orlo {
namespace {

using Route = NetworkSnapshot::Route;
using Address = NetworkSnapshot::Address;

constexpr AdapterId kLoopback = 1, kWifi = 71, kEthernet = 6, kWsl = 53, kTun = 99;

// A laptop on Wi-Fi, as Windows lists it, with everything the rules must leave out.
NetworkReading laptop() {
    NetworkReading r;
    r.adapters = {{kLoopback, "Loopback Pseudo-Interface 1", true, true},
                  {kWifi, "Wi-Fi", true, false},
                  {kEthernet, "Ethernet", false, false},  // the cable out
                  {kWsl, "vEthernet (WSL)", true, false},
                  {kTun, "OrloVPN", true, false}};
    r.addresses = {{kLoopback, "127.0.0.1", true, false},
                   {kWifi, "192.168.1.20", true, false},
                   {kWifi, "fe80::1c2a:5d0f:77e1:9b4", true, false},
                   {kWifi, "2001:db8:1::20", true, false},
                   {kWifi, "2001:db8:1::a1b2", true, true},     // today's temporary address
                   {kWifi, "2001:db8:1::9e3", false, true},     // yesterday's, deprecated
                   {kWifi, "2001:db8:1::77", false, false},     // still in its duplicate check
                   {kEthernet, "169.254.10.1", false, false},
                   {kWsl, "172.20.0.1", true, false},
                   {kTun, "198.18.0.1", true, false}};
    r.defaultRoutes = {{kWifi, false, "192.168.1.1"},
                       {kWifi, true, "fe80::1"},
                       {kWifi, false, "192.168.1.1"},  // listed twice (the active and the persistent store)
                       {kEthernet, false, "10.0.0.1"},  // a static route of an adapter that is down
                       {kTun, false, "0.0.0.0"},
                       {kLoopback, true, "::"}};
    return r;
}

TEST(NetworkSnapshot, OnlyTheWaysOutAndTheAddressesConnectionsLeaveFromCount) {
    CoreTunAdapters tun;
    const NetworkSnapshot s = snapshotOf(laptop(), tun);
    EXPECT_EQ(s.defaultRoutes, (std::vector<Route>{{false, kWifi, "192.168.1.1"}, {true, kWifi, "fe80::1"}}));
    EXPECT_EQ(s.addresses, (std::vector<Address>{{kWifi, "192.168.1.20"},
                                                 {kWifi, "2001:db8:1::20"},
                                                 {kWifi, "fe80::1c2a:5d0f:77e1:9b4"}}));

    // The order the system lists things in means nothing.
    NetworkReading shuffled = laptop();
    std::reverse(shuffled.adapters.begin(), shuffled.adapters.end());
    std::reverse(shuffled.addresses.begin(), shuffled.addresses.end());
    std::reverse(shuffled.defaultRoutes.begin(), shuffled.defaultRoutes.end());
    EXPECT_EQ(snapshotOf(shuffled, tun), s);
    EXPECT_EQ(differenceOf(s, snapshotOf(shuffled, tun)), "");
}

TEST(NetworkSnapshot, TheDifferenceSaysWhichPartMovedAndNeverAnAddress) {
    CoreTunAdapters tun;
    const NetworkSnapshot before = snapshotOf(laptop(), tun);
    NetworkReading gateway = laptop();
    gateway.defaultRoutes[0].gateway = "192.168.1.254";
    NetworkReading lease = laptop();
    lease.addresses[1].address = "192.168.1.21";
    NetworkReading both = gateway;
    both.addresses[1].address = "192.168.1.21";
    EXPECT_EQ(differenceOf(before, snapshotOf(gateway, tun)), "the default routes");
    EXPECT_EQ(differenceOf(before, snapshotOf(lease, tun)), "the addresses");
    EXPECT_EQ(differenceOf(before, snapshotOf(both, tun)), "the default routes and the addresses");
}

TEST(CoreTunAdapters, TheAdapterSeenByTheCoresNameStaysTheCoresByIdOnceItHasNoName) {
    EXPECT_TRUE(isCoreTunName("OrloVPN"));
    EXPECT_TRUE(isCoreTunName("orlovpn"));
    for (const char* name : {"", "Ethernet", "Meta", "OrloVPN 2", "OrloVP", "Orlo VPN"})
        EXPECT_FALSE(isCoreTunName(name)) << name;

    CoreTunAdapters tun;
    EXPECT_FALSE(tun.isCoreTun(kTun, "")) << "an unnamed adapter never seen as the core's";
    EXPECT_TRUE(tun.isCoreTun(kTun, "OrloVPN")) << "its appearance";
    EXPECT_TRUE(tun.isCoreTun(kTun, "")) << "its removal, when the system can no longer name it";
    EXPECT_FALSE(tun.isCoreTun(kWifi, ""));
    EXPECT_FALSE(tun.isCoreTun(0, "")) << "an adapter the system did not name by id";

    // A reading notes it too; one that lists its id under another name (the system gave
    // the id to a new adapter after the core's went away) forgets it.
    CoreTunAdapters fromReading;
    fromReading.learn(laptop());
    EXPECT_TRUE(fromReading.known(kTun));
    NetworkReading reused;
    reused.adapters = {{kTun, "Ethernet 3", true, false}};
    fromReading.learn(reused);
    EXPECT_FALSE(fromReading.known(kTun));
    EXPECT_FALSE(fromReading.isCoreTun(kTun, ""));
}

}  // namespace
}  // namespace orlo
