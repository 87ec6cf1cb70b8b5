// What the manager does after a wake or a change of network, on the recording platform
// with cores that exist only in the test and a stand-in controller: the check of the
// core, the connections closed, the wedged core restarted (or the connection ended),
// and nothing sent to the core while not connected.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "manager/vpn_manager.h"
#include "support/gate.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::ManagerFixture;
using testing::waitUntil;

using Lines = std::vector<std::string>;

constexpr auto kBound = 20s;

// The two events, which do the same.
struct GapCase {
    const char* name;
    void (VPNManager::*event)();
};
const GapCase kGaps[] = {{"wake", &VPNManager::SystemWoke}, {"network change", &VPNManager::NetworkChanged}};

class AfterGap : public ManagerFixture {
protected:
    AfterGap() {
        options.healthCheckTimeout = 200ms;
        options.closeConnectionsTimeout = 500ms;
        // The quota document comes from a server of its own, so what reaches the core
        // and what reaches the service are told apart.
        writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:)" + std::to_string(quota.port()) + R"("})");
    }
    ~AfterGap() override { manager.reset(); }  // before the controllers go

    VPNManager& connected(const std::string& mode = "rule") {
        placeCoreFile();
        writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:)" + std::to_string(quota.port()) + R"(","mode":")" +
                        mode + R"("})");
        VPNManager& m = makeManagerFor(controller);
        EXPECT_TRUE(connectAndWait(m));
        // The connect's own latency test and quota refresh are over before the test looks.
        EXPECT_TRUE(waitUntil([&] { return quota.linesFor("/api/quota").size() == 1; }, kBound));
        EXPECT_TRUE(waitUntil([&] { return controller.linesFor("/proxies/CloudCone-LA/delay").size() == 1; }, kBound));
        platform.clearCalls();
        return m;
    }
    // The request lines the controller received after the first `from`.
    Lines linesSince(std::size_t from) const {
        const Lines all = controller.requestLines();
        return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }
    std::size_t countOf(const Lines& lines, const std::string& line) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    FakeController controller;
    FakeController quota;
};

// Samples the state on a thread of its own until stopped; remembers whether it ever
// saw the connection not connected (a flicker of "未连接" on the page).
class ConnectedWatch {
public:
    explicit ConnectedWatch(VPNManager& m)
        : thread_([this, &m] {
              while (!stop_) {
                  const ManagerState s = m.Snapshot();
                  if (!s.IsConnected || s.StatusMessage != "已连接") dropped_ = true;
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~ConnectedWatch() { stop(); }
    bool stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return !dropped_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> dropped_{false};
    std::thread thread_;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class EachGap : public AfterGap, public ::testing::WithParamInterface<GapCase> {};

TEST_P(EachGap, ConnectedTheCoreIsAskedThenItsConnectionsClosedAndTheConnectionGoesOnWithFreshFigures) {
    VPNManager& m = connected();
    controller.setDelayReply("CloudCone-LA-CF", 200, R"({"delay":77})");
    ManagerTestAccess::setMeasurements(m, 300, 5000, 7000);
    const std::size_t before = controller.requestLines().size();
    const std::size_t streams = controller.linesFor("/traffic").size();
    ConnectedWatch watch(m);

    (m.*GetParam().event)();
    ASSERT_TRUE(waitUntil([&] { return countOf(linesSince(before), "DELETE /connections") == 1; }, kBound));
    const Lines after = linesSince(before);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], "GET /version");
    EXPECT_EQ(after[1], "DELETE /connections");
    // A fresh stream, a fresh latency, a fresh quota.
    EXPECT_TRUE(waitUntil([&] { return controller.linesFor("/traffic").size() == streams + 1; }, kBound));
    EXPECT_TRUE(waitUntil([&] { return m.Snapshot().LatencyMs == std::optional<std::int64_t>(77); }, kBound));
    EXPECT_TRUE(waitUntil([&] { return quota.linesFor("/api/quota").size() == 2; }, kBound));
    EXPECT_TRUE(watch.stop()) << "the state left \"已连接\" during the check";
    const ManagerState s = m.Snapshot();
    EXPECT_EQ(s.UpSpeed, 0) << "a rate from before the gap";
    EXPECT_EQ(s.DownSpeed, 0);
    // The proxy stays the program's, the core the same: no switch, no start, no kill.
    EXPECT_EQ(platform.calls(), Lines{});
    EXPECT_EQ(book.started(), 1);
    EXPECT_EQ(countOf(linesSince(before), "GET /version"), 1u);
}

TEST_P(EachGap, NotConnectedTheCoreIsSentNothingAndOnlyTheQuotaIsRefreshed) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    (m.*GetParam().event)();
    EXPECT_TRUE(waitUntil([&] { return quota.linesFor("/api/quota").size() == 1; }, kBound));
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound));
    EXPECT_EQ(controller.requestLines(), Lines{});
    EXPECT_EQ(platform.calls(), Lines{});
    EXPECT_EQ(book.started(), 0);
    EXPECT_FALSE(m.Snapshot().IsConnected);
}

INSTANTIATE_TEST_SUITE_P(WakeAndNetwork, EachGap, ::testing::ValuesIn(kGaps),
                         [](const auto& info) { return std::string(info.param.event == &VPNManager::SystemWoke ? "Wake" : "NetworkChange"); });

TEST_F(AfterGap, AWedgedCoreIsEndedAndStartedAgainWithItsModeAndTheConnectionGoesOn) {
    VPNManager& m = connected("global");
    const auto first = book.lastFake();
    const std::size_t before = controller.requestLines().size();
    std::atomic<int> probesBeforeRestart{-1};
    platform.startHiddenImpl = [&](const ProcessSpec& spec, std::string&) {
        probesBeforeRestart = static_cast<int>(countOf(linesSince(before), "GET /version"));
        return book.startFake(spec);
    };
    ConnectedWatch watch(m);
    controller.setStalling("GET /version");  // the sleep left it hanging

    m.SystemWoke();
    ASSERT_TRUE(waitUntil([&] { return book.started() == 2; }, kBound)) << "no second core";
    // Two tries, each left unanswered, before the core was given up.
    EXPECT_EQ(probesBeforeRestart, 2);
    EXPECT_EQ(countOf(linesSince(before), "DELETE /connections"), 0u);
    EXPECT_TRUE(first->terminated());
    const std::size_t restarted = controller.requestLines().size();
    controller.clearFaults();  // the new core answers

    ASSERT_TRUE(waitUntil([&] { return countOf(linesSince(restarted), "PUT /proxies/GLOBAL") == 1; }, kBound));
    const Lines after = linesSince(restarted);
    const auto patch = std::find(after.begin(), after.end(), "PATCH /configs");
    ASSERT_NE(patch, after.end()) << "the mode was not given to the new core";
    EXPECT_LT(patch - after.begin(), std::find(after.begin(), after.end(), "PUT /proxies/GLOBAL") - after.begin());
    for (const auto& r : controller.requests())
        if (r.method == "PATCH") EXPECT_EQ(r.body, R"({"mode":"global"})");
    EXPECT_TRUE(waitUntil([&] { return countOf(linesSince(restarted), "GET /traffic") == 1; }, kBound))
        << "no stream from the new core";
    EXPECT_TRUE(watch.stop()) << "the state left \"已连接\" during the restart";
    EXPECT_EQ(m.Snapshot().ErrorMessage, "");
    EXPECT_TRUE(ManagerTestAccess::hasCore(m));
    // The same document and arguments; the proxy never switched.
    const auto specs = book.specs();
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[1].args, specs[0].args);
    EXPECT_TRUE(platform.callsStartingWith("applySystemProxy").empty());
    EXPECT_FALSE(book.lastFake()->ended());
}

TEST_F(AfterGap, ARestartWhoseCoreNeverAnswersEndsTheConnectionWithItsOwnLine) {
    options.controllerAttempts = 3;
    options.controllerAttemptTimeout = 100ms;
    options.controllerQuickPhase = 0ms;
    VPNManager& m = connected();
    controller.setStalling("GET /version");

    m.NetworkChanged();
    ASSERT_TRUE(waitUntil([&] { return !m.Snapshot().IsConnected; }, kBound));
    const ManagerState s = m.Snapshot();
    EXPECT_EQ(s.ErrorMessage, kErrCoreUnresponsive);
    EXPECT_EQ(s.StatusMessage, "未连接");
    EXPECT_FALSE(s.IsBusy);
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy"), Lines{"applySystemProxy false 17890"});
    EXPECT_EQ(book.started(), 2);
    EXPECT_TRUE(book.allEnded(kBound)) << "a core outlived the failed restart";
    EXPECT_FALSE(ManagerTestAccess::hasTrafficStream(m));
}

TEST_F(AfterGap, ACoreThatDiedDuringTheSleepIsLeftToItsWatcher) {
    VPNManager& m = connected();
    book.lastFake()->exitByItself();
    m.SystemWoke();
    ASSERT_TRUE(waitUntil([&] { return !m.Snapshot().IsConnected; }, kBound));
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound));
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核已意外退出，请重新连接");
    EXPECT_EQ(book.started(), 1) << "a dead core is not restarted";
}

TEST_F(AfterGap, ADisconnectDuringTheCheckEndsItWithoutARestart) {
    VPNManager& m = connected();
    const std::size_t before = controller.requestLines().size();
    controller.setStalling("GET /version");
    m.SystemWoke();
    ASSERT_TRUE(waitUntil([&] { return countOf(linesSince(before), "GET /version") == 1; }, kBound));
    m.Disconnect();
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound));
    EXPECT_EQ(book.started(), 1);
    EXPECT_EQ(countOf(linesSince(before), "DELETE /connections"), 0u);
    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsConnected);
    EXPECT_EQ(s.ErrorMessage, "");
}

// A Disconnect and a Connect while a restart runs, at each of its steps: the restart's
// own guards keep it from touching the new connection. Above all a wedged core slow to
// die (a sleep can leave a core stuck in the kernel): the new connection's core starts
// only once it is gone, and the restart, once it goes on, ends nothing -- by name or
// otherwise -- and starts nothing.
enum class RestartStep { wedgedCoreDying, newCoreStarting, newCoreAwaited };
struct RestartMoment {
    const char* name;
    RestartStep step;
};
void PrintTo(const RestartMoment& c, std::ostream* os) { *os << c.name; }
class DuringARestart : public AfterGap, public ::testing::WithParamInterface<RestartMoment> {};

TEST_P(DuringARestart, ADisconnectAndAConnectLeaveTheNewConnectionAlone) {
    const RestartStep step = GetParam().step;
    VPNManager& m = connected();
    // As on Windows and POSIX, the kill of leftovers by name never reaches a core of
    // this program's, and there are no others here: it ends nothing. (The fixture's
    // stand-in ends every core and waits for each, the dying one too, which would hide
    // a Disconnect that does not wait for it.)
    platform.killOrphanCoreImpl = nullptr;
    const auto wedged = book.lastFake();
    testing::Gate starting;
    testing::Gate release;
    std::atomic<bool> holdNextStart{step == RestartStep::newCoreStarting};
    platform.startHiddenImpl = [&](const ProcessSpec& spec, std::string&) {
        if (holdNextStart.exchange(false)) {
            starting.open();
            release.waitFor(kBound);
        }
        return book.startFake(spec);
    };
    if (step == RestartStep::wedgedCoreDying) wedged->dieSlowly();
    controller.setStalling("GET /version");  // the sleep left it hanging
    m.SystemWoke();
    switch (step) {
        case RestartStep::wedgedCoreDying:
            ASSERT_TRUE(waitUntil([&] { return wedged->terminated(); }, kBound)) << "the wedged core was not ended";
            break;
        case RestartStep::newCoreStarting:
            ASSERT_TRUE(starting.waitFor(kBound)) << "no new core started";
            break;
        case RestartStep::newCoreAwaited:
            ASSERT_TRUE(waitUntil([&] { return book.started() == 2; }, kBound)) << "no new core started";
            break;
    }

    // The user disconnects and connects again (on a thread of its own: a Disconnect
    // returns only once a core that is ending or starting is done with).
    auto user = std::async(std::launch::async, [&] {
        m.Disconnect();
        controller.clearFaults();  // the next core answers
        m.Connect(nullptr);
    });
    if (step == RestartStep::wedgedCoreDying) {
        // Bounded wait for what must not happen: a core started beside the dying one
        // would find its ports held.
        EXPECT_FALSE(waitUntil([&] { return book.started() > 1; }, 300ms)) << "a core started while the wedged one ran";
        wedged->finishDying();
    }
    release.open();
    ASSERT_EQ(user.wait_for(kBound), std::future_status::ready) << "the Disconnect did not return";
    ASSERT_TRUE(waitIdle(m));
    ASSERT_TRUE(ManagerTestAccess::waitForGapChecks(m, kBound)) << "the restart did not end";

    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.ErrorMessage, "") << "the new connection's core was ended";
    const auto current = book.lastFake();
    EXPECT_FALSE(current->ended()) << "the new connection's core was ended";
    EXPECT_TRUE(wedged->ended());
    EXPECT_TRUE(ManagerTestAccess::hasCore(m));
    // The restart started no core after the Disconnect, or ended the one it started.
    EXPECT_LE(book.started(), 3);
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy").back(), "applySystemProxy true 17890");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DuringARestart,
    ::testing::Values(RestartMoment{"while the wedged core is slow to die", RestartStep::wedgedCoreDying},
                      RestartMoment{"while the new core starts", RestartStep::newCoreStarting},
                      RestartMoment{"while the new core's controller is awaited", RestartStep::newCoreAwaited}),
    [](const auto& info) {
        switch (info.param.step) {
            case RestartStep::wedgedCoreDying: return std::string("WedgedCoreDying");
            case RestartStep::newCoreStarting: return std::string("NewCoreStarting");
            case RestartStep::newCoreAwaited: return std::string("NewCoreAwaited");
        }
        return std::string("Unknown");
    });

// The mode the new core is given is read once it answers: a mode switched while the
// restart waited for it is the one the core runs (and GLOBAL selects PROXY with it).
TEST_F(AfterGap, AModeSwitchedDuringARestartIsTheOneTheNewCoreRuns) {
    VPNManager& m = connected("rule");
    controller.setStalling("GET /version");
    m.SystemWoke();
    ASSERT_TRUE(waitUntil([&] { return book.started() == 2; }, kBound)) << "no new core started";
    m.SwitchMode("global");
    const std::size_t switched = controller.requestLines().size();
    controller.clearFaults();  // the new core answers
    ASSERT_TRUE(waitUntil([&] { return countOf(linesSince(switched), "GET /traffic") == 1; }, kBound))
        << "the restart did not end";
    std::string lastMode;
    for (const auto& r : controller.requests())
        if (r.method == "PATCH" && r.target == "/configs") lastMode = r.body;
    EXPECT_EQ(lastMode, R"({"mode":"global"})") << "the new core runs the mode from before the switch";
    const Lines after = linesSince(switched);
    const auto patch = std::find(after.begin(), after.end(), "PATCH /configs");
    ASSERT_NE(patch, after.end()) << "the new core was not given the mode";
    EXPECT_NE(std::find(patch, after.end(), "PUT /proxies/GLOBAL"), after.end()) << "GLOBAL was not selected";
    EXPECT_EQ(m.Snapshot().Mode, "global");
    EXPECT_EQ(m.Snapshot().ErrorMessage, "");
}

TEST_F(AfterGap, EventsWhileACheckRunsMakeOneMoreCheckAfterIt) {
    VPNManager& m = connected();
    const std::size_t before = controller.requestLines().size();
    controller.setStalling("DELETE /connections");  // holds the first check until its time-out
    m.SystemWoke();
    ASSERT_TRUE(waitUntil([&] { return countOf(linesSince(before), "DELETE /connections") == 1; }, kBound));
    m.NetworkChanged();
    m.NetworkChanged();
    m.SystemWoke();
    ASSERT_TRUE(waitUntil([&] { return countOf(linesSince(before), "DELETE /connections") == 2; }, kBound));
    // Long enough for a third check to have shown itself: the second one's time-out.
    std::this_thread::sleep_for(options.closeConnectionsTimeout + options.healthCheckTimeout);
    EXPECT_EQ(countOf(linesSince(before), "GET /version"), 2u);
    EXPECT_EQ(countOf(linesSince(before), "DELETE /connections"), 2u);
    EXPECT_TRUE(m.Snapshot().IsConnected);
}

}  // namespace
}  // namespace orlo
