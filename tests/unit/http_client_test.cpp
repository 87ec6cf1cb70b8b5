// The HTTP clients against real servers on 127.0.0.1 and ports the OS picks.

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/test_http_server.h"

namespace orlo::net {
namespace {

using namespace std::chrono_literals;
using orlo::testing::TestConnection;
using orlo::testing::TestHttpServer;
using orlo::testing::TestRequest;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// ---- httpRequest -----------------------------------------------------------------

TEST(HttpRequest, SendsMethodTargetHeadersAndBodyAndReturnsTheReply) {
    TestHttpServer server([](const TestRequest& req, TestConnection& c) {
        c.reply(req.method == "PUT" ? 204 : 500, "");
    });
    HttpRequest request{"PUT", "/configs?force=true", {{"Content-Type", "application/json"}}, R"({"path":"x"})"};
    std::string error;
    auto reply = httpRequest("127.0.0.1", server.port(), request, 3s, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(reply->status, 204);
    EXPECT_EQ(reply->body, "");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/configs?force=true");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0].body, R"({"path":"x"})");
}

TEST(HttpRequest, ReadsChunkedAndCloseDelimitedBodies) {
    TestHttpServer server([](const TestRequest& req, TestConnection& c) {
        if (req.target == "/chunked") {
            c.startChunked(200);
            c.chunk("{\"delay\":");
            c.chunk("42}\n");
            c.endChunks();
        } else {
            c.write("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n{\"message\":\"Resource not found\"}\n");
        }
    });
    auto chunked = httpRequest("127.0.0.1", server.port(), {"GET", "/chunked", {}, {}}, 3s);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 200);
    EXPECT_EQ(chunked->body, "{\"delay\":42}\n");
    auto closed = httpRequest("127.0.0.1", server.port(), {"GET", "/eof", {}, {}}, 3s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 404);
    EXPECT_EQ(closed->body, "{\"message\":\"Resource not found\"}\n");
}

// The time-out covers the whole exchange, wherever the server stops answering. The
// server stalls until the test ends, so only the client's time-out can end the
// request; how long it took has only a lower bound (timers run late under the
// sanitizers and Wine, never early).
TEST(HttpRequest, TimeOutCoversEveryStageOfTheExchange) {
    struct Case {
        const char* name;
        const char* sentBeforeStall;
    };
    const Case cases[] = {
        {"no reply at all", ""},
        {"half a head", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
        {"half a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestHttpServer server([&](const TestRequest&, TestConnection& c) {
            c.write(tc.sentBeforeStall);
            c.stall();
        });
        std::string error;
        const auto start = Clock::now();
        auto reply = httpRequest("127.0.0.1", server.port(), {"GET", "/version", {}, {}}, 400ms, &error);
        const auto took = since(start);
        EXPECT_FALSE(reply);
        EXPECT_NE(error.find("timed out"), std::string::npos) << error;
        EXPECT_GE(took, 350ms);
    }
}

// A server that keeps sending, a byte at a time, never lets a per-read time-out
// fire; the time-out of the whole exchange still ends the request, while the server
// is still sending.
TEST(HttpRequest, TimeOutEndsAReplyThatTricklesForever) {
    std::atomic<bool> sentEverything{false};
    TestHttpServer server([&](const TestRequest&, TestConnection& c) {
        if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
        for (int i = 0; i < 1000; ++i) {
            if (!c.write("x")) return;
            c.stall(50ms);  // returns at once when the server stops
        }
        sentEverything = true;
    });
    std::string error;
    auto reply = httpRequest("127.0.0.1", server.port(), {"GET", "/version", {}, {}}, 400ms, &error);
    EXPECT_FALSE(reply);
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    EXPECT_FALSE(sentEverything) << "the request lasted until the server had sent the whole body";
}

// The refusal, not the time-out, ends the request: the reason is the refusal.
TEST(HttpRequest, RefusedConnectionFailsWithTheRefusalAsTheReason) {
    orlo::testing::RefusingPort closed;
    std::string error;
    auto reply = httpRequest("127.0.0.1", closed.port(), {"GET", "/version", {}, {}}, 30s, &error);
    EXPECT_FALSE(reply);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("timed out"), std::string::npos) << error;
}

// ---- httpStreamLines ---------------------------------------------------------------

std::vector<std::string> streamAll(int port, std::size_t maxLine = 65536) {
    std::vector<std::string> lines;
    CancelToken token;
    httpStreamLines("127.0.0.1", port, "/traffic", {}, token,
                    [&](std::string_view line) { lines.emplace_back(line); }, maxLine);
    return lines;
}

TEST(HttpStreamLines, SplitsChunksIntoLinesWhateverTheChunkBoundaries) {
    TestHttpServer server([](const TestRequest&, TestConnection& c) {
        c.startChunked(200, {{"Content-Type", "application/json"}});
        c.chunk("{\"up\":1,\"down\":2}\r\n{\"up\":");
        c.chunk("3}\r");
        c.chunk("\n\nplain\n");
        c.chunk("last");
        c.endChunks();
    });
    EXPECT_EQ(streamAll(server.port()),
              (std::vector<std::string>{"{\"up\":1,\"down\":2}", "{\"up\":3}", "", "plain", "last"}));
}

TEST(HttpStreamLines, ReadsTheBodyOfAnyStatus) {
    TestHttpServer server([](const TestRequest&, TestConnection& c) { c.reply(404, "not\nfound\n"); });
    EXPECT_EQ(streamAll(server.port()), (std::vector<std::string>{"not", "found"}));
}

// A line must fit in maxLine bytes with its line feed; the last line needs none.
TEST(HttpStreamLines, ALineThatDoesNotFitEndsTheStream) {
    struct Case {
        const char* name;
        std::string body;
        bool tooLong;
        std::vector<std::string> lines;
    };
    const std::string fits(65535, 'a');
    const std::string full(65536, 'b');
    const Case cases[] = {
        {"65535 bytes and LF fit", "x\n" + fits + "\ny\n", false, {"x", fits, "y"}},
        {"65536 bytes and LF do not", "x\n" + full + "\ny\n", true, {"x"}},
        {"65536 bytes without LF fit as the last line", "x\n" + full, false, {"x", full}},
        {"a far longer line stops at once", "x\n" + std::string(300000, 'c') + "\ny\n", true, {"x"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestHttpServer server([&](const TestRequest&, TestConnection& c) {
            c.startChunked(200);
            c.chunk(tc.body);
            // After an over-long line the stream must end by itself, not because
            // the reply ended: the server then keeps the reply open.
            if (tc.tooLong) c.stall();
            else c.endChunks();
        });
        EXPECT_EQ(streamAll(server.port()), tc.lines);
    }
}

// Cancelling from another thread ends a stream blocked in a read. The server stalls
// until the test ends, so nothing but the cancel can end the stream.
TEST(HttpStreamLines, CancelEndsABlockedStream) {
    struct Case {
        const char* name;
        bool firstLine;  // the server sends one line before it stalls
    };
    for (const Case tc : {Case{"waiting for the head", false}, Case{"waiting for the next line", true}}) {
        SCOPED_TRACE(tc.name);
        TestHttpServer server([&](const TestRequest&, TestConnection& c) {
            if (tc.firstLine) {
                c.startChunked(200);
                c.chunk("{\"up\":1}\n");
            }
            c.stall();
        });
        CancelToken token;
        std::atomic<int> lines{0};
        std::atomic<bool> cancelling{false};
        std::atomic<bool> endedBeforeCancel{false};
        auto stream = std::async(std::launch::async, [&] {
            httpStreamLines("127.0.0.1", server.port(), "/traffic", {}, token, [&](std::string_view) { ++lines; });
            endedBeforeCancel = !cancelling;
        });
        // A bounded wait until the server holds the request (and the first line arrived).
        const auto waitStart = Clock::now();
        while ((server.requestCount() == 0 || lines < (tc.firstLine ? 1 : 0)) && since(waitStart) < 20s)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(server.requestCount(), 1);

        cancelling = true;
        token.cancel();
        ASSERT_EQ(stream.wait_for(20s), std::future_status::ready) << "the cancel did not end the stream";
        EXPECT_FALSE(endedBeforeCancel) << "the stream ended by itself";
        EXPECT_EQ(lines.load(), tc.firstLine ? 1 : 0);
    }
}

// A refused connection ends the stream (reconnecting is the caller's business): a
// bounded wait for it to return.
TEST(HttpStreamLines, ARefusedConnectionEndsTheStream) {
    orlo::testing::RefusingPort closed;
    auto stream = std::async(std::launch::async, [&] { return streamAll(closed.port()); });
    ASSERT_EQ(stream.wait_for(20s), std::future_status::ready) << "the stream kept trying";
    EXPECT_TRUE(stream.get().empty());
}

TEST(HttpStreamLines, ACancelledTokenMakesNoRequest) {
    TestHttpServer server([](const TestRequest&, TestConnection& c) { c.reply(200, "x\n"); });
    CancelToken token;
    CancelToken copy = token;
    copy.cancel();
    EXPECT_TRUE(token.cancelled());
    int lines = 0;
    httpStreamLines("127.0.0.1", server.port(), "/traffic", {}, token, [&](std::string_view) { ++lines; });
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(server.requestCount(), 0);
}

// ---- fetchUrl ----------------------------------------------------------------------

// "/hop/N" redirects to "/hop/N-1" (alternating relative and absolute Locations and
// the redirect statuses) until "/hop/0", which answers 200.
void redirectChain(const TestRequest& req, TestConnection& c, int port) {
    const int n = std::stoi(req.target.substr(5));
    if (n == 0) {
        c.reply(200, "arrived");
        return;
    }
    static const int statuses[] = {301, 302, 303, 307, 308};
    const std::string next = std::to_string(n - 1);
    const std::string location =
        n % 2 ? "http://127.0.0.1:" + std::to_string(port) + "/hop/" + next : "../hop/" + next;
    c.reply(statuses[n % 5], "", {{"Location", location}});
}

TEST(FetchUrl, FollowsUpToTenRedirects) {
    int port = 0;
    TestHttpServer server([&](const TestRequest& req, TestConnection& c) { redirectChain(req, c, port); });
    port = server.port();

    auto ten = fetchUrl(server.url("/hop/10"), 8s, 65536);
    EXPECT_TRUE(ten.replied) << ten.error;
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.body, "arrived");

    auto eleven = fetchUrl(server.url("/hop/11"), 8s, 65536);
    EXPECT_FALSE(eleven.replied);
    EXPECT_FALSE(eleven.error.empty());
    EXPECT_EQ(eleven.body, "");
}

TEST(FetchUrl, ARedirectWithoutLocationIsTheReply) {
    TestHttpServer server([](const TestRequest&, TestConnection& c) { c.reply(302, "no where"); });
    auto result = fetchUrl(server.url("/api/quota"), 8s, 65536);
    EXPECT_TRUE(result.replied);
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(result.body, "no where");
}

TEST(FetchUrl, ReportsStatusAndBodyOfAFailedRequest) {
    TestHttpServer server([](const TestRequest&, TestConnection& c) { c.reply(404, "{\"message\":\"missing\"}"); });
    auto result = fetchUrl(server.url("/api/quota"), 8s, 65536);
    EXPECT_TRUE(result.replied);
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.body, "{\"message\":\"missing\"}");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/quota");
}

TEST(FetchUrl, KeepsTheFirst65536BytesOfALongerBody) {
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    TestHttpServer server([&](const TestRequest& req, TestConnection& c) {
        if (req.target == "/chunked") {
            c.startChunked(200);
            for (std::size_t at = 0; at < big.size(); at += 7000) c.chunk(std::string_view(big).substr(at, 7000));
            c.endChunks();
        } else {
            c.reply(200, big);
        }
    });
    for (const char* path : {"/plain", "/chunked"}) {
        SCOPED_TRACE(path);
        auto result = fetchUrl(server.url(path), 8s, 65536);
        EXPECT_TRUE(result.replied) << result.error;
        EXPECT_EQ(result.status, 200);
        ASSERT_EQ(result.body.size(), 65536u);
        EXPECT_EQ(result.body, big.substr(0, 65536));
    }
}

TEST(FetchUrl, StalledServerEndsWithinTheTimeOut) {
    TestHttpServer server([](const TestRequest& req, TestConnection& c) {
        if (req.target == "/mid-body") c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"used_bytes\":");
        c.stall();
    });
    struct Case {
        const char* path;
        bool replied;
        const char* body;
    };
    // Stalled before the head: no reply. Stalled in the body: what was read counts.
    for (const Case tc : {Case{"/no-head", false, ""}, Case{"/mid-body", true, "{\"used_bytes\":"}}) {
        SCOPED_TRACE(tc.path);
        const auto start = Clock::now();
        auto result = fetchUrl(server.url(tc.path), 500ms, 65536);
        const auto took = since(start);
        EXPECT_EQ(result.replied, tc.replied) << result.error;
        EXPECT_EQ(result.body, tc.body);
        if (tc.replied) {
            EXPECT_EQ(result.status, 200);
        }
        EXPECT_GE(took, 450ms);  // the server stalls until the test ends: only the time-out ends this
    }
}

// The time-out bounds the whole chain, not each request of it: every hop stalls
// 150 ms, so within 500 ms at most four requests can start (with a time-out per
// request all nine would).
TEST(FetchUrl, TimeOutCoversTheWholeRedirectChain) {
    int port = 0;
    TestHttpServer server([&](const TestRequest& req, TestConnection& c) {
        c.stall(150ms);
        redirectChain(req, c, port);
    });
    port = server.port();
    auto result = fetchUrl(server.url("/hop/8"), 500ms, 65536);
    EXPECT_FALSE(result.replied);
    EXPECT_LE(server.requestCount(), 4);
}

TEST(FetchUrl, RefusedConnectionIsNoReply) {
    orlo::testing::RefusingPort closed;
    auto result = fetchUrl("http://127.0.0.1:" + std::to_string(closed.port()) + "/api/quota", 8s, 65536);
    EXPECT_FALSE(result.replied);
    EXPECT_FALSE(result.error.empty());
}

TEST(FetchUrl, UnparsableUrlIsNoReply) {
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://", "http://:80/", "http://127.0.0.1:99999/",
                            "http://127.0.0.1:8x/", "http://127.0.0.1/a b", "127.0.0.1:38422/api/quota"}) {
        SCOPED_TRACE(url);
        auto result = fetchUrl(url, 8s, 65536);
        EXPECT_FALSE(result.replied);
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.error.empty());
    }
}

}  // namespace
}  // namespace orlo::net
