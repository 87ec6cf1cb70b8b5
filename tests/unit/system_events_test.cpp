// Hearing the day's events: the two resume messages made one wake, a burst of network
// changes made one change, the core's own TUN adapter left out -- the pure filters on
// a table of times, and the worker that applies them with its real clock.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(SystemEvents, TheCoresTunAdapterIsTheOneNamedByItsDocument) {
    for (const char* name : {"OrloVPN", "orlovpn", "ORLOVPN"}) EXPECT_TRUE(isCoreTunAdapter(name)) << name;
    for (const char* name : {"", "Ethernet", "Wi-Fi", "Meta", "OrloVPN 2", "OrloVP", "Orlo VPN"})
        EXPECT_FALSE(isCoreTunAdapter(name)) << name;
}

// The worker with its real clock. The bursts are made in a tight loop, far quicker
// than the quiet period.
class EventsWorker : public ::testing::Test {
protected:
    static constexpr auto kQuiet = 1000ms;
    std::atomic<int> wakes{0};
    std::atomic<int> changes{0};
    SystemEvents events{[this] { ++wakes; }, [this] { ++changes; }, SystemEventsOptions{kQuiet, 30000ms}};
};

TEST_F(EventsWorker, ABurstOfTenNetworkChangesIsOneChangeAndTheTunAdaptersAreNone) {
    for (int i = 0; i < 10; ++i) events.networkChanged("OrloVPN");  // the core's own adapter
    for (int i = 0; i < 10; ++i) events.networkChanged(i % 2 ? "Wi-Fi" : "");
    ASSERT_TRUE(waitUntil([&] { return changes >= 1; }, 20s));
    std::this_thread::sleep_for(kQuiet + 500ms);
    EXPECT_EQ(changes, 1);

    for (int i = 0; i < 10; ++i) events.networkChanged("orlovpn");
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
