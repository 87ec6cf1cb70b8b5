// The connection lifecycle on the recording platform: cores that exist only in the
// test and a stand-in controller, so every step and every failure can be staged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "manager/vpn_manager.h"
#include "models/app_config.h"
#include "support/gate.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"
#include "util/paths.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::Gate;
using testing::ManagerFixture;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

using Calls = std::vector<std::string>;

// How long a test waits for something that must happen (a thread to arrive at a
// gate, the manager's threads to end) before it gives up and fails.
constexpr auto kBound = 20s;

class Lifecycle : public ManagerFixture {
public:
    ~Lifecycle() override { manager.reset(); }  // before the controller goes
    // Open to the failure table's staging functions.
    using ManagerFixture::dataFile;
    using ManagerFixture::exeDir;
    using ManagerFixture::options;
    using ManagerFixture::platform;
    FakeController controller;

protected:
    AppConfig savedConfig() { return LoadAppConfig(dataFile("app_config.json"), ""); }
};

TEST_F(Lifecycle, ConnectShowsStartingThenConnectedWithTheSystemProxyOn) {
    placeCoreFile();
    controller.setVersionStatus(503);  // hold the worker in the wait until we look
    VPNManager& m = makeManagerFor(controller);

    EXPECT_FALSE(m.connectedOrConnecting());
    m.Connect(nullptr);
    ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsBusy);
    EXPECT_FALSE(s.IsConnected);
    EXPECT_EQ(s.StatusMessage, "正在启动…");
    // What the installer's exit request notes for the restart: the connect asked for.
    EXPECT_TRUE(m.connectedOrConnecting());
    ASSERT_TRUE(waitUntil([&] { return controller.linesFor("/version").size() >= 2; }));
    EXPECT_EQ(m.Snapshot().StatusMessage, "正在启动…");

    controller.setVersionStatus(200);
    ASSERT_TRUE(waitIdle(m));
    s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.StatusMessage, "已连接");
    EXPECT_EQ(s.ErrorMessage, "");
    EXPECT_TRUE(m.connectedOrConnecting());

    const std::string core = exeDir.file(kCoreExeName);
    EXPECT_EQ(platform.calls(), (Calls{"killOrphanCore",
                                       "startHidden " + core + " -d " + dataDir() + " -f " + m.yamlPath(),
                                       "applySystemProxy true 17890"}));
    ASSERT_EQ(book.specs().size(), 1u);
    EXPECT_EQ(book.specs()[0].logPath, dataFile("core.log"));
    EXPECT_TRUE(ManagerTestAccess::hasTrafficStream(m));
    // Rule mode: no GLOBAL selection.
    EXPECT_TRUE(controller.linesFor("/proxies/GLOBAL").empty());
}

TEST_F(Lifecycle, TheDocumentIsReplacedOwnerOnlyAndCarriesTheControllerSecret) {
    placeCoreFile();
    writeFile(dataFile("config.yaml"), "old document");
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));

    const std::string yaml = readFile(m.yamlPath());
    EXPECT_NE(yaml.find("secret: "), std::string::npos);
    EXPECT_NE(yaml.find(m.controllerSecret()), std::string::npos);
    EXPECT_EQ(yaml.find("old document"), std::string::npos);
    EXPECT_EQ(m.controllerSecret().size(), 32u);
    EXPECT_NE(m.controllerSecret(), m.authNonce());
    // The secret lives in memory and in the document only.
    EXPECT_EQ(readFile(m.configPath()).find(m.controllerSecret()), std::string::npos);
#ifndef _WIN32
    const auto perms = std::filesystem::status(fsPath(m.yamlPath())).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    // Every controller request carried it.
    const auto requests = controller.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer " + m.controllerSecret()) << r.target;
}

struct ModeCase {
    const char* name;
    const char* mode;
    bool tun;
    const char* status;
    const char* proxyCall;
    bool selectsGlobal;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ConnectModes : public Lifecycle, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ConnectModes, StatusProxyAndGlobalSelectionFollowTheConfiguration) {
    const ModeCase& c = GetParam();
    placeCoreFile();
    writeConfigFile(std::string(R"({"apiBaseURL":"http://127.0.0.1:1","mode":")") + c.mode +
                    R"(","tunEnabled":)" + (c.tun ? "true" : "false") + "}");
    platform.elevated = true;  // TUN needs it; without TUN it changes nothing
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_EQ(m.Snapshot().StatusMessage, c.status);
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy"), Calls{c.proxyCall});
    EXPECT_TRUE(platform.callsStartingWith("relaunchAsAdmin").empty());
    const auto selections = controller.linesFor("/proxies/GLOBAL");
    if (c.selectsGlobal) {
        ASSERT_EQ(selections.size(), 1u);
        for (const auto& r : controller.requests())
            if (r.target == "/proxies/GLOBAL") {
                EXPECT_EQ(r.method, "PUT");
                EXPECT_EQ(r.body, R"({"name":"PROXY"})");
                EXPECT_EQ(r.header("Content-Type"), "application/json");
            }
    } else {
        EXPECT_TRUE(selections.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectModes,
    ::testing::Values(ModeCase{"Rule", "rule", false, "已连接", "applySystemProxy true 17890", false},
                      ModeCase{"Global", "global", false, "已连接", "applySystemProxy true 17890", true},
                      ModeCase{"TunElevated", "rule", true, "虚拟网卡已连接", "applySystemProxy false 17890", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, ConnectWhileConnectingOrConnectedChangesNothing) {
    placeCoreFile();
    controller.setVersionStatus(503);
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(waitUntil([&] { return book.started() == 1; }));
    m.Connect(nullptr);
    EXPECT_EQ(m.Snapshot().StatusMessage, "正在启动…");

    controller.setVersionStatus(200);
    ASSERT_TRUE(waitIdle(m));
    ManagerTestAccess::setErrorMessage(m, "earlier");
    platform.clearCalls();
    m.Connect(nullptr);
    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.StatusMessage, "已连接");
    EXPECT_EQ(s.ErrorMessage, "earlier");
    EXPECT_TRUE(platform.calls().empty());
    EXPECT_EQ(book.started(), 1);
}

TEST_F(Lifecycle, TunWithoutElevationRelaunchesAndQuitsOrFallsBackToTheSystemProxy) {
    placeCoreFile();
    writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1","tunEnabled":true})");
    VPNManager& m = makeManagerFor(controller);

    int quits = 0;
    platform.relaunchResult = true;
    m.Connect([&] { ++quits; });
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(platform.calls(), Calls{"relaunchAsAdmin " + m.exePath() + " --auto-connect"});
    ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsBusy);
    EXPECT_TRUE(s.TunEnabled);

    platform.relaunchResult = false;
    m.Connect([&] { ++quits; });
    EXPECT_EQ(quits, 1);
    s = m.Snapshot();
    EXPECT_FALSE(s.IsBusy);
    EXPECT_FALSE(s.IsConnected);
    EXPECT_FALSE(s.TunEnabled);
    EXPECT_EQ(s.StatusMessage, "未连接");
    EXPECT_EQ(s.ErrorMessage, "未授予管理员权限，已自动切回系统代理模式");
    EXPECT_FALSE(savedConfig().TunEnabled);
    EXPECT_EQ(book.started(), 0);

    // The next connect runs in system proxy mode and clears the message.
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_EQ(m.Snapshot().ErrorMessage, "");
    EXPECT_EQ(m.Snapshot().StatusMessage, "已连接");
}

// Each failure of the connect worker: its text, the idle state and the proxy off.
struct FailureCase {
    const char* name;
    std::function<void(Lifecycle&)> stage;
    std::string messagePrefix;
    bool exact;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WorkerFailures : public Lifecycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkerFailures, EndIdleWithTheirTextAndTheProxyOff) {
    const FailureCase& c = GetParam();
    placeCoreFile();
    c.stage(*this);
    VPNManager& m = makeManagerFor(controller);
    ManagerTestAccess::setErrorMessage(m, "from before");

    m.Connect(nullptr);
    ASSERT_TRUE(waitIdle(m));
    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsConnected);
    EXPECT_EQ(s.StatusMessage, "未连接");
    if (c.exact) {
        EXPECT_EQ(s.ErrorMessage, c.messagePrefix);
    } else {
        EXPECT_EQ(s.ErrorMessage.rfind(c.messagePrefix, 0), 0u) << s.ErrorMessage;
        EXPECT_GT(s.ErrorMessage.size(), c.messagePrefix.size());
    }
    const Calls proxy = platform.callsStartingWith("applySystemProxy");
    EXPECT_EQ(proxy, Calls{"applySystemProxy false 17890"});
    EXPECT_FALSE(ManagerTestAccess::hasCore(m));
    EXPECT_FALSE(ManagerTestAccess::hasTrafficStream(m));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerFailures,
    ::testing::Values(
        FailureCase{"DataFileCannotBeWritten",
                    [](Lifecycle& t) {
                        writeFile(t.exeDir.file("geosite.dat"), "sites");
                        // A folder where the copy must go: the write fails.
                        std::filesystem::create_directories(fsPath(t.dataFile("geosite.dat")));
                    },
                    "准备运行文件失败: ", false},
        FailureCase{"DocumentCannotBeWritten",
                    [](Lifecycle& t) { std::filesystem::create_directories(fsPath(t.dataFile("config.yaml"))); },
                    "写入配置文件失败: ", false},
        FailureCase{"NoCoreExecutable",
                    [](Lifecycle& t) { std::filesystem::remove(fsPath(t.exeDir.file(kCoreExeName))); },
                    "未找到 brevane-core.exe 内核", true},
        FailureCase{"CoreCannotStart",
                    [](Lifecycle& t) {
                        t.platform.startHiddenImpl = nullptr;  // the fake then fails with startError
                    },
                    "内核启动失败: cannot start in tests", true},
        FailureCase{"ControllerNeverAnswers",
                    [](Lifecycle& t) {
                        t.controller.setVersionStatus(503);
                        t.options.controllerAttempts = 3;
                    },
                    "内核启动超时，请重试或关闭 TUN 使用系统代理", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, ControllerTimeoutComesAfterTheWholeWaitThenKillsTheCore) {
    placeCoreFile();
    controller.setVersionStatus(503);
    options.controllerAttempts = 4;
    options.controllerAttemptTimeout = 100ms;
    options.controllerPause = 30ms;  // the whole wait: 4 x (100 + 30) ms
    VPNManager& m = makeManagerFor(controller);
    const auto start = std::chrono::steady_clock::now();
    m.Connect(nullptr);
    ASSERT_TRUE(waitIdle(m));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_GE(took, 520ms);  // the error comes only once the whole wait has passed
    // Quick probes throughout (the quick phase outlasts this wait), never closer than
    // the quick interval: at most one for every 25 ms of the wait.
    const std::size_t probes = controller.linesFor("/version").size();
    EXPECT_GE(probes, 2u);
    EXPECT_LE(probes, 520u / 25u + 1u);
    EXPECT_TRUE(book.lastFake()->terminated());
    // stopCore ends with the kill by image name, then the proxy goes off.
    const Calls calls = platform.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "killOrphanCore");
    EXPECT_EQ(calls.back(), "applySystemProxy false 17890");
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核启动超时，请重试或关闭 TUN 使用系统代理");
}

TEST_F(Lifecycle, TheDefaultControllerWaitProbesQuicklyThenLastsThirtyAttemptsWithPauses) {
    const ManagerOptions defaults;
    EXPECT_EQ(defaults.controllerPort, 19090);
    EXPECT_EQ(defaults.controllerAttempts, 30);
    EXPECT_EQ(defaults.controllerAttemptTimeout, 600ms);
    EXPECT_EQ(defaults.controllerPause, 200ms);
    EXPECT_EQ(defaults.controllerQuickPhase, 2000ms);
    EXPECT_EQ(defaults.controllerQuickInterval, 25ms);
    EXPECT_EQ(defaults.trafficReconnectPause, 1000ms);
    EXPECT_EQ(defaults.tunSwitchPause, 300ms);
    EXPECT_EQ(defaults.quotaPeriod, 30000ms);
    EXPECT_EQ(defaults.quotaTimeout, 8000ms);
}

TEST_F(Lifecycle, SnapshotAnswersWhileTheWorkerWaitsForAControllerThatHangs) {
    placeCoreFile();
    // The controller accepts and says nothing: every attempt runs into its time-out.
    controller.setStalling("GET /version");
    options.controllerAttemptTimeout = 3000ms;
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(waitUntil([&] { return !controller.linesFor("/version").empty(); }));
    // Were the lock held across the request, this would wait for the attempt's end.
    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsBusy);
    EXPECT_EQ(s.StatusMessage, "正在启动…");
    m.Disconnect();  // ends the attempt; the worker gives up without a message
    ASSERT_TRUE(waitUntil([&] { return book.lastFake()->ended(); }));
    // The worker is still inside its request; look only once it has really ended.
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the worker did not end";
    EXPECT_EQ(m.Snapshot().ErrorMessage, "");
    EXPECT_EQ(m.Snapshot().StatusMessage, "未连接");
}

TEST_F(Lifecycle, DataFilesAreCopiedWhenMissingOrOfAnotherSize) {
    VPNManager& m = makeManager();
    writeFile(exeDir.file("geosite.dat"), "new sites");
    writeFile(exeDir.file("wintun.dll"), "driver-2");
    // No geoip.metadb beside the program: skipped without error.
    writeFile(dataFile("geosite.dat"), "old");        // another size: replaced
    writeFile(dataFile("wintun.dll"), "driver-1");    // same size: taken as equal
    EXPECT_EQ(ManagerTestAccess::ensureAssets(m), "");
    EXPECT_EQ(readFile(dataFile("geosite.dat")), "new sites");
    EXPECT_EQ(readFile(dataFile("wintun.dll")), "driver-1");
    EXPECT_FALSE(testing::fileExists(dataFile("geoip.metadb")));

    std::filesystem::remove(fsPath(dataFile("wintun.dll")));
    EXPECT_EQ(ManagerTestAccess::ensureAssets(m), "");
    EXPECT_EQ(readFile(dataFile("wintun.dll")), "driver-2");
}

TEST_F(Lifecycle, TheFirstDataFileFailureStopsTheCopying) {
    VPNManager& m = makeManager();
    writeFile(exeDir.file("geosite.dat"), "sites");
    writeFile(exeDir.file("geoip.metadb"), "ips");
    writeFile(exeDir.file("wintun.dll"), "driver");
    std::filesystem::create_directories(fsPath(dataFile("geoip.metadb")));
    EXPECT_NE(ManagerTestAccess::ensureAssets(m), "");
    EXPECT_EQ(readFile(dataFile("geosite.dat")), "sites");
    EXPECT_FALSE(testing::fileExists(dataFile("wintun.dll")));
}

TEST_F(Lifecycle, DisconnectStopsEverythingZeroesTheRatesAndKeepsTheError) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    ManagerTestAccess::setMeasurements(m, 42, 1000, 2000);
    ManagerTestAccess::setErrorMessage(m, "kept");
    platform.clearCalls();

    m.Disconnect();
    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsConnected);
    EXPECT_FALSE(s.IsBusy);
    EXPECT_EQ(s.StatusMessage, "未连接");
    EXPECT_EQ(s.ErrorMessage, "kept");
    EXPECT_EQ(s.UpSpeed, 0);
    EXPECT_EQ(s.DownSpeed, 0);
    EXPECT_FALSE(s.LatencyMs.has_value());
    EXPECT_TRUE(book.lastFake()->terminated());
    EXPECT_FALSE(ManagerTestAccess::hasCore(m));
    EXPECT_FALSE(ManagerTestAccess::hasTrafficStream(m));
    EXPECT_EQ(platform.calls(), (Calls{"killOrphanCore", "applySystemProxy false 17890"}));

    // Idle: the same steps again.
    ManagerTestAccess::setMeasurements(m, 7, 1, 1);
    platform.clearCalls();
    m.Disconnect();
    EXPECT_EQ(platform.calls(), (Calls{"killOrphanCore", "applySystemProxy false 17890"}));
    EXPECT_EQ(m.Snapshot().UpSpeed, 0);
    EXPECT_FALSE(m.Snapshot().LatencyMs.has_value());
    EXPECT_EQ(m.Snapshot().ErrorMessage, "kept");
}

TEST_F(Lifecycle, DisconnectReturnsWhileTheTrafficStreamIsBlocked) {
    placeCoreFile();
    // The default stream never sends a byte.
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    ASSERT_TRUE(waitUntil([&] { return controller.linesFor("/traffic").size() == 1; }));
    EXPECT_TRUE(m.Snapshot().IsConnected);  // the state answers meanwhile
    m.Disconnect();
    EXPECT_FALSE(m.Snapshot().IsConnected);
    // Once the stream's thread has ended it can no longer come back.
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the traffic stream did not end";
    EXPECT_EQ(controller.linesFor("/traffic").size(), 1u);
}

// --- the core's watcher ------------------------------------------------------------------

TEST_F(Lifecycle, ACoreThatDiesWhileConnectedEndsTheConnection) {
    placeCoreFile();
    controller.setTraffic([](int, testing::TestConnection& c) {
        c.startChunked(200);
        c.chunk("{\"up\":5,\"down\":6}\n");
        c.stall();
    });
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    ASSERT_TRUE(waitUntil([&] { return m.Snapshot().UpSpeed == 5; }));
    platform.clearCalls();

    book.lastFake()->exitByItself();
    ASSERT_TRUE(waitUntil([&] { return !m.Snapshot().IsConnected; }));
    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsBusy);
    EXPECT_EQ(s.StatusMessage, "未连接");
    EXPECT_EQ(s.ErrorMessage, "内核已意外退出，请重新连接");
    EXPECT_EQ(s.UpSpeed, 0);
    EXPECT_EQ(s.DownSpeed, 0);
    EXPECT_EQ(platform.calls(), Calls{"applySystemProxy false 17890"});
    EXPECT_FALSE(ManagerTestAccess::hasTrafficStream(m));
    EXPECT_FALSE(ManagerTestAccess::hasCore(m));
    // Once the stream's thread has ended it can no longer come back.
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the traffic stream did not end";
    EXPECT_EQ(controller.linesFor("/traffic").size(), 1u);

    // A new connect works as usual and clears the message.
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_EQ(m.Snapshot().ErrorMessage, "");
}

TEST_F(Lifecycle, ACoreThatDiesWhileConnectingIsReportedOnce) {
    placeCoreFile();
    controller.setVersionStatus(503);
    options.controllerAttempts = 20;
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(waitUntil([&] { return !controller.linesFor("/version").empty(); }));
    book.lastFake()->exitByItself();
    ASSERT_TRUE(waitIdle(m));
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核已意外退出，请重新连接");
    // The worker stops waiting for the dead core and does not overwrite the text.
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the worker did not end";
    EXPECT_LT(controller.linesFor("/version").size(), 20u);
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核已意外退出，请重新连接");
    EXPECT_EQ(m.Snapshot().StatusMessage, "未连接");
}

TEST_F(Lifecycle, ACoreStoppedOnPurposeIsNotReportedAsACrash) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    auto first = book.lastFake();
    m.Disconnect();
    // The first core's watcher has woken and ended, whatever it did.
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the watcher did not end";
    EXPECT_TRUE(first->terminated());
    EXPECT_EQ(m.Snapshot().ErrorMessage, "");
    ASSERT_TRUE(connectAndWait(m));
    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.ErrorMessage, "");
}

// --- races with a Disconnect ------------------------------------------------------------
// A Disconnect that comes the moment the page can see "connected" (the worker has
// marked the state but not yet started the traffic stream) must leave no stream
// behind: one started after the Disconnect would reconnect every second for as long
// as the program runs. Many quick rounds, each checking that every thread ended.
TEST_F(Lifecycle, ADisconnectAsSoonAsConnectedLeavesNoTrafficStreamBehind) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        m.Connect(nullptr);
        // As soon as it is connected, but without taking the core from the worker: on
        // a machine of two busy cores an empty spin would hold one of them.
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!m.connected() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_TRUE(m.connected());
        m.Disconnect();
        ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "a thread outlived the Disconnect";
        ASSERT_FALSE(ManagerTestAccess::hasTrafficStream(m));
    }
}


// The worker has decided to switch the proxy on and is inside the switch when a
// Disconnect runs. The Disconnect's switch-off waits for the worker's switch and lands
// after it: the proxy must end up off, matching the state.
TEST_F(Lifecycle, ADisconnectWhileTheWorkerSwitchesTheProxyOnLeavesItOff) {
    placeCoreFile();
    Gate switching;
    Gate release;
    platform.applySystemProxyImpl = [&](bool enable, int) {
        if (!enable) return;
        switching.open();
        release.waitFor(kBound);
    };
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(switching.waitFor(kBound)) << "the worker never switched the proxy on";

    auto disconnect = std::async(std::launch::async, [&] { m.Disconnect(); });
    release.open();
    ASSERT_EQ(disconnect.wait_for(kBound), std::future_status::ready) << "Disconnect did not return";
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the worker did not end";

    const Calls proxy = platform.callsStartingWith("applySystemProxy");
    ASSERT_FALSE(proxy.empty());
    EXPECT_EQ(proxy.back(), "applySystemProxy false 17890") << ::testing::PrintToString(proxy);
    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsConnected);
    EXPECT_FALSE(s.IsBusy);
    EXPECT_EQ(s.StatusMessage, "未连接");
    EXPECT_EQ(s.ErrorMessage, "");
    EXPECT_FALSE(ManagerTestAccess::hasCore(m));
    EXPECT_FALSE(ManagerTestAccess::hasTrafficStream(m));
}

// The installer's exit request notes for the restart what connectedOrConnecting says.
// A Disconnect (or a quit, which disconnects first) under way is the user's word: the
// connection is not wanted any more, though the state says connected until the slow
// steps (the core's end, the hand-back) are done.
TEST_F(Lifecycle, ADisconnectUnderWayCountsAsNotConnectedForTheRestart) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    ASSERT_TRUE(m.connectedOrConnecting());
    Gate switching;
    Gate release;
    platform.applySystemProxyImpl = [&](bool enable, int) {
        if (enable) return;
        switching.open();
        release.waitFor(kBound);
    };
    auto disconnect = std::async(std::launch::async, [&] { m.Disconnect(); });
    ASSERT_TRUE(switching.waitFor(kBound)) << "the Disconnect never switched the proxy off";
    EXPECT_TRUE(m.Snapshot().IsConnected) << "the state moved before the Disconnect was done";
    EXPECT_FALSE(m.connectedOrConnecting()) << "a disconnect under way would be noted as connected";
    release.open();
    ASSERT_EQ(disconnect.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(m.connectedOrConnecting());

    // Connecting again wants the connection again.
    platform.applySystemProxyImpl = nullptr;
    m.Connect(nullptr);
    EXPECT_TRUE(m.connectedOrConnecting());
    ASSERT_TRUE(waitIdle(m));
    EXPECT_TRUE(m.connectedOrConnecting());
}

// Page and tray (or a double click) run two Disconnects at once, and the user connects
// again as soon as the quicker one has returned. The slower one, finishing last, must
// not mark the new connection idle or switch its proxy off.
TEST_F(Lifecycle, ASlowerOfTwoDisconnectsLeavesANewerConnectionAlone) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    Gate killing;
    Gate release;
    std::atomic<bool> held{false};
    platform.killOrphanCoreImpl = [&] {
        if (held.exchange(true)) return book.killAll();
        // The slow one: its cores are ended, "taskkill" takes its time to return.
        book.killAll();
        killing.open();
        release.waitFor(kBound);
    };
    auto slow = std::async(std::launch::async, [&] { m.Disconnect(); });
    ASSERT_TRUE(killing.waitFor(kBound)) << "the first Disconnect never stopped the core";
    m.Disconnect();
    ASSERT_TRUE(connectAndWait(m));
    release.open();
    ASSERT_EQ(slow.wait_for(kBound), std::future_status::ready) << "the slow Disconnect did not return";

    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.StatusMessage, "已连接");
    EXPECT_TRUE(ManagerTestAccess::hasCore(m));
    EXPECT_TRUE(ManagerTestAccess::hasTrafficStream(m));
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy").back(), "applySystemProxy true 17890");
}

// The core is handed to the worker only after a Disconnect has run: nobody else
// knows of it, so the worker itself must end it. The kill by image name is switched
// off here, so only the program's own ending can stop the core.
TEST_F(Lifecycle, ACoreHandedOverAfterADisconnectIsEndedByTheWorker) {
    placeCoreFile();
    Gate starting;
    Gate release;
    platform.killOrphanCoreImpl = nullptr;
    platform.startHiddenImpl = [&](const ProcessSpec& spec, std::string&) {
        starting.open();
        release.waitFor(kBound);
        return book.startFake(spec);
    };
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(starting.waitFor(kBound)) << "the worker never started the core";

    // The Disconnect ends the attempt at once, and returns only once the core that was
    // starting is gone (a start under way holds the core's turn).
    auto disconnect = std::async(std::launch::async, [&] { m.Disconnect(); });
    ASSERT_TRUE(waitUntil([&] { return !m.connectedOrConnecting(); }, kBound));
    EXPECT_NE(disconnect.wait_for(100ms), std::future_status::ready) << "returned while a core was starting";
    release.open();
    ASSERT_EQ(disconnect.wait_for(kBound), std::future_status::ready) << "Disconnect did not return";
    EXPECT_TRUE(book.lastFake() && book.lastFake()->ended()) << "Disconnect returned while the core ran";
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the worker did not end";

    const auto core = book.lastFake();
    ASSERT_TRUE(core);
    EXPECT_TRUE(core->terminated());
    EXPECT_FALSE(ManagerTestAccess::hasCore(m));
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy"), Calls{"applySystemProxy false 17890"});
    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsConnected);
    EXPECT_FALSE(s.IsBusy);
    EXPECT_EQ(s.ErrorMessage, "");
    EXPECT_TRUE(controller.linesFor("/version").empty());
}

// The watcher of a dead core is inside its switch-off when the user disconnects and
// connects again. The new connection's proxy must end up on.
TEST_F(Lifecycle, AWatcherLateWithItsSwitchOffDoesNotTurnOffTheNextConnection) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    Gate switching;
    Gate release;
    std::atomic<bool> held{false};
    platform.applySystemProxyImpl = [&](bool enable, int) {
        if (enable || held.exchange(true)) return;
        switching.open();
        release.waitFor(kBound);
    };

    book.lastFake()->exitByItself();
    ASSERT_TRUE(switching.waitFor(kBound)) << "the watcher never switched the proxy off";
    // The user disconnects and connects again; the switches wait for the watcher's.
    auto user = std::async(std::launch::async, [&] {
        m.Disconnect();
        return connectAndWait(m);
    });
    // The Disconnect has ended the watcher's attempt (its kill by name is recorded
    // after that) before the watcher's switch-off lands.
    ASSERT_TRUE(waitUntil([&] { return platform.callsStartingWith("killOrphanCore").size() >= 2; }));
    release.open();
    ASSERT_EQ(user.wait_for(kBound), std::future_status::ready);
    ASSERT_TRUE(user.get());

    // The watcher's late switch-off has landed, and the proxy was switched on after it.
    const Calls proxy = platform.callsStartingWith("applySystemProxy");
    EXPECT_EQ(proxy.back(), "applySystemProxy true 17890") << ::testing::PrintToString(proxy);
    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.StatusMessage, "已连接");
    EXPECT_EQ(s.ErrorMessage, "");
}

// The TUN switch disconnects, pauses and connects again. A Disconnect by the user
// in between is the user's last word: the switch must not connect again.
TEST_F(Lifecycle, ADisconnectDuringTheTunSwitchIsNotUndoneByItsReconnect) {
    placeCoreFile();
    writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1","tunEnabled":true})");
    platform.elevated = true;
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    Gate switching;
    Gate release;
    std::atomic<bool> held{false};
    platform.applySystemProxyImpl = [&](bool enable, int) {
        if (enable || held.exchange(true)) return;
        switching.open();
        release.waitFor(kBound);
    };

    auto toggle = std::async(std::launch::async, [&] { m.ToggleTun(false, nullptr); });
    ASSERT_TRUE(switching.waitFor(kBound)) << "the TUN switch never disconnected";
    // The user's Disconnect ends the attempt at once and waits for the switch in flight.
    const std::size_t kills = platform.callsStartingWith("killOrphanCore").size();
    auto disconnect = std::async(std::launch::async, [&] { m.Disconnect(); });
    ASSERT_TRUE(waitUntil([&] { return platform.callsStartingWith("killOrphanCore").size() > kills; }));
    release.open();
    ASSERT_EQ(disconnect.wait_for(kBound), std::future_status::ready) << "Disconnect did not return";
    ASSERT_EQ(toggle.wait_for(kBound), std::future_status::ready) << "the TUN switch did not return";

    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsBusy);
    EXPECT_FALSE(s.IsConnected);
    EXPECT_FALSE(s.TunEnabled);
    EXPECT_EQ(book.started(), 1);
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy").back(), "applySystemProxy false 17890");
}

// A mode chosen while the worker waits for the controller: the worker rendered its
// document from the older settings, so the core must be brought up to date.
TEST_F(Lifecycle, AModeChosenWhileConnectingReachesTheCore) {
    placeCoreFile();
    controller.setVersionStatus(503);  // hold the worker in the wait
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(waitUntil([&] { return !controller.linesFor("/version").empty(); }));
    m.SwitchMode("global");
    EXPECT_TRUE(controller.linesFor("/configs").empty());  // not connected yet: only saved

    controller.setVersionStatus(200);
    ASSERT_TRUE(waitIdle(m));
    ASSERT_TRUE(m.Snapshot().IsConnected);
    // Bounded wait for what must happen: the core reloads the current document and
    // PROXY is selected in GLOBAL.
    EXPECT_TRUE(waitUntil([&] { return controller.linesFor("/proxies/GLOBAL").size() == 1; }))
        << ::testing::PrintToString(controller.requestLines());
    EXPECT_EQ(controller.linesFor("/configs"), Calls{"PUT /configs?force=true"});
    EXPECT_NE(readFile(m.yamlPath()).find("mode: global"), std::string::npos);
    EXPECT_EQ(m.Snapshot().Mode, "global");
}

// --- TUN switch ------------------------------------------------------------------------------

TEST_F(Lifecycle, ToggleTunWhileIdleOnlySavesTheSetting) {
    placeCoreFile();
    platform.elevated = true;
    VPNManager& m = makeManagerFor(controller);
    m.ToggleTun(true, nullptr);
    EXPECT_TRUE(m.Snapshot().TunEnabled);
    EXPECT_TRUE(savedConfig().TunEnabled);
    m.ToggleTun(false, nullptr);
    EXPECT_FALSE(savedConfig().TunEnabled);
    EXPECT_TRUE(platform.calls().empty());
    EXPECT_EQ(book.started(), 0);
}

TEST_F(Lifecycle, ToggleTunOffWhileConnectedReconnectsInSystemProxyMode) {
    placeCoreFile();
    writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1","tunEnabled":true})");
    platform.elevated = true;
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_EQ(m.Snapshot().StatusMessage, "虚拟网卡已连接");
    platform.clearCalls();

    m.ToggleTun(false, nullptr);
    ASSERT_TRUE(waitUntil([&] { return m.Snapshot().IsConnected; }));
    EXPECT_EQ(m.Snapshot().StatusMessage, "已连接");
    EXPECT_FALSE(savedConfig().TunEnabled);
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy"),
              (Calls{"applySystemProxy false 17890", "applySystemProxy true 17890"}));
    EXPECT_EQ(book.started(), 2);
}

TEST_F(Lifecycle, TunOnAStandardAccountIsRefusedWithoutAPromptAndLeavesTheConnectionAlone) {
    // A standard account's consent prompt asks for an administrator's password, and
    // the elevated copy would then run as that administrator: another profile, another
    // configuration, another registry. So no relaunch is even tried.
    placeCoreFile();
    writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1","tunEnabled":true})");
    VPNManager& m = makeManagerFor(controller);
    platform.administrator = false;
    platform.relaunchResult = true;  // were it asked, the relaunch would go ahead
    int quits = 0;

    m.Connect([&] { ++quits; });  // a connect with TUN on, e.g. at start with --auto-connect
    ManagerState s = m.Snapshot();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(platform.callsStartingWith("relaunchAsAdmin").empty());
    EXPECT_FALSE(s.IsBusy);
    EXPECT_FALSE(s.TunEnabled);
    EXPECT_FALSE(savedConfig().TunEnabled);
    EXPECT_EQ(s.ErrorMessage, "TUN 模式需要管理员账户");

    // Switched on from the page while connected: the connection stays as it is.
    ASSERT_TRUE(connectAndWait(m));
    platform.clearCalls();
    m.ToggleTun(true, [&] { ++quits; });
    s = m.Snapshot();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(platform.callsStartingWith("relaunchAsAdmin").empty());
    EXPECT_TRUE(s.IsConnected) << "the connection was dropped for a switch that cannot happen";
    EXPECT_TRUE(platform.callsStartingWith("killOrphanCore").empty());
    EXPECT_FALSE(s.TunEnabled);
    EXPECT_FALSE(savedConfig().TunEnabled);
    EXPECT_EQ(s.ErrorMessage, "TUN 模式需要管理员账户");
    EXPECT_EQ(book.started(), 1);
}

struct ElevationCase {
    const char* name;
    bool connectedBefore;
    bool relaunch;
};

void PrintTo(const ElevationCase& c, std::ostream* os) { *os << c.name; }

class ToggleTunElevation : public Lifecycle, public ::testing::WithParamInterface<ElevationCase> {};

TEST_P(ToggleTunElevation, AskedYesQuitsAskedNoDropsBackToTheSystemProxy) {
    const ElevationCase& c = GetParam();
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    if (c.connectedBefore) {
        ASSERT_TRUE(connectAndWait(m));
    }
    platform.relaunchResult = c.relaunch;
    platform.clearCalls();

    int quits = 0;
    m.ToggleTun(true, [&] { ++quits; });
    const ManagerState s = m.Snapshot();
    EXPECT_FALSE(s.IsConnected);  // a connection is dropped before the relaunch and not restored
    EXPECT_EQ(platform.callsStartingWith("relaunchAsAdmin"), Calls{"relaunchAsAdmin " + m.exePath() + " --auto-connect"});
    if (c.relaunch) {
        EXPECT_EQ(quits, 1);
        EXPECT_TRUE(savedConfig().TunEnabled);
        EXPECT_EQ(s.ErrorMessage, "");
    } else {
        EXPECT_EQ(quits, 0);
        EXPECT_FALSE(s.TunEnabled);
        EXPECT_FALSE(savedConfig().TunEnabled);
        EXPECT_EQ(s.ErrorMessage, "未授予管理员权限，保持系统代理模式");
    }
    EXPECT_EQ(platform.callsStartingWith("killOrphanCore").size(), c.connectedBefore ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToggleTunElevation,
                         ::testing::Values(ElevationCase{"IdleYes", false, true},
                                           ElevationCase{"IdleNo", false, false},
                                           ElevationCase{"ConnectedYes", true, true},
                                           ElevationCase{"ConnectedNo", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlo
