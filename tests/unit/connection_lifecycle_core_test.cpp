// The whole lifecycle against the real stand-in core: started hidden by the real
// process layer (through the recording platform), with its controller on a port of
// the test's choosing, so these tests may run beside others. Portable: under Wine
// the core is testcore.exe copied in as brevane-core.exe.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <thread>

#include "manager/vpn_manager.h"
#include "models/app_config.h"
#include "net/http_client.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"
#include "util/paths.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

// How long a test waits for something that must happen before it fails.
constexpr auto kBound = 20s;

class RealCore : public ManagerFixture {
protected:
    RealCore() {
        placeTestcore();
        useRealProcesses();
        port = testing::freeLoopbackPort();
        options.controllerPort = port;
    }
    // Knobs of the stand-in core; the port is always ours.
    void knobs(nlohmann::json k = nlohmann::json::object()) {
        k["port"] = port;
        writeFile(dataFile("testcore.json"), k.dump());
    }
    // Every request the core received, oldest first.
    std::vector<nlohmann::json> coreRequests() {
        std::vector<nlohmann::json> out;
        if (!testing::fileExists(dataFile("requests.log"))) return out;
        std::istringstream lines(readFile(dataFile("requests.log")));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::vector<std::string> coreRequestLines() {
        std::vector<std::string> out;
        for (const auto& r : coreRequests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
        return out;
    }
    std::optional<net::HttpResponse> ask(const std::string& method, const std::string& target, const std::string& secret) {
        net::HttpRequest request{method, target, {}, {}};
        if (!secret.empty()) request.headers.emplace_back("Authorization", "Bearer " + secret);
        return net::httpRequest("127.0.0.1", port, request, 3s);
    }
    // GET `target` and its JSON body; a missing reply is a failure of the test (and a
    // null value), never a read of an empty optional.
    nlohmann::json askJson(const std::string& target, const std::string& secret) {
        const auto reply = ask("GET", target, secret);
        if (!reply) {
            ADD_FAILURE() << "the core did not answer GET " << target;
            return nullptr;
        }
        return nlohmann::json::parse(reply->body, nullptr, false);
    }

    // The state's error and the core's own words, for a failure message.
    std::string why(VPNManager& m) {
        const std::string log = testing::fileExists(dataFile("core.log")) ? readFile(dataFile("core.log")) : "";
        return m.Snapshot().ErrorMessage + "\n" + log;
    }

    int port = 0;
};

TEST_F(RealCore, ConnectStartsTheCoreWaitsForItAndSwitchesTheProxyOn) {
    knobs({{"readyAfterMs", 300}});
    VPNManager& m = makeManager();
    m.Connect(nullptr);
    EXPECT_EQ(m.Snapshot().StatusMessage, "正在启动…");
    ASSERT_TRUE(waitIdle(m));
    const ManagerState s = m.Snapshot();
    ASSERT_TRUE(s.IsConnected) << why(m);
    EXPECT_EQ(s.StatusMessage, "已连接");
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy"), std::vector<std::string>{"applySystemProxy true 17890"});
    EXPECT_NE(readFile(dataFile("core.log")).find("testcore: starting"), std::string::npos);

    // Every request of ours carried the secret the document gave the core ...
    const auto requests = coreRequests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r["authorization"], "Bearer " + m.controllerSecret()) << r.dump();
    // ... and the core refuses anyone without it.
    for (const std::string secret : {"", "0123456789abcdef0123456789abcdef"}) {
        const auto refused = ask("GET", "/version", secret);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
    }

    m.Disconnect();
    EXPECT_FALSE(ask("GET", "/version", m.controllerSecret()).has_value());  // the core is gone
}

TEST_F(RealCore, AfterAWakeTheCoresConnectionsAreClosedAndACoreTheSleepWedgedIsReplaced) {
    knobs({{"wedgeFile", "wedge"}});
    options.healthCheckTimeout = 300ms;
    VPNManager& m = makeManager();
    ASSERT_TRUE(connectAndWait(m)) << why(m);
    const auto count = [&](const std::string& line) {
        const auto lines = coreRequestLines();
        return std::count(lines.begin(), lines.end(), line);
    };
    const auto versions = count("GET /version");
    m.SystemWoke();
    ASSERT_TRUE(waitUntil([&] { return count("DELETE /connections") == 1; }, kBound)) << why(m);
    // Counted once the check is over: a second one would come after the first DELETE.
    ASSERT_TRUE(ManagerTestAccess::waitForGapChecks(m, kBound));
    EXPECT_EQ(count("DELETE /connections"), 1);
    EXPECT_EQ(count("GET /version"), versions + 1);
    EXPECT_EQ(book.started(), 1);

    // The sleep leaves the core hanging: it reads requests and answers none. It takes
    // the file away as it wedges (at its next traffic line, at the latest a second on):
    // only then is the event sent, so the core started after it finds no file.
    writeFile(dataFile("wedge"), "");
    ASSERT_TRUE(waitUntil([&] { return !testing::fileExists(dataFile("wedge")); }, kBound)) << "the core did not wedge";
    m.NetworkChanged();
    ASSERT_TRUE(waitUntil([&] { return book.started() == 2; }, kBound)) << why(m);
    const auto answers = [&] {
        const auto reply = ask("GET", "/version", m.controllerSecret());
        return reply && reply->status == 200;
    };
    ASSERT_TRUE(waitUntil(answers, kBound)) << "the new core does not answer: " << why(m);
    // Both cores log into the same file; the new core's stream is the one it received.
    // (Counting all streams cannot tell: the connect's stream sends no request at all
    // when the wake replaces it first.)
    const long long replacement = book.processId(1);
    ASSERT_NE(replacement, 0);
    const auto streamsOf = [&](long long pid) {
        const auto requests = coreRequests();
        return std::count_if(requests.begin(), requests.end(), [&](const nlohmann::json& r) {
            return r.value("pid", 0LL) == pid && r.value("method", "") == "GET" && r.value("target", "") == "/traffic";
        });
    };
    ASSERT_TRUE(waitUntil([&] { return streamsOf(replacement) == 1; }, kBound)) << "no stream from the new core";
    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected) << why(m);
    EXPECT_EQ(s.ErrorMessage, "");
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy"), std::vector<std::string>{"applySystemProxy true 17890"});
    EXPECT_EQ(count("DELETE /connections"), 1) << "the wedged core answered";
}

TEST_F(RealCore, ACoreWhoseControllerNeverAnswersIsKilledAfterTheAttempts) {
    knobs({{"neverReady", true}});
    options.controllerAttempts = 5;
    options.controllerAttemptTimeout = 200ms;
    options.controllerPause = 20ms;
    // No kill by image name here: only the program's own ending of its core counts.
    platform.killOrphanCoreImpl = nullptr;
    VPNManager& m = makeManager();
    m.Connect(nullptr);
    ASSERT_TRUE(waitIdle(m));
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核启动超时，请重试或关闭 TUN 使用系统代理");
    EXPECT_FALSE(ManagerTestAccess::hasCore(m));
    ASSERT_EQ(book.started(), 1);
    // The process really ended: waited for here, ended by nobody but the program.
    EXPECT_TRUE(book.allEnded(kBound));
}

TEST_F(RealCore, ACoreThatExitsWhileConnectedIsNoticed) {
    knobs({{"exitAfterMs", 1500}, {"exitCode", 3}});
    VPNManager& m = makeManager();
    ASSERT_TRUE(connectAndWait(m)) << why(m);
    ASSERT_TRUE(waitUntil([&] { return !m.Snapshot().IsConnected; }));
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核已意外退出，请重新连接");
    EXPECT_EQ(platform.callsStartingWith("applySystemProxy").back(), "applySystemProxy false 17890");
}

TEST_F(RealCore, ModeSwitchAndReloadReachTheCoreAndKeepTheSecret) {
    knobs();
    VPNManager& m = makeManager();
    ASSERT_TRUE(connectAndWait(m)) << why(m);

    m.SwitchMode("global");
    auto configs = ask("GET", "/configs", m.controllerSecret());
    ASSERT_TRUE(configs);
    EXPECT_EQ(nlohmann::json::parse(configs->body)["mode"], "global");
    auto global = ask("GET", "/proxies/GLOBAL", m.controllerSecret());
    ASSERT_TRUE(global);
    EXPECT_EQ(nlohmann::json::parse(global->body)["now"], "PROXY");

    m.updateConfig([](AppConfig& c) { c.AllowLan = true; });
    m.ReloadRules();
    configs = ask("GET", "/configs", m.controllerSecret());
    ASSERT_TRUE(configs);
    EXPECT_EQ(configs->status, 200);  // the reloaded document kept our secret
    EXPECT_EQ(nlohmann::json::parse(configs->body)["allow-lan"], true);
    const auto lines = coreRequestLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PUT /configs?force=true"), lines.end());
}

TEST_F(RealCore, LatencyConnectionsAndRatesComeFromTheCore) {
    nlohmann::json connections = nlohmann::json::array();
    for (int i = 0; i < 25; ++i)
        connections.push_back({{"id", std::to_string(i)},
                               {"metadata", {{"host", "site" + std::to_string(i % 22) + ".example"}, {"destinationIP", ""}}},
                               {"chains", {"CloudCone-LA", "PROXY"}},
                               {"rule", "Match"}});
    knobs({{"delays", {{"CloudCone-LA-CF", {{"status", 504}}}, {"CloudCone-LA-HY2", 0}, {"CloudCone-LA", 180}}},
           {"connections", connections},
           {"traffic", {{"up", 1200}, {"down", 3400}, {"intervalMs", 50}}},
           {"trafficLines", {"not json", "{\"up\":"}}});
    VPNManager& m = makeManager();
    ASSERT_TRUE(connectAndWait(m)) << why(m);

    // The connect started a latency test of its own.
    ASSERT_TRUE(waitUntil([&] { return m.Snapshot().LatencyMs.has_value(); }));
    EXPECT_EQ(m.Snapshot().LatencyMs, 180);
    ASSERT_TRUE(waitUntil([&] { return m.Snapshot().UpSpeed == 1200; }));
    EXPECT_EQ(m.Snapshot().DownSpeed, 3400);

    const auto rows = m.FetchConnections();
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0], (ConnectionItem{"site0.example", "Match", "CloudCone-LA"}));
    EXPECT_EQ(rows[19].Host, "site19.example");

    m.Disconnect();
    const ManagerState s = m.Snapshot();
    EXPECT_EQ(s.UpSpeed, 0);
    EXPECT_FALSE(s.LatencyMs.has_value());
}

// The GLOBAL selection, at connect and on a live switch, against a core that fails
// the first selections as told: one failure is retried; when the retry fails too, a
// connect fails with the core stopped and the proxy never on, and a live switch goes
// back to rule mode in the core and in the configuration.
struct GlobalCase {
    const char* name;
    bool atConnect;           // else: connected in rule mode, then switched to global
    nlohmann::json failures;  // the core's globalSelect knob
    bool endsGlobal;
};

void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.name; }

class GlobalSelection : public RealCore, public ::testing::WithParamInterface<GlobalCase> {};

TEST_P(GlobalSelection, IsRetriedOnceAndNeverClaimedWhenItFailed) {
    const GlobalCase& c = GetParam();
    knobs({{"globalSelect", c.failures}});
    if (c.atConnect) writeConfigFile(R"({"apiBaseURL":"http://127.0.0.1:1","mode":"global"})");
    platform.killOrphanCoreImpl = nullptr;  // a stopped core must be the program's doing
    VPNManager& m = makeManager();
    if (c.atConnect) {
        m.Connect(nullptr);
        ASSERT_TRUE(waitIdle(m));
    } else {
        ASSERT_TRUE(connectAndWait(m)) << why(m);
        m.SwitchMode("global");
    }

    const auto lines = coreRequestLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PUT /proxies/GLOBAL"), 2);
    const ManagerState s = m.Snapshot();
    if (c.endsGlobal) {
        ASSERT_TRUE(s.IsConnected) << why(m);
        EXPECT_EQ(s.ErrorMessage, "");
        EXPECT_EQ(s.Mode, "global");
        EXPECT_EQ(askJson("/proxies/GLOBAL", m.controllerSecret())["now"], "PROXY");
        EXPECT_EQ(askJson("/configs", m.controllerSecret())["mode"], "global");
        return;
    }
    EXPECT_EQ(s.ErrorMessage, "全局模式设置失败，请重试");
    if (c.atConnect) {
        EXPECT_FALSE(s.IsConnected);
        EXPECT_FALSE(s.IsBusy);
        EXPECT_EQ(s.StatusMessage, "未连接");
        EXPECT_FALSE(ManagerTestAccess::hasCore(m));
        EXPECT_TRUE(book.allEnded(kBound)) << "the core was not stopped";
        EXPECT_EQ(platform.callsStartingWith("applySystemProxy"), std::vector<std::string>{"applySystemProxy false 17890"});
        EXPECT_EQ(s.Mode, "global");  // the user's choice, for the next try
    } else {
        EXPECT_TRUE(s.IsConnected);
        EXPECT_EQ(s.Mode, "rule");
        EXPECT_EQ(LoadAppConfig(m.configPath(), "").Mode, "rule");
        EXPECT_EQ(askJson("/configs", m.controllerSecret())["mode"], "rule");
        EXPECT_EQ(platform.callsStartingWith("applySystemProxy"), std::vector<std::string>{"applySystemProxy true 17890"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalSelection,
    ::testing::Values(GlobalCase{"ConnectRetriesAfterNoReply", true, {"close"}, true},
                      GlobalCase{"ConnectRetriesAfterARefusal", true, {400}, true},
                      GlobalCase{"ConnectFailsWhenTheRetryFailsToo", true, {"close", 400}, false},
                      GlobalCase{"SwitchRetriesAfterNoReply", false, {"close"}, true},
                      GlobalCase{"SwitchGoesBackToRuleWhenTheRetryFailsToo", false, {400, "close"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealCore, ARuleTheCoreRefusesIsKeptAndTheLineSaysWhy) {
    knobs({{"reloadError", "rules[0] [IP-CIDR,1.2.3.4/+8,DIRECT] error: invalid prefix"}});
    VPNManager& m = makeManager();
    ASSERT_TRUE(connectAndWait(m)) << why(m);
    const CustomRule rule{"1.2.3.4/+8", "DIRECT"};
    m.updateConfig([&](AppConfig& c) { c.CustomRules.push_back(rule); });
    m.ReloadRules();

    const ManagerState s = m.Snapshot();
    EXPECT_EQ(s.ErrorMessage, "规则已保存，但内核未能加载新规则: rules[0] [IP-CIDR,1.2.3.4/+8,DIRECT] error: invalid prefix");
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.CustomRules, std::vector<CustomRule>{rule});
    EXPECT_EQ(LoadAppConfig(m.configPath(), "").CustomRules, std::vector<CustomRule>{rule});
}

}  // namespace
}  // namespace orlo
