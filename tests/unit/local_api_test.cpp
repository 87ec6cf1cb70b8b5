// The local control API over real loopback HTTP: a manager on the recording fake
// platform, its page server started as the program starts it, and requests written
// byte by byte, so every status, header and body is the one a browser would see.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "manager/manager_state.h"
#include "manager/vpn_manager.h"
#include "models/app_config.h"
#include "support/fake_platform.h"
#include "support/gate.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "support/zip_reader.h"
#include "util/log.h"
#include "util/paths.h"

namespace orlo {

extern const std::string_view kEmbeddedPage;

namespace {

using namespace std::chrono_literals;
using testing::roundTrip;
using testing::RawReply;
using testing::rawRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

const char* const kApiPaths[] = {
    "/local/api/state",  "/local/api/toggle",      "/local/api/mode",    "/local/api/tun",   "/local/api/lan",
    "/local/api/rules",  "/local/api/connections", "/local/api/latency", "/local/api/quota", "/local/api/autostart",
    "/local/api/reclaim", "/local/api/logfolder", "/local/api/diagnostics",
};

using testing::Gate;

// The longest a test waits for one event; a failing test ends instead of hanging.
constexpr auto kBound = 30s;

void expectRefusal(const RawReply& r) {
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

void expectOk(const RawReply& r) {
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
}

void expectNoCors(const RawReply& r) {
    for (const auto& [name, value] : r.headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
}

// A manager on the recording platform (short timings, fake cores, a stand-in
// controller) with its page server started the way the program starts it.
class LocalApiTest : public testing::ManagerFixture {
protected:
    void SetUp() override { startFor(controller); }

    void startFor(const testing::FakeController& c) {
        makeManagerFor(c);
        const auto ui = manager->StartLocalUI([this] {
            ++quits;
            if (quitAction) quitAction();
        });
        ASSERT_EQ(ui.error, "");
        token = manager->authNonce();
        const std::string prefix = "http://127.0.0.1:";
        ASSERT_EQ(ui.url.rfind(prefix, 0), 0u) << ui.url;
        const auto slash = ui.url.find('/', prefix.size());
        port = std::stoi(ui.url.substr(prefix.size(), slash - prefix.size()));
        ASSERT_EQ(ui.url.substr(slash), "/?token=" + token);
        ASSERT_EQ(token.size(), 32u);
        platform.clearCalls();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    RawReply get(const std::string& target, const Headers& headers = {}) {
        return roundTrip(port, rawRequest("GET", target, host(), headers));
    }

    // An API request the way the page sends it: the token in the header.
    RawReply api(const std::string& path, const std::string& body = "", const std::string& method = "POST") {
        return roundTrip(port, rawRequest(method, path, host(), {{"X-Local-Token", token}}, body));
    }

    nlohmann::json state() {
        const auto r = api("/local/api/state", "", "GET");
        EXPECT_EQ(r.status, 200);
        return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
    }

    // Polls the state until `done` holds or 20 s have passed.
    bool waitForState(const std::function<bool(const nlohmann::json&)>& done) {
        return testing::waitUntil([&] { return done(state()); }, 20s);
    }

    void removeConfigFile() { std::filesystem::remove(fsPath(manager->configPath())); }
    bool configFileMatchesLiveConfig() {
        return testing::fileExists(manager->configPath()) &&
               testing::readFile(manager->configPath()) == EncodeAppConfig(manager->configCopy());
    }

    // Declared before the fixture's manager is made, destroyed before it goes.
    testing::FakeController controller;
    std::function<void()> quitAction;
    std::atomic<int> quits{0};
    std::string token;
    int port = 0;
};

TEST_F(LocalApiTest, PageRouteServesThePageOnlyForTheTokenInTheQuery) {
    const std::string t = token;
    std::string escaped;  // the same token with every character percent-escaped
    for (char c : t) escaped += "%" + std::string(1, "0123456789ABCDEF"[static_cast<unsigned char>(c) >> 4]) +
                                std::string(1, "0123456789ABCDEF"[c & 15]);
    struct Case {
        std::string target;
        bool served;
    } cases[] = {
        {"/?token=" + t, true},
        {"/", false},
        {"/?token=", false},
        {"/?token=wrong", false},
        {"/?token=" + t.substr(0, 31), false},
        {"/?token=" + t + "0", false},
        {"/?TOKEN=" + t, false},
        {"/?token=" + escaped, true},
        {"/?a=1&token=" + t + "&token=wrong", true},
        {"/?token=wrong&token=" + t, false},
        {"/favicon.ico?token=" + t, true},
        {"/favicon.ico", false},
        {"/local/api/state/?token=" + t, true},  // not an API path: the page route
        {"/local/api/state/", false},
        {"/local/api/STATE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = get(c.target);
        expectNoCors(r);
        if (!c.served) {
            expectRefusal(r);
            EXPECT_FALSE(r.hasHeader("Cache-Control"));
            continue;
        }
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.body, kEmbeddedPage);
    }
}

TEST_F(LocalApiTest, ApiRoutesRefuseAnythingButTheHeaderTokenAndDoNothing) {
    platform.relaunchResult = true;  // so that a TUN switch that ran would show
    removeConfigFile();
    const std::string stateBefore = EncodeManagerState(manager->Snapshot());
    const std::string body = R"({"enabled":true,"mode":"global","action":"add","pattern":"x.com","ruleAction":"PROXY"})";
    for (const char* path : kApiPaths) {
        const std::string p = path;
        const RawReply replies[] = {
            roundTrip(port, rawRequest("POST", p, host(), {}, body)),
            roundTrip(port, rawRequest("POST", p + "?token=" + token, host(), {}, body)),
            roundTrip(port, rawRequest("POST", p, host(), {{"X-Local-Token", "wrong"}}, body)),
            roundTrip(port, rawRequest("POST", p, host(), {{"X-Local-Token", token.substr(1)}}, body)),
            roundTrip(port, rawRequest("POST", p, host(), {{"X-Local-Token", ""}}, body)),
            roundTrip(port, rawRequest("OPTIONS", p, host(), {{"Origin", "http://evil.example"}})),
        };
        for (const auto& r : replies) {
            SCOPED_TRACE(p);
            expectRefusal(r);
            expectNoCors(r);
        }
    }
    // Stopping the page server waits for every request; the manager then signals the
    // end of every thread a request started (latency tests, quota refreshes), so a
    // stray action has shown by now.
    ManagerTestAccess::stopLocalUI(*manager);
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(*manager, kBound));
    EXPECT_EQ(platform.calls(), std::vector<std::string>{});
    EXPECT_EQ(quits.load(), 0);
    EXPECT_FALSE(testing::fileExists(manager->configPath()));
    EXPECT_EQ(EncodeManagerState(manager->Snapshot()), stateBefore);
}

TEST_F(LocalApiTest, TokenHeaderNameInAnyCaseAndItsFirstValueCounts) {
    struct Case {
        Headers headers;
        int status;
    } cases[] = {
        {{{"x-local-token", token}}, 200},
        {{{"X-LOCAL-TOKEN", token}}, 200},
        {{{"X-Local-Token", token}, {"X-Local-Token", "wrong"}}, 200},
        {{{"X-Local-Token", "wrong"}, {"x-local-token", token}}, 403},
        {{{"X-Local-Token", " " + token}}, 200},  // HTTP drops white space around a value
        {{{"X-Local-Token", token.substr(0, 16) + "+" + token.substr(17)}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
        EXPECT_EQ(roundTrip(port, rawRequest("GET", "/local/api/state", host(), c.headers)).status, c.status);
    }
}

TEST_F(LocalApiTest, RequestsNamingAnotherHostAreRefusedEvenWithTheToken) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:" + p, true},
        {"localhost:" + p, true},
        {"LocalHost:" + p, true},
        {"", false},  // no Host header at all
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1), false},
        {"rebound.evil.example:" + p, false},
        {"localhost.evil.example:" + p, false},
        {"127.0.0.2:" + p, false},
        {"[::1]:" + p, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        const auto page = roundTrip(port, rawRequest("GET", "/?token=" + token, c.host));
        const auto api = roundTrip(port, rawRequest("GET", "/local/api/state", c.host, {{"X-Local-Token", token}}));
        if (c.allowed) {
            EXPECT_EQ(page.status, 200);
            EXPECT_EQ(api.status, 200);
        } else {
            expectRefusal(page);
            expectRefusal(api);
        }
    }
}

TEST_F(LocalApiTest, StateAnswersEveryMethodWithTheSnapshotAsJson) {
    platform.elevated = true;
    platform.launchAtLogin = true;
    ManagerTestAccess::setMeasurements(*manager, 87, 1200, 3400);
    ManagerTestAccess::setErrorMessage(*manager, "内核已意外退出，请重新连接");
    manager->updateConfig([](AppConfig& c) {
        c.Mode = "global";
        c.AllowLan = true;
        c.BlockQuic = false;
        c.CustomRules = {{"example.org", "DIRECT"}, {"10.0.0.0/8", "REJECT"}};
    });
    const std::string expected =
        R"({"isConnected":false,"isBusy":false,"isElevated":true,"statusMessage":"未连接",)"
        R"("errorMessage":"内核已意外退出，请重新连接","latencyMs":87,"upSpeed":1200,"downSpeed":3400,)"
        R"("launchAtLogin":true,"mode":"global","tunEnabled":false,"allowLan":true,"bypassAppleCN":true,)"
        R"("blockQuic":false,"customRules":[{"pattern":"example.org","action":"DIRECT"},)"
        R"({"pattern":"10.0.0.0/8","action":"REJECT"}],"quota":null,"quotaError":"","connections":null,)"
        R"("proxyTakenOver":false})"
        "\n";
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const auto r = api("/local/api/state", method == std::string("POST") ? "{}" : "", method);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, expected);
        expectNoCors(r);
    }
}

TEST_F(LocalApiTest, ModeBodiesAreReadLeniently) {
    struct Case {
        std::string body;
        std::string stored;
    } cases[] = {
        {R"({"mode":"global"})", "global"},
        {"", "rule"},
        {"{not json", "rule"},
        {R"({"MODE":"global"} and then anything)", "global"},
        {R"({"mode":"global"}{"mode":"rule"})", "global"},
        {R"({"mode":5})", "rule"},
        {R"({"mode":"Global"})", "rule"},
        {R"(["global"])", "rule"},
        {R"({"other":1,"Mode":"global"})", "global"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string before = c.stored == "rule" ? "global" : "rule";
        manager->updateConfig([&](AppConfig& cfg) { cfg.Mode = before; });
        expectOk(api("/local/api/mode", c.body));
        EXPECT_EQ(state()["mode"], c.stored);
        EXPECT_TRUE(configFileMatchesLiveConfig());
    }
}

TEST_F(LocalApiTest, TunBodiesAreReadLenientlyAndAnEmptyOneSwitchesTunOff) {
    platform.elevated = true;  // switching on needs no relaunch
    struct Case {
        std::string body;
        bool on;
    } cases[] = {
        {"", false},
        {R"({"enabled":true})", true},
        {R"({"ENABLED":true} trailing)", true},
        {R"({"enabled":"true"})", false},
        {R"({"enabled":null})", false},
        {"nonsense", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        manager->updateConfig([&](AppConfig& cfg) { cfg.TunEnabled = !c.on; });
        expectOk(api("/local/api/tun", c.body));
        EXPECT_EQ(state()["tunEnabled"], c.on);
        EXPECT_TRUE(configFileMatchesLiveConfig());
    }
    EXPECT_EQ(quits.load(), 0);
}

TEST_F(LocalApiTest, AutostartPassesTheFlagAndTheExecutablePath) {
    struct Case {
        std::string body;
        bool enabled;
    } cases[] = {
        {R"({"enabled":true})", true},
        {"", false},
        {R"({"Enabled":true,"enabled":false})", false},
        {R"({"enabled":1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform.clearCalls();
        expectOk(api("/local/api/autostart", c.body));
        EXPECT_EQ(platform.calls(), std::vector<std::string>{std::string("setLaunchAtLogin ") +
                                                            (c.enabled ? "true " : "false ") + platform.exePath});
    }
}

TEST_F(LocalApiTest, RuleEditsApplyAndEveryRulesRequestSavesTheConfiguration) {
    const auto rules = [&] { return state()["customRules"]; };

    expectOk(api("/local/api/rules", R"({"ACTION":"add","Pattern":"Example.COM","ruleaction":"proxy"})"));
    EXPECT_EQ(rules(), nlohmann::json::parse(R"([{"pattern":"example.com","action":"PROXY"}])"));

    // Only the switch that is present changes.
    expectOk(api("/local/api/rules", R"({"action":"flags","blockQuic":false})"));
    EXPECT_EQ(state()["blockQuic"], false);
    EXPECT_EQ(state()["bypassAppleCN"], true);
    expectOk(api("/local/api/rules", R"({"action":"flags","bypassAppleCN":false,"blockQuic":"yes"})"));
    EXPECT_EQ(state()["blockQuic"], false);
    EXPECT_EQ(state()["bypassAppleCN"], false);

    // No edit, but the configuration is still written out.
    for (const std::string& body : {std::string(R"({"action":"rename","pattern":"example.com"})"), std::string(), std::string("]]")}) {
        SCOPED_TRACE(body);
        removeConfigFile();
        expectOk(api("/local/api/rules", body));
        EXPECT_TRUE(configFileMatchesLiveConfig());
        EXPECT_EQ(rules().size(), 1u);
    }

    expectOk(api("/local/api/rules", R"({"action":"remove","pattern":"EXAMPLE.com"})"));
    EXPECT_EQ(rules(), nlohmann::json::array());
}

// The route still answers ok; the page learns of the failure from the state.
TEST_F(LocalApiTest, ARuleThatCannotBeSavedIsKeptAndReportedInTheState) {
    // A file where the data folder must be: nothing can be written into it.
    std::filesystem::remove_all(fsPath(dataDir()));
    testing::writeFile(dataDir(), "not a folder");

    expectOk(api("/local/api/rules", R"({"action":"add","pattern":"kept.example","ruleAction":"DIRECT"})"));
    const auto s = state();
    EXPECT_EQ(s["customRules"], nlohmann::json::parse(R"([{"pattern":"kept.example","action":"DIRECT"}])"));
    const std::string error = s["errorMessage"];
    EXPECT_EQ(error.rfind("保存设置失败: ", 0), 0u) << error;
    EXPECT_EQ(testing::readFile(dataDir()), "not a folder");
}

TEST_F(LocalApiTest, LanRouteFlipsSharingAndSaves) {
    for (bool expected : {true, false}) {
        removeConfigFile();
        expectOk(api("/local/api/lan", R"({"allowLan":false})"));  // the body plays no part
        EXPECT_EQ(state()["allowLan"], expected);
        EXPECT_TRUE(configFileMatchesLiveConfig());
    }
}

TEST_F(LocalApiTest, ConnectionsWhileDisconnectedIsAnEmptyList) {
    const auto r = api("/local/api/connections", "", "GET");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"connections\":[]}\n");
}

TEST_F(LocalApiTest, ConnectionsWhileConnectedListTheCoresConnections) {
    controller.setConnectionsBody(
        R"({"downloadTotal":1,"uploadTotal":2,"connections":[{"id":"a","metadata":{"network":"tcp",)"
        R"("host":"example.com","destinationIP":"93.184.216.34","destinationPort":"443"},"upload":1,)"
        R"("download":2,"start":"2026-01-01T00:00:00Z","chains":["CloudCone-LA","PROXY"],"rule":"Match",)"
        R"("rulePayload":""}],"memory":1})");
    placeCoreFile();
    ASSERT_TRUE(connectAndWait(*manager));
    const auto r = api("/local/api/connections", "", "GET");
    EXPECT_EQ(r.body, "{\"connections\":[{\"host\":\"example.com\",\"rule\":\"Match\",\"chain\":\"CloudCone-LA\"}]}\n");
}

TEST_F(LocalApiTest, ToggleWhileConnectedRepliesOnlyOnceDisconnected) {
    placeCoreFile();
    ASSERT_TRUE(connectAndWait(*manager));
    const auto core = book.lastFake();
    expectOk(api("/local/api/toggle"));
    EXPECT_TRUE(core->terminated());
    const auto s = state();
    EXPECT_EQ(s["isConnected"], false);
    EXPECT_EQ(s["statusMessage"], "未连接");
}

TEST_F(LocalApiTest, ReclaimTakesTheProxyBackOnlyOnceAnotherProgramHasTakenIt) {
    platform.setSystemProxy(ProxySetting{regDword(0), std::nullopt, std::nullopt});
    placeCoreFile();
    ASSERT_TRUE(connectAndWait(*manager));
    platform.clearCalls();
    expectOk(api("/local/api/reclaim"));
    EXPECT_EQ(platform.calls(), std::vector<std::string>{}) << "the proxy was the program's: nothing to take back";

    const ProxySetting theirs{regDword(1), regText("10.8.0.1:3128"), std::nullopt};
    platform.setSystemProxy(theirs);
    ASSERT_TRUE(waitForState([](const nlohmann::json& s) { return s["proxyTakenOver"] == true; }));
    expectOk(api("/local/api/reclaim"));
    EXPECT_EQ(platform.calls(), std::vector<std::string>{"applySystemProxy true 17890"});
    const auto s = state();
    EXPECT_EQ(s["proxyTakenOver"], false);
    EXPECT_EQ(s["isConnected"], true);
    EXPECT_EQ(platform.safetyNetsRemembered(), theirs);
}

// The route starts the test and replies; the core's probe hangs until the test ends.
TEST_F(LocalApiTest, LatencyRouteRepliesWithoutWaitingForTheProbe) {
    const std::string probe = "/proxies/CloudCone-LA-CF/delay";
    controller.setStalling("GET " + probe);
    placeCoreFile();
    ASSERT_TRUE(connectAndWait(*manager));
    // The connect itself starts one latency test; let it reach the core first.
    ASSERT_TRUE(testing::waitUntil([&] { return controller.linesFor(probe).size() == 1; }));

    expectOk(api("/local/api/latency", "{}"));
    // A test that had run to its end would have gone on to the next proxy by now.
    EXPECT_TRUE(controller.linesFor("/proxies/CloudCone-LA-HY2/delay").empty());
    EXPECT_TRUE(testing::waitUntil([&] { return controller.linesFor(probe).size() == 2; }))
        << "the route did not start a latency test";
}

TEST_F(LocalApiTest, QuotaRouteAnswersBeforeTheRefreshHasEnded) {
    Gate release;
    std::promise<void> reached;
    std::atomic<bool> reachedOnce{false};
    testing::TestHttpServer service([&](const testing::TestRequest&, testing::TestConnection& conn) {
        if (!reachedOnce.exchange(true)) reached.set_value();
        release.waitFor(kBound);
        conn.reply(200, R"({"used_bytes":7})", {{"Content-Type", "application/json"}});
    });
    const std::string base = service.url("");
    manager->updateConfig([&](AppConfig& c) { c.APIBaseURL = base; });

    expectOk(api("/local/api/quota", "{}"));
    ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready) << "no quota request was made";
    EXPECT_TRUE(state()["quota"].is_null());  // the refresh is still waiting
    release.open();
    EXPECT_TRUE(waitForState([](const nlohmann::json& s) { return s["quota"] == nlohmann::json{{"used_bytes", 7}}; }));
}

// A token holder cannot make the program start threads without limit: while one
// refresh runs, any number of further requests add one refresh between them.
TEST_F(LocalApiTest, QuotaRequestsWhileOneRunsAddOneRefreshBetweenThem) {
    Gate release;
    std::atomic<int> seen{0};
    testing::TestHttpServer service([&](const testing::TestRequest&, testing::TestConnection& conn) {
        ++seen;
        release.waitFor(kBound);
        conn.reply(200, R"({"used_bytes":7})", {{"Content-Type", "application/json"}});
    });
    const std::string base = service.url("");
    manager->updateConfig([&](AppConfig& c) { c.APIBaseURL = base; });

    expectOk(api("/local/api/quota", "{}"));
    ASSERT_TRUE(testing::waitUntil([&] { return seen.load() == 1; })) << "no quota request was made";
    for (int i = 0; i < 40; ++i) expectOk(api("/local/api/quota", "{}"));
    release.open();
    ASSERT_TRUE(waitForState([](const nlohmann::json& s) { return s["quota"] == nlohmann::json{{"used_bytes", 7}}; }));
    ManagerTestAccess::stopLocalUI(*manager);
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(*manager, kBound));
    EXPECT_EQ(seen.load(), 2);
}

TEST_F(LocalApiTest, BodiesOverTheLimitAre413AndNothingRuns) {
    removeConfigFile();
    const std::string head = R"({"action":"add","pattern":"big.example","ruleAction":"PROXY","pad":")";
    const auto bodyOfSize = [&](std::size_t n) { return head + std::string(n - head.size() - 2, 'x') + "\"}"; };

    const auto tooBig = api("/local/api/rules", bodyOfSize(64 * 1024 + 1));
    ASSERT_TRUE(tooBig.complete);
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_FALSE(testing::fileExists(manager->configPath()));
    EXPECT_EQ(state()["customRules"], nlohmann::json::array());

    expectOk(api("/local/api/rules", bodyOfSize(64 * 1024)));
    EXPECT_EQ(state()["customRules"].size(), 1u);
}

TEST_F(LocalApiTest, TwoTogglesAtOnceStartOneConnectAttempt) {
    placeCoreFile();
    Gate release;
    platform.startError = "held by the test";
    platform.startHiddenImpl = [&](const ProcessSpec&, std::string& error) -> std::unique_ptr<ChildProcess> {
        release.waitFor(20s);
        error = "held by the test";
        return nullptr;
    };

    auto first = std::async(std::launch::async, [&] { return api("/local/api/toggle"); });
    auto second = std::async(std::launch::async, [&] { return api("/local/api/toggle"); });
    expectOk(first.get());
    expectOk(second.get());
    EXPECT_EQ(state()["isBusy"], true);

    release.open();
    EXPECT_TRUE(waitForState([](const nlohmann::json& s) { return s["isBusy"] == false; }));
    EXPECT_EQ(platform.callsStartingWith("startHidden").size(), 1u);
    EXPECT_NE(state()["errorMessage"].get<std::string>().find("held by the test"), std::string::npos);
}

TEST_F(LocalApiTest, ToggleHandsQuitOnToConnect) {
    manager->updateConfig([](AppConfig& c) { c.TunEnabled = true; });
    platform.relaunchResult = true;  // the elevated copy starts, so this one quits
    expectOk(api("/local/api/toggle"));
    EXPECT_EQ(quits.load(), 1);
    EXPECT_EQ(platform.callsStartingWith("relaunchAsAdmin").size(), 1u);
}

// The TUN switch runs quit inside the request; here quit blocks, standing in for any
// slow action. The page's state poll must still be answered meanwhile.
TEST_F(LocalApiTest, ASlowTunSwitchDoesNotHoldUpTheStatePoll) {
    platform.relaunchResult = true;
    Gate release;
    std::promise<void> quitting;
    quitAction = [&] {
        quitting.set_value();
        release.waitFor(kBound);
    };

    auto tun = std::async(std::launch::async, [&] { return api("/local/api/tun", R"({"enabled":true})"); });
    ASSERT_EQ(quitting.get_future().wait_for(20s), std::future_status::ready) << "quit was not handed on";

    const auto s = api("/local/api/state", "", "GET");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(tun.wait_for(0s), std::future_status::timeout) << "the TUN request ended before quit returned";

    release.open();
    expectOk(tun.get());
    EXPECT_EQ(quits.load(), 1);
}

// The actions that wait for the core run beside the page's poll: with the core's
// controller holding every one of them, the state is still answered.
TEST_F(LocalApiTest, ActionsWaitingForTheCoreLeaveTheStatePollFree) {
    for (const char* stalled : {"PATCH /configs", "PUT /configs", "GET /connections"}) controller.setStalling(stalled);
    placeCoreFile();
    ASSERT_TRUE(connectAndWait(*manager));
    const auto atCore = [&] { return controller.linesFor("/configs").size() + controller.linesFor("/connections").size(); };
    const std::size_t before = atCore();

    const std::pair<const char*, const char*> actions[] = {
        {"/local/api/mode", R"({"mode":"global"})"},
        {"/local/api/rules", R"({"action":"add","pattern":"held.example","ruleAction":"PROXY"})"},
        {"/local/api/lan", ""},
        {"/local/api/connections", ""},
    };
    std::vector<std::future<RawReply>> pending;
    for (const auto& [path, body] : actions)
        pending.push_back(std::async(std::launch::async, [this, path = std::string(path), body = std::string(body)] {
            return roundTrip(port, rawRequest("POST", path, host(), {{"X-Local-Token", token}}, body), kBound);
        }));
    ASSERT_TRUE(testing::waitUntil([&] { return atCore() == before + std::size(actions); }, kBound))
        << "the actions did not all reach the core";

    const auto s = api("/local/api/state", "", "GET");
    EXPECT_EQ(s.status, 200);
    for (auto& p : pending) EXPECT_EQ(p.wait_for(0s), std::future_status::timeout) << "an action ended before the core answered";
    // The controller client gives up on the held requests after its own time-outs.
    for (auto& p : pending) {
        ASSERT_EQ(p.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(p.get().status, 200);
    }
}

// --- The settings dialog's two diagnostics actions ---------------------------------------

// The program's log, opened in a folder of the test for as long as it runs.
struct TestLog {
    testing::TempDir dir;
    TestLog() { EXPECT_TRUE(log::open(dir.file("logs"))); }
    ~TestLog() { log::close(); }
    std::string folder() const { return dir.file("logs"); }
    std::string text() const { return log::readText(joinPath(folder(), log::kLogFileName)); }
};

TEST_F(LocalApiTest, LogFolderOpensTheFolderAndAnswersItsPathToAPostOnly) {
    const TestLog log;
    const auto refused = api("/local/api/logfolder", "", "GET");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("Allow"), "POST");
    EXPECT_EQ(platform.calls(), std::vector<std::string>{});

    const auto r = api("/local/api/logfolder", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["path"], log.folder());
    EXPECT_EQ(reply["opened"], true);
    EXPECT_EQ(platform.calls(), std::vector<std::string>{"openFolder " + log.folder()});

    platform.opensFolders = false;  // Linux: no file manager, the page shows the path
    const auto shown = nlohmann::json::parse(api("/local/api/logfolder", "{}").body);
    EXPECT_EQ(shown["path"], log.folder());
    EXPECT_EQ(shown["opened"], false);
}

TEST_F(LocalApiTest, DiagnosticsWritesOneZipWithoutASecretAndASecondClickWaitsForIt) {
    const TestLog log;
    testing::TempDir downloads;
    platform.exportFolderPath = downloads.path();
    manager->updateConfig([](AppConfig& c) {
        c.UUID = "planted-uuid-0f0f0f0f";
        c.QuotaURL = "http://someone:planted-password-7@127.0.0.1:9/api/quota?k=planted-query-key";
    });
    manager->ReloadRules();  // saves the configuration file
    placeCoreFile();
    ASSERT_TRUE(connectAndWait(*manager));  // a rendered document with the controller secret
    platform.clearCalls();

    Gate release;
    std::atomic<int> exports{0};
    platform.exportFolderHook = [&] {
        ++exports;
        release.waitFor(kBound);
    };
    const auto post = [this] {
        return std::async(std::launch::async, [this] {
            return roundTrip(port, rawRequest("POST", "/local/api/diagnostics", host(), {{"X-Local-Token", token}}, "{}"),
                             kBound);
        });
    };
    auto first = post();
    ASSERT_TRUE(testing::waitUntil([&] { return exports.load() == 1; }, kBound));
    auto second = post();
    ASSERT_TRUE(testing::waitUntil([&] { return log.text().find("this request waits for it") != std::string::npos; },
                                   kBound));
    release.open();
    const RawReply a = first.get(), b = second.get();
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.body, a.body) << "the waiting request got another outcome";
    EXPECT_EQ(exports.load(), 1);
    const auto reply = nlohmann::json::parse(a.body);
    ASSERT_EQ(reply["ok"], true) << a.body;
    const std::string path = reply["path"];
    EXPECT_EQ(parentFolder(path), downloads.path());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fsPath(downloads.path())), {}), 1);
    EXPECT_EQ(platform.callsStartingWith("showFile"), std::vector<std::string>{"showFile " + path});

    std::string error;
    const auto entries = testing::readZip(testing::readFile(path), error);
    ASSERT_TRUE(entries) << error;
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"OrloVPN.log", "app_config.json", "config.yaml", "system.txt"}));
    const std::string secrets[] = {token, manager->controllerSecret(), "planted-uuid-0f0f0f0f", "planted-password-7",
                                   "planted-query-key", "someone"};
    for (const auto& e : *entries) {
        SCOPED_TRACE(e.name);
        EXPECT_FALSE(e.bytes.empty());
        for (const std::string& secret : secrets) EXPECT_EQ(e.bytes.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE((*entries)[3].bytes.find("Connection: connected"), std::string::npos) << (*entries)[3].bytes;
    EXPECT_NE((*entries)[0].bytes.find("connected in"), std::string::npos) << (*entries)[0].bytes;
}

TEST_F(LocalApiTest, ADiagnosticsExportThatCannotBeWrittenSaysWhyInChinese) {
    platform.exportFolderPath = "";  // neither Downloads nor the desktop
    const auto r = api("/local/api/diagnostics", "{}");
    ASSERT_EQ(r.status, 200);
    const auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "找不到下载文件夹，无法导出诊断信息");
    EXPECT_EQ(platform.callsStartingWith("showFile"), std::vector<std::string>{});
}

}  // namespace
}  // namespace orlo
