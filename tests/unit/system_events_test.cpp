// Hearing the day's events: the two resume messages made one wake, a burst of network
// changes made one change, the core's own TUN adapter left out, and a burst that moved
// nothing that matters (read through the seam once it died down) no change at all --
// the pure filters on a table of times, and the worker that applies them with its
// real clock.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/system_events.h"
#include "support/manager_fixture.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

const SteadyTime t0{};

TEST(WakeFilter, TheResumeMessagesOfOneSleepAreOneWakeInEitherOrderOrAlone) {
    // 'S' PBT_APMSUSPEND; 'R' a resume message (either kind) at the time given.
    struct Step {
        char event;
        std::chrono::seconds at;
        bool wake;  // for 'R': counted as a new wake
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"both resumes", {{'S', 0s, false}, {'R', 60s, true}, {'R', 61s, false}}},
        {"only the automatic resume", {{'S', 0s, false}, {'R', 60s, true}}},
        {"no suspend heard, then both resumes", {{'R', 60s, true}, {'R', 60s, false}}},
        {"two sleeps", {{'S', 0s, false}, {'R', 60s, true}, {'R', 61s, false}, {'S', 70s, false}, {'R', 75s, true}}},
        {"a second sleep whose suspend was missed", {{'R', 60s, true}, {'R', 61s, false}, {'R', 3600s, true}}},
        {"a late second message of the same wake", {{'S', 0s, false}, {'R', 60s, true}, {'R', 89s, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WakeFilter filter(30s);
        for (const Step& step : c.steps) {
            if (step.event == 'S') filter.suspending();
            else EXPECT_EQ(filter.resumed(t0 + step.at), step.wake) << "at " << step.at.count() << " s";
        }
    }
}

TEST(QuietPeriod, ABurstIsOneChangeDueOnceTheQuietHasLasted) {
    QuietPeriod quiet(2000ms);
    int changes = 0;
    EXPECT_FALSE(quiet.due());
    EXPECT_FALSE(quiet.takeIfDue(t0 + 10s, changes)) << "nothing heard";
    // Ten changes 150 ms apart: due 2 s after the last, not after the first.
    for (int i = 0; i < 10; ++i) quiet.heard(t0 + i * 150ms);
    EXPECT_EQ(quiet.due(), t0 + 9 * 150ms + 2000ms);
    EXPECT_FALSE(quiet.takeIfDue(t0 + 2000ms, changes));
    EXPECT_FALSE(quiet.takeIfDue(t0 + 9 * 150ms + 1999ms, changes));
    EXPECT_TRUE(quiet.takeIfDue(t0 + 9 * 150ms + 2000ms, changes));
    EXPECT_EQ(changes, 10);
    EXPECT_FALSE(quiet.takeIfDue(t0 + 60s, changes)) << "taken once";
    EXPECT_FALSE(quiet.due());
    // A change long after is a burst of its own.
    quiet.heard(t0 + 60s);
    EXPECT_TRUE(quiet.takeIfDue(t0 + 62s, changes));
    EXPECT_EQ(changes, 1);
}

// The worker with its real clock. The bursts are made in a tight loop, far quicker
// than the quiet period.
class EventsWorker : public ::testing::Test {
protected:
    static constexpr auto kQuiet = 1000ms;
    std::atomic<int> wakes{0};
    std::atomic<int> changes{0};
    SystemEvents events{[this] { ++wakes; }, [this] { ++changes; }, SystemEventsOptions{kQuiet, 30000ms, {}}};
};

TEST_F(EventsWorker, ABurstOfTenNetworkChangesIsOneChangeAndTheTunAdaptersAreNone) {
    // No network source here: every burst is told.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(events.networkChanged(99, "OrloVPN")) << "the core's own adapter";
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(events.networkChanged(i % 2 ? 71 : 0, i % 2 ? "Wi-Fi" : ""));
    ASSERT_TRUE(waitUntil([&] { return changes >= 1; }, 20s));
    std::this_thread::sleep_for(kQuiet + 500ms);
    EXPECT_EQ(changes, 1);

    for (int i = 0; i < 10; ++i) events.networkChanged(99, i % 2 ? "orlovpn" : "");
    std::this_thread::sleep_for(kQuiet + 500ms);
    EXPECT_EQ(changes, 1) << "the core's TUN adapter coming and going is no change of the network";
    EXPECT_EQ(wakes, 0);
}

TEST_F(EventsWorker, ASuspendAndBothResumesAreOneWakeAndTheNextSleepAnother) {
    events.suspending();
    events.resumed();
    events.resumed();
    ASSERT_TRUE(waitUntil([&] { return wakes >= 1; }, 20s));
    events.suspending();
    events.resumed();
    ASSERT_TRUE(waitUntil([&] { return wakes >= 2; }, 20s));
    events.resumed();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace orlo

namespace orlo {
namespace {

// --- Through the seam: the network read once a burst has died down ---

constexpr AdapterId kWifi = 71, kEthernet = 6, kWsl = 53, kTun = 99;

// A laptop on Wi-Fi, its Ethernet cable out, as Windows lists it.
NetworkReading onWifi() {
    NetworkReading r;
    r.adapters = {{1, "Loopback Pseudo-Interface 1", true, true},
                  {kWifi, "Wi-Fi", true, false},
                  {kEthernet, "Ethernet", false, false}};
    r.addresses = {{1, "127.0.0.1", true, false},
                   {kWifi, "192.168.1.20", true, false},
                   {kWifi, "fe80::1c2a:5d0f:77e1:9b4", true, false},
                   {kWifi, "2001:db8:1::20", true, false},
                   {kWifi, "2001:db8:1::a1b2", true, true}};
    r.defaultRoutes = {{kWifi, false, "192.168.1.1"}, {kWifi, true, "fe80::1"}};
    return r;
}

NetworkReading withWsl(NetworkReading r) {
    r.adapters.push_back({kWsl, "vEthernet (WSL)", true, false});
    r.addresses.push_back({kWsl, "172.20.0.1", true, false});
    r.addresses.push_back({kWsl, "fe80::5", true, false});
    return r;
}

// Connected in TUN mode: the core's adapter, its address and its default route.
NetworkReading withTun(NetworkReading r) {
    r.adapters.push_back({kTun, "OrloVPN", true, false});
    r.addresses.push_back({kTun, "198.18.0.1", true, false});
    r.defaultRoutes.push_back({kTun, false, "0.0.0.0"});
    return r;
}

NetworkReading temporaryRotated() {
    NetworkReading r = onWifi();
    r.addresses.back().preferred = false;  // yesterday's temporary address, deprecated
    r.addresses.push_back({kWifi, "2001:db8:1::c3d4", false, true});  // today's, in its duplicate check
    r.addresses.push_back({kWifi, "2001:db8:1::c3d5", true, true});
    return r;
}

NetworkReading routeVia(AdapterId adapter, const char* gateway) {
    NetworkReading r = onWifi();
    r.adapters[2].up = true;
    r.addresses.push_back({kEthernet, "10.0.0.20", true, false});
    r.defaultRoutes = {{adapter, false, gateway}, {kWifi, true, "fe80::1"}};
    return r;
}

struct Change {
    AdapterId adapter;
    const char* name;
};

struct NetworkCase {
    const char* name;
    NetworkReading before;
    std::vector<Change> heard;
    std::optional<NetworkReading> after;  // nothing: the network could not be read
    int checks;
};

// The network the seam reads, set by the test; how often it was read.
class FakeNetwork {
public:
    void set(std::optional<NetworkReading> reading) {
        std::lock_guard lock(mu_);
        current_ = std::move(reading);
    }
    std::optional<NetworkReading> read() {
        std::lock_guard lock(mu_);
        ++reads;
        return current_;
    }
    std::atomic<int> reads{0};

private:
    std::mutex mu_;
    std::optional<NetworkReading> current_;
};

TEST(SystemEventsNetwork, OnlyABurstThatMovedTheWaysOutOrTheirAddressesIsAChange) {
    const NetworkCase cases[] = {
        {"a virtual adapter without a default route appears", onWifi(),
         {{kWsl, "vEthernet (WSL)"}, {kWsl, "vEthernet (WSL)"}, {kWsl, "vEthernet (WSL)"}}, withWsl(onWifi()), 0},
        {"a temporary IPv6 address rotates", onWifi(), {{kWifi, "Wi-Fi"}, {kWifi, "Wi-Fi"}, {kWifi, "Wi-Fi"}},
         temporaryRotated(), 0},
        {"the TUN adapter goes away", withTun(onWifi()), {{kTun, ""}, {kTun, ""}}, onWifi(), 0},
        {"the TUN adapter comes up", onWifi(), {{kTun, "OrloVPN"}, {kTun, "OrloVPN"}}, withTun(onWifi()), 0},
        {"the default route moves to another interface", onWifi(),
         {{kEthernet, "Ethernet"}, {kEthernet, "Ethernet"}, {kWifi, "Wi-Fi"}}, routeVia(kEthernet, "10.0.0.1"), 1},
        {"the default route moves to another gateway", onWifi(), {{kWifi, "Wi-Fi"}, {kWifi, "Wi-Fi"}},
         routeVia(kWifi, "192.168.1.254"), 1},
        {"the network cannot be read", onWifi(), {{kWifi, "Wi-Fi"}}, std::nullopt, 1},
    };
    for (const NetworkCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNetwork network;
        network.set(c.before);
        std::atomic<int> wakes{0};
        std::atomic<int> checks{0};
        SystemEventsOptions options{20ms, 30000ms, [&network] { return network.read(); }};
        SystemEvents events([&] { ++wakes; }, [&] { ++checks; }, std::move(options));
        ASSERT_TRUE(waitUntil([&] { return network.reads >= 1; }, 20s)) << "the first reading, at the start";

        network.set(c.after);
        for (const Change& change : c.heard) events.networkChanged(change.adapter, change.name);
        // A change the system did not name ends every case, so each ends with a reading.
        events.networkChanged(0, "");
        ASSERT_TRUE(waitUntil([&] { return network.reads >= 2; }, 20s));
        // The worker handles one thing at a time: once a wake heard now is told, the
        // burst's check (if any) was made. A part of the burst heard late reads the same
        // network again, which adds no check.
        events.suspending();
        events.resumed();
        ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 20s));
        EXPECT_EQ(checks, c.checks);
    }
}

TEST(SystemEventsNetwork, TheCoresTunAdapterKnownFromAReadingIsNotHeardWhenItGoesAway) {
    FakeNetwork network;
    network.set(withTun(onWifi()));
    SystemEventsOptions options{20ms, 30000ms, [&network] { return network.read(); }};
    std::atomic<int> wakes{0};
    SystemEvents events([&] { ++wakes; }, {}, std::move(options));
    // The first reading is taken before the worker handles anything: once a wake is
    // told, the reading has been taken in.
    events.suspending();
    events.resumed();
    ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 20s));
    EXPECT_EQ(network.reads, 1);
    // Its removal names it only by id: the system can no longer tell its name.
    EXPECT_FALSE(events.networkChanged(kTun, ""));
    EXPECT_TRUE(events.networkChanged(kWsl, ""));
}

}  // namespace
}  // namespace orlo
