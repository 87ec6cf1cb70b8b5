// The stand-in core as a real process: its start-up checks, the controller
// contract it answers, its knobs and its request log.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/http_client.h"
#include "support/manager_fixture.h"
#include "support/spawn_process.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orlo::testing::readFile;
using orlo::testing::SpawnedProcess;
using orlo::testing::writeFile;
using Clock = std::chrono::steady_clock;

// Builds a small but complete config. Port 0 lets the OS pick a port, and an empty secret leaves
// the line out, so the controller then asks for no token. The two proxies and two groups matter by
// name, type and order: later tests expect PROXY, a fallback, to refuse a selection, PICK to
// accept one, and GLOBAL to list them in this order.
std::string document(int port, const std::string& secret = "") {
    std::string doc = "mixed-port: 17890\nallow-lan: false\nmode: rule\nlog-level: warning\n"
                      "external-controller: 127.0.0.1:" + std::to_string(port) + "\n";
    if (!secret.empty()) doc += "secret: \"" + secret + "\"\n";
    doc += "\nproxies:\n"
           "  - name: \"CloudCone-LA\"\n    type: vless\n    server: 127.0.0.1\n    port: 443\n"
           "  - name: \"CloudCone-LA-HY2\"\n    type: hysteria2\n    server: 127.0.0.1\n    port: 443\n"
           "\nproxy-groups:\n"
           "  - name: \"PROXY\"\n    type: fallback\n    url: http://127.0.0.1/generate_204\n    interval: 120\n"
           "    proxies:\n      - \"CloudCone-LA\"\n      - \"CloudCone-LA-HY2\"\n"
           "  - name: \"PICK\"\n    type: select\n    proxies:\n      - \"CloudCone-LA\"\n      - DIRECT\n"
           "\nrules:\n  - MATCH,PROXY\n";
    return doc;
}

// Runs one testcore process in a temporary home folder that is fresh for each test, as gtest
// builds a new fixture object every time. The process and the test meet through files there: the
// config and knobs go in, while the port file, core log and request log come out.
class Testcore : public ::testing::Test {
protected:
    // Writes the document (and knobs, when given) and starts the core.
    void start(const std::string& doc, const json& knobs = nullptr) {
        writeFile(config(), doc);
        // A null json means no knob file is written at all; an empty object is not null and would
        // be written as {}.
        if (!knobs.is_null()) writeFile(home_.file("testcore.json"), knobs.dump());
        // When a core is already held, the new process is spawned before the assignment destroys
        // the old object. A test that restarts in the same home therefore has to kill the old core
        // first.
        core_ = std::make_unique<SpawnedProcess>(orlo::testing::testcorePath(),
                                                 std::vector<std::string>{"-d", home_.path(), "-f", config()},
                                                 home_.file("core.log"));
    }

    // Starts the core on a port the OS picks (the document says 0) and waits until
    // it listens: it names the port in "controller.port" once it does.
    void startReady(const std::string& secret = "", const json& knobs = nullptr) {
        start(document(0, secret), knobs);
        // ASSERT_TRUE returns from the function it stands in, so this helper must be void, and a
        // failure here does not by itself end the calling test body.
        ASSERT_TRUE(waitForPort(20s)) << "testcore did not come up: " << log();
    }

    // Polls the port file until it holds a usable number, leaving that number in port_ for call().
    // Gives up when the limit has passed or the core has exited; port_ is then 0.
    bool waitForPort(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        const std::string portFile = home_.file("controller.port");
        // Under Wine the renamed file can be seen a moment before it can be opened
        // (the rename still holds it), so a failed read counts as "not yet".
        while (!(port_ = readPort(portFile))) {
            // waitFor does two jobs: it is the 10 ms pause between reads, and it yields a value
            // once the process has ended. A core that dies at start-up thus fails the wait at once
            // instead of using up the whole limit. The returned optional is tested, not the
            // status, so an exit with 0 counts too.
            if (Clock::now() > until || core_->waitFor(10ms)) return false;
        }
        return true;
    }

    // Returns 0 for "no port yet": a file that is missing, cannot be opened, is empty, or holds no
    // positive number. waitForPort loops on exactly that 0.
    static int readPort(const std::string& portFile) {
        std::ifstream in(orlo::fsPath(portFile));
        int port = 0;
        return (in >> port) && port > 0 ? port : 0;
    }

    // Sends one request to the running core. A missing reply is recorded as a test failure but
    // still returned as nullopt, so callers that go on to use it check first. Tests that expect
    // silence use net::httpRequest directly, because this helper would fail them.
    std::optional<net::HttpResponse> call(const std::string& method, const std::string& target,
                                          const std::string& body = "", const net::Headers& headers = {}) {
        net::Headers h = headers;
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        std::string error;
        auto reply = net::httpRequest("127.0.0.1", port_, {method, target, h, body}, 5s, &error);
        EXPECT_TRUE(reply) << method << " " << target << ": " << error;
        return reply;
    }

    std::string config() const { return home_.file("config.yaml"); }
    // Gives "" while the log does not exist yet, so it can be used in failure messages even when
    // the core never got as far as writing one.
    std::string log() const {
        return orlo::testing::fileExists(home_.file("core.log")) ? readFile(home_.file("core.log")) : "";
    }

    orlo::testing::TempDir home_;
    // Declared after home_ and so destroyed before it: the process object goes first, while the
    // folder it works in still exists.
    std::unique_ptr<SpawnedProcess> core_;
    int port_ = 0;
};

TEST_F(Testcore, SecretIsRequiredAsABearerToken) {
    startReady("s3cret");
    struct Case {
        const char* name;
        net::Headers headers;
        int status;
    };
    // Both the scheme and the secret have to match exactly: lower-case "bearer" is refused even
    // with the right secret, and the secret without a scheme is no better.
    const Case cases[] = {
        {"no header", {}, 401},
        {"wrong secret", {{"Authorization", "Bearer nope"}}, 401},
        {"wrong scheme", {{"Authorization", "bearer s3cret"}}, 401},
        {"bare secret", {{"Authorization", "s3cret"}}, 401},
        {"right secret", {{"Authorization", "Bearer s3cret"}}, 200},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The check must stand in front of every route tried here, including the plain "/"
        // greeting, not just the ones that reveal state.
        for (const char* target : {"/version", "/", "/connections"}) {
            auto reply = call("GET", target, "", tc.headers);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, tc.status) << target;
            if (tc.status == 401) {
                EXPECT_EQ(reply->body, "{\"message\":\"Unauthorized\"}\n");
            }
        }
    }
}

TEST_F(Testcore, ControllerListensOnlyAfterReadyAfterMs) {
    // Taken before the spawn, so the measured time includes process start-up. That can only
    // lengthen it, which keeps the lower bound of 1500 ms free of false failures on a slow
    // machine.
    const auto started = Clock::now();
    start(document(0), {{"readyAfterMs", 1500}});
    ASSERT_TRUE(waitForPort(20s)) << log();
    EXPECT_GE(Clock::now() - started, 1500ms);
    auto reply = call("GET", "/version");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto version = json::parse(reply->body);
    EXPECT_EQ(version["meta"], true);
    EXPECT_TRUE(version["version"].is_string());
}

TEST_F(Testcore, PortKnobOverridesTheDocument) {
    // The port knob overrides the document, here with 0: a port the OS picks.
    start(document(1), {{"port", 0}});
    ASSERT_TRUE(waitForPort(20s)) << log();
    // The document asks for port 1, so any other number shows that the knob won.
    EXPECT_NE(port_, 1);
    EXPECT_EQ(call("GET", "/version")->status, 200);
    // The log must name the port really bound, not the 0 that was asked for.
    EXPECT_NE(log().find("listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos) << log();
}

TEST_F(Testcore, TrafficStreamsKnobLinesThenRates) {
    // The two trafficLines are sent first and word for word, even the one that is not JSON;
    // generated lines follow from the up and down rates.
    startReady("", {{"traffic", {{"up", 100}, {"down", 200}, {"intervalMs", 50}}},
                    {"trafficLines", {"not json", "{\"up\":5}"}}});
    std::vector<std::string> lines;
    net::CancelToken token;
    const auto began = Clock::now();
    net::httpStreamLines("127.0.0.1", port_, "/traffic", {}, token, [&](std::string_view line) {
        lines.emplace_back(line);
        // Cancelling from inside the callback is what ends the blocking stream call. The size
        // check below also needs no fifth line to be delivered after it.
        if (lines.size() == 4) token.cancel();
    });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "not json");
    EXPECT_EQ(lines[1], "{\"up\":5}");
    // Totals grow by the full rate per generated line, whatever the interval: up goes 100 then
    // 200, down 200 then 400. The {"up":5} knob line adds nothing, or upTotal would start at 105.
    EXPECT_EQ(json::parse(lines[2]), json::parse(R"({"up":100,"down":200,"upTotal":100,"downTotal":200})"));
    EXPECT_EQ(json::parse(lines[3]), json::parse(R"({"up":100,"down":200,"upTotal":200,"downTotal":400})"));
    // Four lines have three gaps between them, 3 x 50 ms = 150 ms, so this holds whether or not
    // the first line waits for an interval.
    EXPECT_GE(Clock::now() - began, 150ms);  // one line per interval
}

TEST_F(Testcore, RequestsAreLoggedBeforeTheyAreAnswered) {
    startReady("tok");
    const net::Headers auth{{"Authorization", "Bearer tok"}};
    const auto sent = std::chrono::steady_clock::now();
    call("PATCH", "/configs", R"({"mode":"global"})", auth);
    const auto answered = std::chrono::steady_clock::now();
    // Sent without the token on purpose: a request the core refuses must be logged as well, with a
    // null authorization.
    call("GET", "/version");

    // Read straight after the reply, with no waiting. This works only because the core writes the
    // entry before it answers.
    std::istringstream in(readFile(home_.file("requests.log")));
    std::vector<json> logged;
    for (std::string line; std::getline(in, line);) logged.push_back(json::parse(line));
    // Exactly two, because startReady watches a file and sends no request of its own that would
    // show up here.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["method"], "PATCH");
    EXPECT_EQ(logged[0]["target"], "/configs");
    EXPECT_EQ(logged[0]["authorization"], "Bearer tok");
    EXPECT_EQ(logged[0]["body"], R"({"mode":"global"})");
    // Headers are logged as an array of name and value pairs; dump() without an indent writes no
    // spaces, so the text search can match a whole pair.
    EXPECT_NE(logged[0]["headers"].dump().find(R"(["Content-Type","application/json"])"), std::string::npos)
        << logged[0]["headers"];
    EXPECT_EQ(logged[1]["method"], "GET");
    EXPECT_TRUE(logged[1]["authorization"].is_null());
    EXPECT_EQ(logged[1]["body"], "");
    // Stamped when it had been read, on the monotonic clock this process reads alike
    // (the wake benchmark sets the stamp against its own readings).
    const auto ns = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    ASSERT_TRUE(logged[0]["receivedNs"].is_number_integer()) << logged[0];
    // sent and answered bracket the first request, so its stamp has to lie between them; the
    // second was sent after answered and must be stamped no earlier.
    EXPECT_GE(logged[0]["receivedNs"].get<long long>(), ns(sent));
    EXPECT_LE(logged[0]["receivedNs"].get<long long>(), ns(answered));
    EXPECT_GE(logged[1]["receivedNs"].get<long long>(), ns(answered));
}

struct ContractCase {
    const char* method;
    // A string rather than a char pointer, since some targets are put together at run time from a
    // path and the shared probe URL.
    std::string target;
    std::string body;
    int status;
    std::string reply;  // the exact body, "" for none
};

// Runs the cases in order against one core, so a case may rely on the state an earlier one left.
// The sender is passed in so that a test can check a variable body itself and clear it before the
// exact comparison. A missing reply stops the remaining cases.
void expectReplies(const std::vector<ContractCase>& cases,
                   const std::function<std::optional<net::HttpResponse>(const ContractCase&)>& send) {
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + " " + tc.target + " " + tc.body);
        auto reply = send(tc);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, tc.status);
        EXPECT_EQ(reply->body, tc.reply);
    }
}

TEST_F(Testcore, ConfigsAnswerLikeTheRealCore) {
    startReady();
    const std::string other = home_.file("other.yaml");
    // Differs from the running config in port and secret, so the reload at the end can show which
    // of the two is taken over.
    writeFile(other, document(1, "changed"));
    writeFile(home_.file("empty.yaml"), "");
    // YAML does not allow tabs as indentation, so this file is readable but fails to parse.
    writeFile(home_.file("tabs.yaml"), "proxies:\n\t- name: x\n");
    auto putPath = [](const std::string& path) { return json{{"path", path}}.dump(); };
    // A sibling of the home folder that this test never creates: the expected message is about the
    // location, so the location must be judged before the file is opened.
    const std::string outside = joinPath(parentFolder(home_.path()), "outside.yaml");
    // Order matters. "Global" is accepted in any case and read back as "global"; the mode is then
    // set to "direct", and the refused bodies after it must not disturb that. The relative
    // "config.yaml" is refused although such a file exists in the home folder.
    expectReplies(
        {
            {"GET", "/", "", 200, "{\"hello\":\"mihomo\"}\n"},
            {"PATCH", "/configs", R"({"mode":"Global"})", 204, ""},
            {"GET", "/configs", "", 200,
             "{\"allow-lan\":false,\"log-level\":\"warning\",\"mixed-port\":17890,\"mode\":\"global\","
             "\"port\":0,\"socks-port\":0}\n"},
            {"PATCH", "/configs", R"({"mode":"direct"})", 204, ""},
            {"PATCH", "/configs", R"({"mode":"fast"})", 400, "{\"message\":\"Body invalid\"}\n"},
            {"PATCH", "/configs", "mode=global", 400, "{\"message\":\"Body invalid\"}\n"},
            {"PUT", "/configs?force=true", putPath("config.yaml"), 400,
             "{\"message\":\"path is not a absolute path\"}\n"},
            {"PUT", "/configs?force=true", putPath(outside), 400,
             "{\"message\":\"path is not subpath of home directory\"}\n"},
            {"PUT", "/configs?force=true", putPath(home_.file("missing.yaml")), 400, ""},
            {"PUT", "/configs?force=true", putPath(home_.file("empty.yaml")), 400, ""},
            {"PUT", "/configs?force=true", putPath(home_.file("tabs.yaml")), 400, ""},
            {"PUT", "/configs?force=true", "{", 400, "{\"message\":\"Body invalid\"}\n"},
            {"GET", "/connections", "", 200,
             "{\"connections\":null,\"downloadTotal\":0,\"memory\":23456789,\"uploadTotal\":0}\n"},
            {"GET", "/nowhere", "", 404, "404 page not found\n"},
        },
        [&](const ContractCase& tc) {
            auto reply = call(tc.method, tc.target, tc.body);
            // The parse errors carry the core's own words; only their form is fixed.
            if (reply && tc.status == 400 && tc.reply.empty()) {
                const auto j = json::parse(reply->body);
                EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << reply->body;
                reply->body.clear();
            }
            return reply;
        });

    // A good reload takes the new secret but keeps the controller where it is.
    ASSERT_EQ(call("PUT", "/configs?force=true", putPath(other))->status, 204);
    // Answered on the old port_ although the new document says port 1, and refused because the new
    // secret is already in force.
    EXPECT_EQ(call("GET", "/version")->status, 401);
    EXPECT_EQ(call("GET", "/version", "", {{"Authorization", "Bearer changed"}})->status, 200);
    // The mode was "direct" before the reload; "rule" comes from the new document, so a reload
    // overwrites what PATCH had set.
    EXPECT_EQ(json::parse(call("GET", "/configs", "", {{"Authorization", "Bearer changed"}})->body)["mode"], "rule");
}

TEST_F(Testcore, ProxiesAndDelaysAnswerLikeTheRealCore) {
    // A delay knob takes three forms: a plain number is the delay to report, an object with status
    // makes the test fail that way, and one with sleepMs holds the answer back for that long.
    startReady("", {{"delays",
                     {{"CloudCone-LA", 180},
                      {"CloudCone-LA-HY2", {{"status", 504}}},
                      {"PROXY", {{"status", 503}}},
                      {"PICK", {{"delay", 10}, {"sleepMs", 400}}}}},
                    {"connections", {{{"id", "1"}, {"rule", "Match"}, {"chains", {"CloudCone-LA", "PROXY"}}}}}});
    // Starts with "&" because it is always appended after a timeout parameter.
    const std::string probe = "&url=http://127.0.0.1/generate_204";
    // The timeout is compared with the configured delay: 180 passes under 8000 but gives 504 under
    // 100. PICK reports 10 yet sleeps 400 ms, so it passes under 8000 and times out under 300.
    // DIRECT has no knob and answers 120. A timeout that is missing, not a number, or 40000 is
    // refused as a bad request.
    expectReplies(
        {
            {"PUT", "/proxies/GLOBAL", R"({"name":"PROXY"})", 204, ""},
            {"PUT", "/proxies/GLOBAL", R"({"name":"REJECT"})", 204, ""},
            {"PUT", "/proxies/GLOBAL", R"({"name":"proxy"})", 400,
             "{\"message\":\"Selector update error: proxy not exist\"}\n"},
            {"PUT", "/proxies/GLOBAL", R"({"nom":"PROXY"})", 400, "{\"message\":\"Body invalid\"}\n"},
            {"PUT", "/proxies/PICK", R"({"name":"DIRECT"})", 204, ""},
            {"PUT", "/proxies/PROXY", R"({"name":"CloudCone-LA"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
            {"PUT", "/proxies/NOPE", R"({"name":"PROXY"})", 404, "{\"message\":\"Resource not found\"}\n"},
            {"GET", "/proxies/CloudCone-LA/delay?timeout=8000" + probe, "", 200, "{\"delay\":180}\n"},
            {"GET", "/proxies/DIRECT/delay?timeout=8000" + probe, "", 200, "{\"delay\":120}\n"},
            {"GET", "/proxies/CloudCone-LA/delay?timeout=100" + probe, "", 504, "{\"message\":\"Timeout\"}\n"},
            {"GET", "/proxies/CloudCone-LA-HY2/delay?timeout=8000" + probe, "", 504, "{\"message\":\"Timeout\"}\n"},
            {"GET", "/proxies/PROXY/delay?timeout=8000" + probe, "", 503,
             "{\"message\":\"An error occurred in the delay test\"}\n"},
            {"GET", "/proxies/PICK/delay?timeout=8000" + probe, "", 200, "{\"delay\":10}\n"},
            {"GET", "/proxies/PICK/delay?timeout=300" + probe, "", 504, "{\"message\":\"Timeout\"}\n"},
            {"GET", "/proxies/CloudCone-LA/delay?timeout=40000" + probe, "", 400, "{\"message\":\"Body invalid\"}\n"},
            {"GET", "/proxies/CloudCone-LA/delay?timeout=abc" + probe, "", 400, "{\"message\":\"Body invalid\"}\n"},
            {"GET", "/proxies/CloudCone-LA/delay?url=x", "", 400, "{\"message\":\"Body invalid\"}\n"},
            {"GET", "/proxies/Nowhere/delay?timeout=8000" + probe, "", 404,
             "{\"message\":\"Resource not found\"}\n"},
            {"GET", "/connections", "", 200,
             "{\"connections\":[{\"chains\":[\"CloudCone-LA\",\"PROXY\"],\"id\":\"1\",\"rule\":\"Match\"}],"
             "\"downloadTotal\":0,\"memory\":23456789,\"uploadTotal\":0}\n"},
        },
        [&](const ContractCase& tc) { return call(tc.method, tc.target, tc.body); });

    const auto global = json::parse(call("GET", "/proxies/GLOBAL")->body);
    // The last accepted selection stands; the refused "proxy" and the body without a name came
    // after it and changed nothing.
    EXPECT_EQ(global["now"], "REJECT");
    // The built-in entries come first, then the proxies and then the groups, each in document
    // order. GLOBAL does not list itself.
    EXPECT_EQ(global["all"], json({"DIRECT", "REJECT", "CloudCone-LA", "CloudCone-LA-HY2", "PROXY", "PICK"}));
    EXPECT_EQ(json::parse(call("GET", "/proxies/PICK")->body)["now"], "DIRECT");
}

TEST_F(Testcore, FailureKnobsFailTheGlobalSelectionAndTheReloadAsTold) {
    // Each PUT on GLOBAL uses up one globalSelect entry: dropped connection, 400, 503. With the
    // list spent, the fourth PUT gets the normal 204. PROXY is a valid choice throughout, so the
    // failures come from the knob alone.
    startReady("", {{"globalSelect", {"close", 400, 503}}, {"reloadError", "rules[3] error: bad prefix"}});
    const std::string select = R"({"name":"PROXY"})";
    // First: no reply at all.
    std::string error;
    EXPECT_FALSE(net::httpRequest("127.0.0.1", port_, {"PUT", "/proxies/GLOBAL", {{"Content-Type", "application/json"}}, select},
                                  5s, &error))
        << "a reply came";
    expectReplies(
        {
            {"PUT", "/proxies/GLOBAL", select, 400, "{\"message\":\"Selector update error: proxy not exist\"}\n"},
            {"PUT", "/proxies/GLOBAL", select, 503, "{\"message\":\"testcore: selection failed\"}\n"},
            {"GET", "/proxies/GLOBAL", "", 200, ""},
            {"PUT", "/proxies/GLOBAL", select, 204, ""},
            {"PUT", "/configs?force=true", json{{"path", config()}}.dump(), 400,
             "{\"message\":\"rules[3] error: bad prefix\"}\n"},
        },
        [&](const ContractCase& tc) {
            auto reply = call(tc.method, tc.target, tc.body);
            // method is a char pointer, so it is compared as a string; == on two pointers would
            // compare addresses.
            if (reply && tc.method == std::string("GET")) {
                EXPECT_EQ(json::parse(reply->body)["now"], "DIRECT");  // the failures changed nothing
                reply->body.clear();
            }
            return reply;
        });
    EXPECT_EQ(json::parse(call("GET", "/proxies/GLOBAL")->body)["now"], "PROXY");
}

TEST_F(Testcore, ClosesItsConnectionsAndWedgesOnRequestUntilANewCoreStarts) {
    const json knobs = {{"wedgeFile", "wedge"}, {"traffic", {{"up", 1}, {"down", 2}, {"intervalMs", 50}}}};
    startReady("", knobs);
    const auto closed = call("DELETE", "/connections");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 204);
    EXPECT_EQ(closed->body, "");

    // A traffic stream that runs when the core wedges.
    std::atomic<int> lines{0};
    net::CancelToken cancel;
    std::thread stream([&] {
        net::httpStreamLines("127.0.0.1", port_, "/traffic", {}, cancel, [&](std::string_view) { ++lines; });
    });
    // Ends the stream on every way out, including an ASSERT that returns early: destroying a
    // std::thread that is still joinable terminates the program. It cancels before joining, or the
    // join could wait without end. Being declared last, it is destroyed before the thread, token
    // and counter it depends on.
    struct StreamEnd {
        net::CancelToken& cancel;
        std::thread& thread;
        ~StreamEnd() {
            cancel.cancel();
            thread.join();
        }
    } streamEnd{cancel, stream};
    // Two lines prove the stream is running before the wedge; otherwise its later silence would
    // show nothing.
    ASSERT_TRUE(orlo::testing::waitUntil([&] { return lines >= 2; }, 20s)) << log();

    // The file appears: the next request is read and never answered.
    writeFile(home_.file("wedge"), "");
    std::string error;
    // Silence is the expected result, so the limit is 1 s rather than the 5 s call() allows.
    EXPECT_FALSE(net::httpRequest("127.0.0.1", port_, {"GET", "/version", {}, ""}, 1s, &error)) << "a wedged core answered";
    EXPECT_FALSE(orlo::testing::fileExists(home_.file("wedge"))) << "the wedging core must take its file away";
    EXPECT_NE(readFile(home_.file("requests.log")).find("\"target\":\"/version\""), std::string::npos)
        << "the request was not read";
    // The stream sends nothing more (a line on its way as the core wedged may still come).
    const int atWedge = lines;
    std::this_thread::sleep_for(500ms);  // ten intervals
    // A stream still running would add about ten lines in this time, well clear of the single one
    // tolerated.
    EXPECT_LE(lines.load(), atWedge + 1);
    EXPECT_FALSE(core_->waitFor(0ms).has_value()) << "a wedged core keeps running";

    // A core started after it answers again.
    cancel.cancel();
    core_->kill();
    // The new core shares this home folder. With the old file left in place, waitForPort would
    // read the dead core's port and return before the new one listens.
    std::filesystem::remove(orlo::fsPath(home_.file("controller.port")));
    // Uses the same knobs, wedge file included; this core answers because the first one removed
    // the file when it wedged.
    startReady("", knobs);
    const auto version = call("GET", "/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
}

#ifdef _WIN32
// On Windows a file another process holds open cannot be deleted: a wedge file the test
// is still writing must not wedge the core with the file left behind (the test would
// wait for it to go, and the next core would wedge on it). The core wedges once the
// file can be taken.
TEST_F(Testcore, AWedgeFileStillHeldOpenWedgesTheCoreOnlyOnceItIsTaken) {
    const json knobs = {{"wedgeFile", "wedge"}, {"traffic", {{"intervalMs", 50}}}};
    startReady("", knobs);
    std::atomic<int> lines{0};
    net::CancelToken cancel;
    std::thread stream([&] {
        net::httpStreamLines("127.0.0.1", port_, "/traffic", {}, cancel, [&](std::string_view) { ++lines; });
    });
    // Cancels, then joins, so that a failed ASSERT below does not destroy a joinable thread.
    struct StreamEnd {
        net::CancelToken& cancel;
        std::thread& thread;
        ~StreamEnd() {
            cancel.cancel();
            thread.join();
        }
    } streamEnd{cancel, stream};
    ASSERT_TRUE(orlo::testing::waitUntil([&] { return lines >= 2; }, 20s)) << log();

    // Held as a writer holds it (no delete sharing) across several traffic lines.
    const std::wstring path = orlo::fsPath(home_.file("wedge")).wstring();
    // FILE_SHARE_DELETE is left out, so Windows refuses to delete the file until this handle is
    // closed.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const int before = lines;
    // Four more lines at 50 ms each span several intervals with the file in place, which shows the
    // stream survives it; the request below shows the same for ordinary calls.
    EXPECT_TRUE(orlo::testing::waitUntil([&] { return lines >= before + 4; }, 20s)) << "the core wedged on a held file";
    const auto version = call("GET", "/version");
    EXPECT_TRUE(version && version->status == 200) << "the core wedged on a held file";
    CloseHandle(held);

    // The file's disappearance is the sign that the core has taken it, so the request that must go
    // unanswered is sent only after that.
    EXPECT_TRUE(orlo::testing::waitUntil([&] { return !orlo::testing::fileExists(home_.file("wedge")); }, 20s))
        << "the core did not take the file once it could";
    std::string error;
    EXPECT_FALSE(net::httpRequest("127.0.0.1", port_, {"GET", "/version", {}, ""}, 1s, &error)) << "a wedged core answered";
}
#endif

TEST_F(Testcore, ADocumentThatDoesNotParseEndsTheCoreWithStatus1) {
    struct Case {
        const char* name;
        // Optional so that a file that does not exist stays distinct from one that exists and is
        // empty.
        std::optional<std::string> text;  // nullopt: no file at all
    };
    for (const Case& tc : {Case{"missing", std::nullopt}, Case{"empty", ""}, Case{"tab indent", "dns:\n\tenable: true\n"}}) {
        SCOPED_TRACE(tc.name);
        // Each case has its own folder, so a log or port file from one cannot satisfy or spoil the
        // checks of the next. The fixture's own home and core stay unused here.
        orlo::testing::TempDir home;
        const std::string path = home.file("config.yaml");
        if (tc.text) writeFile(path, *tc.text);
        SpawnedProcess core(orlo::testing::testcorePath(), {"-d", home.path(), "-f", path}, home.file("core.log"));
        // waitFor gives an optional: a core still running after 20 s yields no value, which does
        // not equal 1 and fails the check as well.
        EXPECT_EQ(core.waitFor(20s), 1);
        EXPECT_NE(readFile(home.file("core.log")).find("Parse config error"), std::string::npos);
        // No port file means the core gave up before it ever reported a listening controller.
        EXPECT_FALSE(orlo::testing::fileExists(home.file("controller.port")));
    }
}

TEST_F(Testcore, ExitAfterMsEndsTheCoreWithTheGivenStatus) {
    // Uses start rather than startReady: the process is meant to end by itself after 300 ms, and
    // waiting for its port would race with that exit.
    start(document(0), {{"exitAfterMs", 300}, {"exitCode", 3}});
    EXPECT_EQ(core_->waitFor(20s), 3);
    EXPECT_NE(log().find("testcore: starting"), std::string::npos);
}

}  // namespace
}  // namespace orlo
