// The schedule of the controller wait, run against simulated probes: when each probe
// starts, with which limits, and when the wait gives up.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "manager/controller_wait.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Probe {
    milliseconds start;
    ControllerProbe limits;
};

struct WaitRun {
    std::vector<Probe> probes;
    milliseconds gaveUpAt{-1};
};

// Runs the wait against a controller that never answers. `takes` says how long a
// probe with the given limits runs before it fails.
WaitRun simulate(const ControllerWaitSchedule& s, const std::function<milliseconds(const ControllerProbe&)>& takes) {
    WaitRun run;
    milliseconds now{0};
    for (int guard = 0; guard < 100000; ++guard) {
        const auto probe = controllerProbeAt(s, now);
        if (!probe) {
            run.gaveUpAt = now;
            return run;
        }
        run.probes.push_back({now, *probe});
        const milliseconds ended = now + takes(*probe);
        const milliseconds next = nextControllerProbe(s, now, ended);
        EXPECT_GE(next, now) << "the schedule went back in time";
        now = std::max(next, ended);
    }
    ADD_FAILURE() << "the wait never ended";
    return run;
}

const auto refusedAtOnce = [](const ControllerProbe&) { return 0ms; };
const auto neverAnswers = [](const ControllerProbe& p) { return p.timeout; };        // accepted, then silence
const auto connectHangs = [](const ControllerProbe& p) { return p.connectTimeout; };  // Windows' retried refusal

std::vector<milliseconds> starts(const WaitRun& run) {
    std::vector<milliseconds> out;
    for (const auto& p : run.probes) out.push_back(p.start);
    return out;
}

TEST(ControllerWait, TheDefaultWaitLastsThirtyCalmRoundsOfEightHundredMilliseconds) {
    const ControllerWaitSchedule s;
    EXPECT_EQ(s.total(), 24000ms);
    // However the probes fail, the error comes when the whole wait has passed.
    for (const auto& takes : {std::function<milliseconds(const ControllerProbe&)>(refusedAtOnce),
                              std::function<milliseconds(const ControllerProbe&)>(neverAnswers),
                              std::function<milliseconds(const ControllerProbe&)>(connectHangs)}) {
        EXPECT_EQ(simulate(s, takes).gaveUpAt, 24000ms);
    }
}

TEST(ControllerWait, ProbesEveryQuickIntervalForTwoSecondsThenAtTheCalmPace) {
    const WaitRun run = simulate(ControllerWaitSchedule{}, refusedAtOnce);
    ASSERT_GT(run.probes.size(), 82u);
    // 80 quick probes, 25 ms apart, each giving up on the connection after 25 ms and on
    // the exchange after the attempt's 0.6 s.
    for (std::size_t i = 0; i < 80; ++i) {
        EXPECT_EQ(run.probes[i].start, milliseconds(25 * static_cast<int>(i)));
        EXPECT_EQ(run.probes[i].limits.connectTimeout, 25ms);
        EXPECT_EQ(run.probes[i].limits.timeout, 600ms);
    }
    // Then the calm pace: an attempt of 0.6 s, a pause of 200 ms after it.
    EXPECT_EQ(run.probes[80].start, 2000ms);
    EXPECT_EQ(run.probes[80].limits.connectTimeout, 600ms);
    EXPECT_EQ(run.probes[80].limits.timeout, 600ms);
    EXPECT_EQ(run.probes[81].start, 2200ms);
    EXPECT_EQ(run.probes.back().start, 23800ms);
    EXPECT_EQ(run.probes.size(), 80u + 110u);
}

TEST(ControllerWait, AProbeThatRunsPastItsSlotIsFollowedAtOnce) {
    // A controller that accepts and never answers: each quick probe takes its whole
    // 0.6 s, and the next one follows without a pause; from 2 s on, the calm pace.
    const WaitRun run = simulate(ControllerWaitSchedule{}, neverAnswers);
    const std::vector<milliseconds> first = {0ms, 600ms, 1200ms, 1800ms, 2400ms, 3200ms, 4000ms};
    std::vector<milliseconds> begun = starts(run);
    ASSERT_GE(begun.size(), first.size());
    begun.resize(first.size());
    EXPECT_EQ(begun, first);
    EXPECT_EQ(run.probes.back().start, 23200ms);
    EXPECT_EQ(run.gaveUpAt, 24000ms);
}

TEST(ControllerWait, AConnectionThatTheSystemKeepsRetryingCostsOneQuickInterval) {
    const WaitRun run = simulate(ControllerWaitSchedule{}, connectHangs);
    ASSERT_GT(run.probes.size(), 81u);
    EXPECT_EQ(run.probes[1].start, 25ms);
    EXPECT_EQ(run.probes[79].start, 1975ms);
    EXPECT_EQ(run.probes[80].start, 2000ms);
    EXPECT_EQ(run.probes[81].start, 2800ms);  // calm: the whole 0.6 s, then the pause
}

TEST(ControllerWait, WithoutAQuickPhaseItIsThePaceOfOldThirtyAttemptsWithPauses) {
    ControllerWaitSchedule s;
    s.quickPhase = 0ms;
    const WaitRun hanging = simulate(s, neverAnswers);
    EXPECT_EQ(hanging.probes.size(), 30u);
    EXPECT_EQ(hanging.probes[1].start, 800ms);
    EXPECT_EQ(hanging.gaveUpAt, 24000ms);

    s = ControllerWaitSchedule{};
    s.quickInterval = 0ms;  // no interval: no quick phase either
    EXPECT_EQ(simulate(s, neverAnswers).probes.size(), 30u);
}

TEST(ControllerWait, TheKnobsScaleTheWholeWaitAndTheLastProbeEndsWithIt) {
    ControllerWaitSchedule s;
    s.attempts = 4;
    s.attemptTimeout = 100ms;
    s.pause = 30ms;
    EXPECT_EQ(s.total(), 520ms);
    const WaitRun run = simulate(s, neverAnswers);
    // Quick probes of 100 ms each throughout (the quick phase outlasts the wait), the
    // last one cut to what is left of the wait.
    EXPECT_EQ(starts(run), (std::vector<milliseconds>{0ms, 100ms, 200ms, 300ms, 400ms, 500ms}));
    EXPECT_EQ(run.probes.back().limits.timeout, 20ms);
    EXPECT_EQ(run.probes.back().limits.connectTimeout, 20ms);
    EXPECT_EQ(run.gaveUpAt, 520ms);

    s.attempts = 0;
    EXPECT_FALSE(controllerProbeAt(s, 0ms));  // no wait at all: the first look gives up
}

}  // namespace
}  // namespace orlo
