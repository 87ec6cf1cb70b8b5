// The controller client against a stand-in controller: the requests each operation
// makes, connected and not, and what it keeps of the replies.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "manager/manager_state.h"
#include "manager/vpn_manager.h"
#include "models/app_config.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"
#include "util/paths.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::ManagerFixture;
using testing::readFile;
using testing::TestConnection;
using testing::TestRequest;
using testing::waitUntil;
using testing::writeFile;

using Lines = std::vector<std::string>;

const std::string kProbe = "/delay?timeout=8000&url=http://www.gstatic.com/generate_204";

class ControllerClient : public ManagerFixture {
protected:
    ~ControllerClient() override { manager.reset(); }  // before the controller goes

    // A manager connected to the stand-in controller, with the connect's own latency
    // test finished (it tries all three names, which answer 404 by default).
    VPNManager& connected() {
        placeCoreFile();
        VPNManager& m = makeManagerFor(controller);
        EXPECT_TRUE(connectAndWait(m));
        // The connect's own requests are all in before a test counts its own.
        EXPECT_TRUE(waitUntil([&] { return delayRequests().size() == 3 && !controller.linesFor("/traffic").empty(); }));
        return m;
    }
    Lines delayRequests() const {
        Lines out;
        for (const auto& line : controller.requestLines())
            if (line.find("/delay") != std::string::npos) out.push_back(line);
        return out;
    }
    // Requests that arrived after the first `skip` ones, as "METHOD target".
    Lines requestsAfter(std::size_t skip) const {
        const Lines all = controller.requestLines();
        return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
    }
    TestRequest lastRequest() const { return controller.requests().back(); }
    AppConfig savedConfig() { return LoadAppConfig(dataFile("app_config.json"), ""); }

    FakeController controller;
};

// --- SwitchMode -------------------------------------------------------------------------

TEST_F(ControllerClient, SwitchModeStoresGlobalOnlyForExactlyGlobalAndAsksNothingWhileIdle) {
    VPNManager& m = makeManagerFor(controller);
    const std::pair<const char*, const char*> cases[] = {
        {"global", "global"}, {"Global", "rule"}, {"GLOBAL", "rule"}, {"", "rule"}, {" global", "rule"},
        {"rule", "rule"},     {"direct", "rule"},
    };
    for (const auto& [given, stored] : cases) {
        m.SwitchMode(given);
        EXPECT_EQ(m.Snapshot().Mode, stored) << '"' << given << '"';
        EXPECT_EQ(savedConfig().Mode, stored) << '"' << given << '"';
    }
    EXPECT_TRUE(controller.requestLines().empty());
}

TEST_F(ControllerClient, SwitchModeWhileConnectedPatchesTheModeThenSelectsGlobal) {
    VPNManager& m = connected();
    std::size_t before = controller.requestLines().size();
    m.SwitchMode("global");
    EXPECT_EQ(requestsAfter(before), (Lines{"PATCH /configs", "PUT /proxies/GLOBAL"}));
    const auto requests = controller.requests();
    const TestRequest& patch = requests[before];
    EXPECT_EQ(patch.body, R"({"mode":"global"})");
    EXPECT_EQ(patch.header("Content-Type"), "application/json");
    EXPECT_EQ(requests.back().body, R"({"name":"PROXY"})");
    EXPECT_EQ(savedConfig().Mode, "global");

    before = controller.requestLines().size();
    m.SwitchMode("rule");
    EXPECT_EQ(requestsAfter(before), Lines{"PATCH /configs"});
    EXPECT_EQ(lastRequest().body, R"({"mode":"rule"})");
}

TEST_F(ControllerClient, SwitchModeSelectsGlobalEvenWhenThePatchGetsNoReply) {
    VPNManager& m = connected();
    controller.setSilent("PATCH /configs");
    const std::size_t before = controller.requestLines().size();
    m.SwitchMode("global");
    EXPECT_EQ(requestsAfter(before), (Lines{"PATCH /configs", "PUT /proxies/GLOBAL"}));
    EXPECT_EQ(m.Snapshot().Mode, "global");
}

// The core refuses the switch (an error status, its "Body invalid"): it keeps running
// the mode it ran, and the page must show that one, with the error line.
TEST_F(ControllerClient, AModeTheCoreRefusesIsReportedAndThePageKeepsTheModeTheCoreRuns) {
    VPNManager& m = connected();
    controller.setReply("PATCH /configs", 400, R"({"message":"Body invalid"})");
    std::size_t before = controller.requestLines().size();
    m.SwitchMode("global");
    EXPECT_EQ(requestsAfter(before), Lines{"PATCH /configs"}) << "nothing selected for a mode the core refused";
    ManagerState s = m.Snapshot();
    EXPECT_EQ(s.Mode, "rule");
    EXPECT_EQ(s.ErrorMessage, "切换模式失败，请重试");
    EXPECT_EQ(savedConfig().Mode, "rule");

    // The other way round: a core running global mode that refuses rule mode.
    controller.clearFaults();
    m.SwitchMode("global");
    s = m.Snapshot();
    EXPECT_EQ(s.Mode, "global");
    EXPECT_EQ(s.ErrorMessage, "") << "a switch that worked clears the line";
    controller.setReply("PATCH /configs", 400, R"({"message":"Body invalid"})");
    m.SwitchMode("rule");
    s = m.Snapshot();
    EXPECT_EQ(s.Mode, "global");
    EXPECT_EQ(s.ErrorMessage, "切换模式失败，请重试");
    EXPECT_EQ(savedConfig().Mode, "global");
}

// The GLOBAL selection fails after a reload in global mode, and the core then also
// refuses to go back to rule mode: it runs global mode, and the page says so.
TEST_F(ControllerClient, AFallBackToRuleModeThatTheCoreRefusesKeepsShowingGlobal) {
    VPNManager& m = connected();
    m.SwitchMode("global");
    ASSERT_EQ(m.Snapshot().Mode, "global");
    controller.setReply("PUT /proxies/GLOBAL", 400, R"({"message":"Selector update error: proxy not exist"})");
    controller.setReply("PATCH /configs", 400, R"({"message":"Body invalid"})");
    const std::size_t before = controller.requestLines().size();
    m.ReloadRules();
    EXPECT_EQ(requestsAfter(before),
              (Lines{"PUT /configs?force=true", "PUT /proxies/GLOBAL", "PUT /proxies/GLOBAL", "PATCH /configs"}));
    const ManagerState s = m.Snapshot();
    EXPECT_EQ(s.Mode, "global");
    EXPECT_EQ(s.ErrorMessage, "全局模式设置失败，请重试");
    EXPECT_EQ(savedConfig().Mode, "global");

    // When the core takes rule mode, the page follows it there.
    controller.clearFaults();
    controller.setReply("PUT /proxies/GLOBAL", 400, R"({"message":"Selector update error: proxy not exist"})");
    m.ReloadRules();
    EXPECT_EQ(m.Snapshot().Mode, "rule");
    EXPECT_EQ(savedConfig().Mode, "rule");
}

// --- ReloadRules ------------------------------------------------------------------------

TEST_F(ControllerClient, ReloadRulesWhileIdleSavesButLeavesTheDocumentAlone) {
    VPNManager& m = makeManagerFor(controller);
    writeFile(m.yamlPath(), "previous document");
    m.updateConfig([](AppConfig& c) { c.CustomRules.push_back({"example.org", "DIRECT"}); });
    m.ReloadRules();
    EXPECT_EQ(savedConfig().CustomRules, (std::vector<CustomRule>{{"example.org", "DIRECT"}}));
    EXPECT_EQ(readFile(m.yamlPath()), "previous document");
    EXPECT_TRUE(controller.requestLines().empty());
}

TEST_F(ControllerClient, ReloadRulesWhileConnectedRewritesTheDocumentAndReloadsIt) {
    VPNManager& m = connected();
    m.updateConfig([](AppConfig& c) { c.CustomRules.push_back({"reload-test.example", "DIRECT"}); });
    std::size_t before = controller.requestLines().size();
    m.ReloadRules();
    // Rule mode: no GLOBAL selection.
    EXPECT_EQ(requestsAfter(before), Lines{"PUT /configs?force=true"});
    const TestRequest put = lastRequest();
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(put.body);
    EXPECT_EQ(body, (nlohmann::json{{"path", m.yamlPath()}}));
    const std::string yaml = readFile(m.yamlPath());
    EXPECT_NE(yaml.find("reload-test.example"), std::string::npos);
    // The reloaded document keeps the secret, or the core would refuse us from now on.
    EXPECT_NE(yaml.find(m.controllerSecret()), std::string::npos);
    EXPECT_EQ(savedConfig().CustomRules.size(), 1u);

    m.updateConfig([](AppConfig& c) { c.Mode = "global"; });
    before = controller.requestLines().size();
    m.ReloadRules();
    EXPECT_EQ(requestsAfter(before), (Lines{"PUT /configs?force=true", "PUT /proxies/GLOBAL"}));
}

// A reload that fails while connected keeps the rule (in memory and in the file) and
// says on the error line that the core did not take it, with the reason when known.
// The next reload that works clears the line.
class ReloadFailures;

struct ReloadFailureCase {
    const char* name;
    std::function<void(ReloadFailures&, VPNManager&)> stage;
    std::function<void(ReloadFailures&, VPNManager&)> unstage;
    std::string message;  // the whole line, or its start when `exact` is false
    bool exact;
    bool reloadRequested;  // whether the core was asked at all
};

void PrintTo(const ReloadFailureCase& c, std::ostream* os) { *os << c.name; }

class ReloadFailures : public ControllerClient, public ::testing::WithParamInterface<ReloadFailureCase> {
public:
    using ControllerClient::controller;
};

TEST_P(ReloadFailures, KeepTheRuleAndSayThatTheCoreDidNotTakeIt) {
    const ReloadFailureCase& c = GetParam();
    VPNManager& m = connected();
    c.stage(*this, m);
    const CustomRule rule{"refused.example", "DIRECT"};
    m.updateConfig([&](AppConfig& cfg) { cfg.CustomRules.push_back(rule); });
    const std::size_t before = controller.requestLines().size();
    m.ReloadRules();

    ManagerState s = m.Snapshot();
    if (c.exact) {
        EXPECT_EQ(s.ErrorMessage, c.message);
    } else {
        EXPECT_EQ(s.ErrorMessage.rfind(c.message, 0), 0u) << s.ErrorMessage;
        EXPECT_GT(s.ErrorMessage.size(), c.message.size()) << "no reason given";
    }
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.CustomRules, std::vector<CustomRule>{rule});
    EXPECT_EQ(savedConfig().CustomRules, std::vector<CustomRule>{rule});
    EXPECT_EQ(requestsAfter(before), c.reloadRequested ? Lines{"PUT /configs?force=true"} : Lines{});

    c.unstage(*this, m);
    m.ReloadRules();
    s = m.Snapshot();
    EXPECT_EQ(s.ErrorMessage, "");
    EXPECT_NE(readFile(m.yamlPath()).find("refused.example"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadFailures,
    ::testing::Values(
        ReloadFailureCase{"TheCoreRefusesTheDocument",
                          [](ReloadFailures& t, VPNManager&) {
                              t.controller.setReply("PUT /configs", 400,
                                                    R"({"message":"rules[0] [IP-CIDR,1.2.3.4/+8,DIRECT] error"})");
                          },
                          [](ReloadFailures& t, VPNManager&) { t.controller.clearFaults(); },
                          "规则已保存，但内核未能加载新规则: rules[0] [IP-CIDR,1.2.3.4/+8,DIRECT] error", true, true},
        ReloadFailureCase{"TheCoreRefusesWithoutSayingWhy",
                          [](ReloadFailures& t, VPNManager&) { t.controller.setReply("PUT /configs", 500, ""); },
                          [](ReloadFailures& t, VPNManager&) { t.controller.clearFaults(); },
                          "规则已保存，但内核未能加载新规则: HTTP 500", true, true},
        ReloadFailureCase{"NoReply",
                          [](ReloadFailures& t, VPNManager&) { t.controller.setSilent("PUT /configs"); },
                          [](ReloadFailures& t, VPNManager&) { t.controller.clearFaults(); },
                          "规则已保存，但内核未能加载新规则: ", false, true},
        ReloadFailureCase{"TheDocumentCannotBeWritten",
                          [](ReloadFailures&, VPNManager& m) {
                              // A folder where the document must go.
                              std::filesystem::remove(fsPath(m.yamlPath()));
                              std::filesystem::create_directories(fsPath(m.yamlPath()));
                          },
                          [](ReloadFailures&, VPNManager& m) { std::filesystem::remove(fsPath(m.yamlPath())); },
                          "规则已保存，但内核未能加载新规则: ", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- TestLatency ------------------------------------------------------------------------

TEST_F(ControllerClient, TestLatencyWhileIdleClearsTheLatencyWithoutAsking) {
    VPNManager& m = makeManagerFor(controller);
    ManagerTestAccess::setMeasurements(m, 42, 0, 0);
    m.TestLatency();
    EXPECT_FALSE(m.Snapshot().LatencyMs.has_value());
    EXPECT_TRUE(controller.requestLines().empty());
}

struct DelayReply {
    int status;  // 0: the connection closes without a reply
    std::string body;
};

struct LatencyCase {
    const char* name;
    DelayReply cf, hy2, plain;
    std::optional<std::int64_t> expected;  // none: the previous value (77) stays
    std::size_t requests;
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class Latency : public ControllerClient, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(Latency, TriesTheThreeProxiesInOrderUntilOneAnswersADelay) {
    const LatencyCase& c = GetParam();
    VPNManager& m = connected();
    const std::pair<const char*, DelayReply> replies[] = {
        {"CloudCone-LA-CF", c.cf}, {"CloudCone-LA-HY2", c.hy2}, {"CloudCone-LA", c.plain}};
    for (const auto& [name, reply] : replies) {
        if (reply.status == 0) {
            controller.setSilent(std::string("GET /proxies/") + name + "/delay");
        } else {
            controller.setDelayReply(name, reply.status, reply.body);
        }
    }
    ManagerTestAccess::setMeasurements(m, 77, 0, 0);
    const std::size_t before = controller.requestLines().size();
    m.TestLatency();

    EXPECT_EQ(m.Snapshot().LatencyMs, c.expected ? c.expected : std::optional<std::int64_t>(77));
    const Lines all = {"GET /proxies/CloudCone-LA-CF" + kProbe, "GET /proxies/CloudCone-LA-HY2" + kProbe,
                       "GET /proxies/CloudCone-LA" + kProbe};
    EXPECT_EQ(requestsAfter(before), Lines(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.requests)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Latency,
    ::testing::Values(
        LatencyCase{"FirstAnswers", {200, R"({"delay":42})"}, {200, R"({"delay":1})"}, {200, R"({"delay":2})"}, 42, 1},
        LatencyCase{"ErrorThenZeroThenDelay",
                    {503, R"({"message":"An error occurred in the delay test"})"},
                    {200, R"({"delay":0})"},
                    {200, R"({"delay":180})"},
                    180,
                    3},
        LatencyCase{"NoReplyThenDelay", {0, ""}, {200, R"({"DELAY":55})"}, {200, R"({"delay":3})"}, 55, 2},
        LatencyCase{"AllFailKeepsThePreviousValue",
                    {504, R"({"message":"Timeout"})"},
                    {200, "not json"},
                    {404, R"({"message":"Resource not found"})"},
                    std::nullopt,
                    3},
        LatencyCase{"ADelayWithAnErrorStatusDoesNotCount",
                    {500, R"({"delay":99})"},
                    {200, R"({"delay":-5})"},
                    {200, R"({"delay":"12"})"},
                    std::nullopt,
                    3}),
    [](const auto& info) { return std::string(info.param.name); });

// --- FetchConnections ---------------------------------------------------------------------

nlohmann::json connection(const std::string& host, const std::string& ip, const std::string& rule,
                          const nlohmann::json& chains) {
    return {{"id", "00000000-0000-0000-0000-000000000000"},
            {"metadata",
             {{"network", "tcp"}, {"host", host}, {"destinationIP", ip}, {"destinationPort", "443"}, {"process", ""}}},
            {"upload", 1},
            {"download", 2},
            {"start", "2024-01-01T00:00:00Z"},
            {"chains", chains},
            {"rule", rule},
            {"rulePayload", ""}};
}

std::string connectionsReply(const nlohmann::json& list) {
    return nlohmann::json{{"downloadTotal", 1}, {"uploadTotal", 2}, {"connections", list}, {"memory", 3}}.dump();
}

TEST_F(ControllerClient, FetchConnectionsKeysByHostOrAddressDropsRepeatsAndKeepsTwenty) {
    VPNManager& m = connected();
    nlohmann::json list = nlohmann::json::array();
    list.push_back(connection("  spaced.example ", "1.1.1.1", "DomainSuffix", {"CloudCone-LA", "PROXY"}));
    list.push_back(connection("spaced.example", "2.2.2.2", "Match", {"DIRECT"}));  // same key: dropped
    list.push_back(connection("", " 9.9.9.9 ", "GeoIP", nlohmann::json::array()));
    list.push_back(connection(" ", "", "Match", {"DIRECT"}));  // no key: dropped
    for (int i = 0; i < 25; ++i)
        list.push_back(connection("host" + std::to_string(i) + ".example", "", "Match", {"PROXY"}));
    controller.setConnectionsBody(connectionsReply(list));

    const std::vector<ConnectionItem> rows = m.FetchConnections();
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0], (ConnectionItem{"spaced.example", "DomainSuffix", "CloudCone-LA"}));
    EXPECT_EQ(rows[1], (ConnectionItem{"9.9.9.9", "GeoIP", ""}));
    for (std::size_t i = 2; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], (ConnectionItem{"host" + std::to_string(i - 2) + ".example", "Match", "PROXY"}));
    EXPECT_EQ(lastRequest().method + " " + lastRequest().target, "GET /connections");
}

TEST_F(ControllerClient, FetchConnectionsGivesAnEmptyListForNothingOrNonsense) {
    VPNManager& m = connected();
    for (const std::string& body : {connectionsReply(nullptr), connectionsReply(nlohmann::json::array()),
                                   std::string("{\"connections\":"), std::string("[]"), std::string("")}) {
        controller.setConnectionsBody(body);
        const auto rows = m.FetchConnections();
        EXPECT_TRUE(rows.empty()) << body;
        EXPECT_EQ(EncodeConnectionItems(rows), "[]");
    }
}

TEST_F(ControllerClient, FetchConnectionsWhileIdleAsksNothing) {
    VPNManager& m = makeManagerFor(controller);
    controller.setConnectionsBody(connectionsReply({connection("a.example", "", "Match", {"PROXY"})}));
    EXPECT_TRUE(m.FetchConnections().empty());
    EXPECT_TRUE(controller.requestLines().empty());
}

// --- the traffic stream ---------------------------------------------------------------------

TEST_F(ControllerClient, TrafficLinesSetTheRatesBadLinesAreSkippedAndTheStreamComesBack) {
    options.trafficReconnectPause = 400ms;
    std::atomic<std::int64_t> firstEnded{0};
    std::atomic<std::int64_t> secondStarted{0};
    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    controller.setTraffic([&](int n, TestConnection& c) {
        if (n == 1) {
            c.startChunked(200);
            c.chunk("{\"up\":1,\"down\":2}\nnot json\n\n[1,2]\n{\"up\":7");
            c.chunk("}\r\n{\"up\":8,\"down\":9,\"upTotal\":5}\n{\"UP\":3}");  // the last line needs no line feed
            c.endChunks();
            firstEnded = now();
            return;
        }
        secondStarted = now();
        c.stall();
    });
    VPNManager& m = connected();
    // The handler stamps its times a moment after the request is logged: wait for
    // what the gap is computed from, not for the log.
    ASSERT_TRUE(waitUntil([&] { return firstEnded.load() != 0 && secondStarted.load() != 0; }));
    const ManagerState s = m.Snapshot();
    EXPECT_EQ(s.UpSpeed, 3);
    EXPECT_EQ(s.DownSpeed, 0);
    const auto gap = std::chrono::steady_clock::duration(secondStarted - firstEnded);
    EXPECT_GE(gap, 300ms);  // the reconnect waits for its pause
}

TEST_F(ControllerClient, ALineLongerThan64KiBDropsTheReplyAndTheStreamReconnects) {
    controller.setTraffic([](int n, TestConnection& c) {
        c.startChunked(200);
        if (n == 1) {
            c.chunk("{\"up\":1,\"down\":1}\n");
            // 65536 spaces and the line feed: one byte more than a line may have.
            c.chunk(std::string(65536, ' ') + "\n{\"up\":9,\"down\":9}\n");
        }
        c.stall();
    });
    VPNManager& m = connected();
    ASSERT_TRUE(waitUntil([&] { return controller.linesFor("/traffic").size() == 2; }));
    // The first stream was dropped at the long line although its server still holds
    // it open; the line after it was never read, and the second stream is silent.
    EXPECT_EQ(m.Snapshot().UpSpeed, 1);
    EXPECT_EQ(m.Snapshot().DownSpeed, 1);
}

TEST_F(ControllerClient, OnlyTheLatestOfTwoStreamsStoresRates) {
    // The first stream sends its rate every few milliseconds until its client goes;
    // the second sends one line and falls silent, so a later store of the first
    // stream's rate would stay visible.
    std::atomic<bool> firstGone{false};
    controller.setTraffic([&](int n, TestConnection& c) {
        c.startChunked(200);
        if (n == 1) {
            while (c.chunk("{\"up\":1,\"down\":1}\n")) std::this_thread::sleep_for(5ms);
            firstGone = true;
            return;
        }
        c.chunk("{\"up\":2,\"down\":2}\n");
        c.stall();
    });
    VPNManager& m = connected();
    ASSERT_TRUE(waitUntil([&] { return m.Snapshot().UpSpeed == 1; }));
    ManagerTestAccess::startTrafficStream(m);
    ASSERT_TRUE(waitUntil([&] { return m.Snapshot().UpSpeed == 2; }));
    // The first stream's connection is closed: its client has stopped reading.
    ASSERT_TRUE(waitUntil([&] { return firstGone.load(); })) << "the first stream was not ended";
    EXPECT_EQ(m.Snapshot().UpSpeed, 2);
    EXPECT_EQ(m.Snapshot().DownSpeed, 2);
    EXPECT_EQ(controller.linesFor("/traffic").size(), 2u);
}

}  // namespace
}  // namespace orlo
