// The network read from the IP Helper's tables: what the snapshot after a burst of
// notifications is made of. Wine lists Linux's interfaces, their addresses and IPv4
// routes (network_snapshot_windows.h says what it does not report); the rules
// themselves are tested through the seam (system_events_test.cpp).

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>

#include "platform/windows/network_snapshot_windows.h"
#include "platform/windows/system_events_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"

namespace orlo::win {
namespace {

TEST(NetworkReading, TheTablesAreReadWithEachAdapterByItsLuidAndAlias) {
    const std::optional<NetworkReading> reading = readNetwork();
    ASSERT_TRUE(reading) << "a table could not be read";
    ASSERT_FALSE(reading->adapters.empty());

    // Every adapter under the LUID the notifications name it by, and the alias they are
    // told by (what the core's TUN adapter is recognised by when it appears).
    for (const AdapterReading& a : reading->adapters) {
        NET_LUID luid{};
        luid.Value = a.id;
        EXPECT_EQ(adapterAlias(&luid), a.name) << a.id;
    }
    const auto listed = [&](AdapterId id) {
        return std::any_of(reading->adapters.begin(), reading->adapters.end(),
                           [&](const AdapterReading& a) { return a.id == id; });
    };
    for (const AddressReading& a : reading->addresses) EXPECT_TRUE(listed(a.adapter)) << a.address;
    for (const DefaultRouteReading& r : reading->defaultRoutes) {
        EXPECT_TRUE(listed(r.adapter)) << r.gateway;
        EXPECT_FALSE(r.gateway.empty());
    }

    // The loopback adapter (the one Wine always has, and Windows' pseudo-interface) is
    // up and a loopback one, its IPv4 address written as text, and it counts for
    // nothing in the snapshot.
    const auto loopback = std::find_if(reading->adapters.begin(), reading->adapters.end(),
                                       [](const AdapterReading& a) { return a.loopback; });
    ASSERT_NE(loopback, reading->adapters.end());
    EXPECT_TRUE(loopback->up);
    const bool has127 = std::any_of(reading->addresses.begin(), reading->addresses.end(), [&](const AddressReading& a) {
        return a.adapter == loopback->id && a.address == "127.0.0.1" && a.preferred && !a.temporary;
    });
    EXPECT_TRUE(has127);
    const NetworkSnapshot snapshot = snapshotOf(*reading, CoreTunAdapters{});
    for (const auto& a : snapshot.addresses) EXPECT_NE(a.adapter, loopback->id) << a.address;
    for (const auto& r : snapshot.defaultRoutes) EXPECT_NE(r.adapter, loopback->id) << r.gateway;
}

}  // namespace
}  // namespace orlo::win
