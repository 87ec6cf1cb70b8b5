// The loopback HTTP server on its own: requests beside stalled clients, blocking
// handler parts, the size limits, the time-outs, the connection limit and the odd
// corners of HTTP/1.1 a browser or a hostile client may use.

#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "support/raw_http_client.h"
#include "support/stalled_clients.h"
#include "support/tally.h"

namespace orlo::net {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawConnection;
using testing::rawRequest;
using testing::roundTrip;
using testing::StalledClients;
using testing::Tally;

// Every wait on the test's gate and counters is bounded by this, so a failing test
// ends instead of hanging.
constexpr auto kBound = 30s;

class HttpServerTest : public ::testing::Test {
protected:
    ~HttpServerTest() override {
        slowGate.open();  // a failed test must not leave a blocking part waiting
        server.reset();
    }

    // Paths: "/slow" blocks off the loop until the gate opens, "/throw" throws on the
    // loop, "/slow-throw" throws in its blocking part; every other path echoes the
    // request on the loop.
    void start(ServerLimits limits = {}) {
        std::string error;
        server = HttpServer::start(
            "127.0.0.1", 0,
            [this](const ServerRequest& req, ServerResponse& res) {
                ++handled;
                if (req.path == "/throw") throw std::runtime_error("boom");
                if (req.path == "/slow" || req.path == "/slow-throw") {
                    res.runOffLoop([this](const ServerRequest& r, ServerResponse& s) {
                        slowTally.enter();
                        const bool opened = slowGate.waitFor(kBound);
                        slowTally.leave();
                        if (r.path == "/slow-throw") throw std::runtime_error("boom");
                        echo(r, s);
                        if (!opened) s.body = "gate never opened";
                    });
                    return;
                }
                echo(req, res);
            },
            limits, error);
        ASSERT_TRUE(server) << error;
        port = server->port();
    }
    static void echo(const ServerRequest& req, ServerResponse& res) {
        res.setHeader("Content-Type", "text/plain");
        res.setHeader("content-type", "text/echo");  // replaces the first
        res.body = req.method + " " + req.path + " ?" + req.query + " [" + req.body + "] " + req.header("x-probe") +
                   " @" + req.localAddress;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::future<testing::RawReply> slowRequest(const std::string& path = "/slow") {
        return std::async(std::launch::async, [this, path] { return roundTrip(port, rawRequest("GET", path, host()), kBound + 10s); });
    }

    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::atomic<int> handled{0};
    Tally slowTally;
    Gate slowGate;
};

TEST_F(HttpServerTest, HandsTheWholeRequestToTheHandlerAndWritesItsReply) {
    start();
    EXPECT_EQ(server->address(), host());
    const auto reply = roundTrip(port, rawRequest("PATCH", "/a/b?x=1&y", host(), {{"X-PROBE", "first"}, {"x-probe", "second"}},
                                                 "payload"));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "PATCH /a/b ?x=1&y [payload] first @" + host());
    EXPECT_EQ(reply.header("Content-Type"), "text/echo");
    int contentTypes = 0;
    for (const auto& h : reply.headers) contentTypes += h.first == "Content-Type" || h.first == "content-type";
    EXPECT_EQ(contentTypes, 1);
}

TEST_F(HttpServerTest, KeepsAConnectionAliveAndAnswersHeadWithoutABody) {
    start();
    RawConnection c(port);
    for (const char* path : {"/h", "/slow"}) {  // on the loop, and off it
        SCOPED_TRACE(path);
        slowGate.open();
        ASSERT_TRUE(c.send(rawRequest("HEAD", path, host())));
        const auto head = c.readReply(10s, /*headOnly=*/true);
        ASSERT_TRUE(head.complete);
        EXPECT_EQ(head.header("Content-Length"), std::to_string(("HEAD " + std::string(path) + " ? []  @" + host()).size()));
        // The same connection carries the next request: no stray body bytes came first.
        ASSERT_TRUE(c.send(rawRequest("GET", "/g", host())));
        const auto get = c.readReply();
        ASSERT_TRUE(get.complete);
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(get.body, "GET /g ? []  @" + host());
    }
}

// Requests sent back to back, before the first reply, are answered in order.
TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
    start();
    slowGate.open();
    RawConnection c(port);
    ASSERT_TRUE(c.send(rawRequest("GET", "/slow", host()) + rawRequest("GET", "/2", host()) +
                       rawRequest("POST", "/3", host(), {}, "x")));
    EXPECT_EQ(c.readReply().body, "GET /slow ? []  @" + host());
    EXPECT_EQ(c.readReply().body, "GET /2 ? []  @" + host());
    EXPECT_EQ(c.readReply().body, "POST /3 ? [x]  @" + host());
}

// The page's poll must not wait behind clients that hold connections open without
// finishing a request. The time-outs are set far beyond the test's own bounds, so
// only a server that answers beside the stalled clients (and not one that drops them
// first) passes. Then the default connection limit: 1,024 open, the next refused.
TEST_F(HttpServerTest, AnswersWhileAThousandClientsStallInTheirRequestLine) {
    ServerLimits limits;
    limits.headTimeout = 10min;
    limits.requestTimeout = 10min;
    start(limits);
    StalledClients stalled(port, 1000, "GET /partial");
    ASSERT_EQ(stalled.connected(), 1000u) << stalled.error();

    RawConnection page(port);
    ASSERT_TRUE(page.send(rawRequest("GET", "/state", host())));
    const auto reply = page.readReply(kBound);
    ASSERT_TRUE(reply.complete) << "no answer while 1000 clients stall";
    EXPECT_EQ(reply.status, 200);
    // The answer came before the server gave up on any of them.
    EXPECT_EQ(stalled.stillOpen(), 1000u);

    StalledClients more(port, 23, "GET /");  // 1,024 open with the page's connection
    ASSERT_EQ(more.connected(), 23u) << more.error();
    RawConnection over(port);
    EXPECT_TRUE(over.closedByServerWithin(kBound)) << "connection 1,025 was not refused";
    EXPECT_EQ(stalled.stillOpen() + more.stillOpen(), 1023u);
    ASSERT_TRUE(page.send(rawRequest("GET", "/state", host())));
    EXPECT_EQ(page.readReply(kBound).status, 200);
}

// Handlers that block run off the loop, a few at a time: the quick routes stay quick
// while they wait, and the ones over the thread cap wait their turn, not fail.
TEST_F(HttpServerTest, BlockingPartsRunOffTheLoopAndDoNotHoldUpOthers) {
    ServerLimits limits;
    limits.maxBlockingThreads = 2;
    start(limits);
    std::vector<std::future<testing::RawReply>> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(slowRequest());
    ASSERT_TRUE(slowTally.waitForEntered(2, kBound)) << "the blocking parts did not start";

    for (int i = 0; i < 5; ++i) {
        const auto fast = roundTrip(port, rawRequest("GET", "/fast", host()), kBound);
        ASSERT_TRUE(fast.complete) << "a quick request waited for the blocking ones";
        EXPECT_EQ(fast.status, 200);
    }
    // A bounded wait for what must not happen: the third starts while two are held.
    EXPECT_FALSE(slowTally.waitForEntered(3, 300ms)) << "more blocking parts ran than the cap";
    for (auto& s : slow) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout) << "a slow request ended early";

    slowGate.open();
    for (auto& s : slow) {
        ASSERT_EQ(s.wait_for(kBound), std::future_status::ready);
        const auto reply = s.get();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "GET /slow ? []  @" + host());
    }
    EXPECT_EQ(slowTally.maxRunning(), 2);
}

// Sixty-four clients at full speed, over kept-alive and new connections, some of
// them through blocking parts: every request is answered, and a probe between them
// still is.
TEST_F(HttpServerTest, KeepsAnsweringWhile64ClientsHammerIt) {
    start();
    slowGate.open();
    constexpr int kClients = 64, kRequests = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const std::string path = i % 4 == 0 ? "/slow" : "/hammer";
            RawConnection kept(port);
            for (int k = 0; k < kRequests; ++k) {
                const bool fresh = (i + k) % 3 == 0;
                if (fresh) {
                    answered += roundTrip(port, rawRequest("GET", path, host()), kBound).status == 200;
                } else {
                    if (!kept.send(rawRequest("GET", path, host()))) continue;
                    answered += kept.readReply(kBound).status == 200;
                }
            }
        });
    }
    int probes = 0;
    while (answered.load() < kClients * kRequests / 2) {
        const auto probe = roundTrip(port, rawRequest("GET", "/state", host()), kBound);
        ASSERT_EQ(probe.status, 200) << "the probe was not answered among the clients";
        if (++probes > 10000) break;
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
}

TEST_F(HttpServerTest, RefusesOversizedInputWithoutRunningTheHandler) {
    ServerLimits limits;
    limits.maxBodyBytes = 1000;
    limits.maxHeaderBytes = 2000;
    start(limits);
    const std::string big(1001, 'x');
    const std::string chunkedBig = "3e9\r\n" + big + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"declared length over the limit", rawRequest("POST", "/", host(), {}, big), 413},
        {"chunked body over the limit",
         rawRequest("PUT", "/", host(), {{"Transfer-Encoding", "chunked"}}) + chunkedBig, 413},
        {"headers over the limit", rawRequest("GET", "/", host(), {{"X-Fill", std::string(3000, 'h')}}), 431},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = roundTrip(port, c.request);
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Connection"), "close");
    }
    EXPECT_EQ(handled.load(), 0);

    // A body exactly at the limit is fine.
    const auto atLimit = roundTrip(port, rawRequest("POST", "/", host(), {}, std::string(1000, 'y')));
    EXPECT_EQ(atLimit.status, 200);
    EXPECT_EQ(handled.load(), 1);
}

// The head limit counts the whole head, from the request line to the empty line.
// The parser underneath applies its own limit only to the bytes it has not consumed
// yet, and it consumes complete header lines as they come: a head of several lines,
// each well under the limit, got through although the whole was over it.
TEST_F(HttpServerTest, RefusesAHeadOverTheLimitHoweverItsLinesAreCut) {
    ServerLimits limits;
    limits.maxHeaderBytes = 1024;
    start(limits);
    const std::string requestLine = "GET / HTTP/1.1\r\n";
    const auto field = [](const std::string& name, std::size_t valueBytes) {
        return name + ": " + std::string(valueBytes, 'h') + "\r\n";
    };
    std::string manySmall;
    for (int i = 0; i < 30; ++i) manySmall += field("X-F" + std::to_string(i % 10), 40);
    // Exactly at the limit: the request line, one field and the empty line.
    const std::string atLimit = requestLine + field("X-Pad", 1024 - requestLine.size() - 9 - 2) + "\r\n";
    ASSERT_EQ(atLimit.size(), 1024u);
    struct Case {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"two lines", requestLine + field("X-Pad", 380) + field("X-Pad", 652) + "\r\n", 431},
        {"many short lines", requestLine + manySmall + "\r\n", 431},
        {"one byte over", requestLine + field("X-Pad", 1024 - requestLine.size() - 9 - 2 + 1) + "\r\n", 431},
        {"exactly at the limit", atLimit, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = roundTrip(port, c.head);
        ASSERT_TRUE(reply.complete);
        EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(handled.load(), 1);
}

// Each time-out on its own: the others are far away, so a close within the bound can
// only come from the one the case is about.
TEST_F(HttpServerTest, DropsClientsThatSendNothingOrStallHalfWay) {
    const std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";
    struct Case {
        const char* name;
        std::chrono::milliseconds head, request, idle;
        std::string prelude;  // sent before going quiet
        bool expectReply;     // a whole request is in the prelude
    } cases[] = {
        {"silent from the start", 300ms, 10min, 10min, "", false},
        {"half a request line", 300ms, 10min, 10min, "GET /partial", false},
        {"headers never finished", 300ms, 10min, 10min, "GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"body shorter than declared", 10min, 300ms, 10min, post + "abc", false},
        {"idle after a keep-alive reply", 10min, 10min, 300ms, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"half the next request after a reply", 300ms, 10min, 10min, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        ServerLimits limits;
        limits.headTimeout = c.head;
        limits.requestTimeout = c.request;
        limits.idleTimeout = c.idle;
        start(limits);
        RawConnection conn(port);
        ASSERT_TRUE(conn.connected());
        if (!c.prelude.empty()) {
            ASSERT_TRUE(conn.send(c.prelude));
        }
        if (c.expectReply) {
            EXPECT_EQ(conn.readReply().status, 200);
        }
        EXPECT_TRUE(conn.closedByServerWithin(kBound));
    }
}

// The head's deadline is fixed when the request begins: a client that trickles a
// byte at a time does not move it.
TEST_F(HttpServerTest, ClosesAHeadThatTricklesInPastItsDeadline) {
    ServerLimits limits;
    limits.headTimeout = 300ms;
    limits.requestTimeout = 10min;
    start(limits);
    StalledClients client(port, 1, "GET / HTTP/1.1\r\n");
    ASSERT_EQ(client.connected(), 1u) << client.error();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int sent = 0;
    while (client.stillOpen() == 1 && std::chrono::steady_clock::now() < deadline) {
        client.sendToAll("X");  // one byte of an endless header name
        ++sent;
        std::this_thread::sleep_for(20ms);  // the trickle's pace
    }
    EXPECT_EQ(client.stillOpen(), 0u) << "still open after " << sent << " bytes";
}

// A kept-alive connection may idle for the idle time; the shorter head time-out only
// starts with the next request.
TEST_F(HttpServerTest, AKeptAliveConnectionMayIdleLongerThanTheHeadTimeout) {
    ServerLimits limits;
    limits.headTimeout = 200ms;
    limits.idleTimeout = 10min;
    start(limits);
    RawConnection c(port);
    ASSERT_TRUE(c.send(rawRequest("GET", "/1", host())));
    ASSERT_EQ(c.readReply().status, 200);
    std::this_thread::sleep_for(1s);  // five head time-outs of silence
    ASSERT_TRUE(c.send(rawRequest("GET", "/2", host())));
    EXPECT_EQ(c.readReply().status, 200);
}

TEST_F(HttpServerTest, RefusesConnectionsBeyondTheLimitAtOnce) {
    ServerLimits limits;
    limits.maxConnections = 4;
    limits.headTimeout = 10min;
    limits.requestTimeout = 10min;
    start(limits);
    RawConnection served(port);  // one kept alive after its reply
    ASSERT_TRUE(served.send(rawRequest("GET", "/1", host())));
    ASSERT_EQ(served.readReply().status, 200);
    StalledClients stalled(port, 3, "GET /");
    ASSERT_EQ(stalled.connected(), 3u) << stalled.error();

    // The time-outs are far away: a close now can only be the refusal.
    RawConnection fifth(port);
    ASSERT_TRUE(fifth.connected());
    EXPECT_TRUE(fifth.closedByServerWithin(kBound)) << "the connection over the limit was kept waiting";
    EXPECT_EQ(stalled.stillOpen(), 3u);

    // The open ones go on, and a freed slot takes a new connection.
    ASSERT_TRUE(served.send(rawRequest("GET", "/2", host())));
    EXPECT_EQ(served.readReply().status, 200);
    stalled.closeAll();
    // The server sees the closes in its own time: try until a new client is served.
    int status = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + kBound;
         status != 200 && std::chrono::steady_clock::now() < deadline;)
        status = roundTrip(port, rawRequest("GET", "/3", host())).status;
    EXPECT_EQ(status, 200);
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBodyIsSent) {
    start();
    RawConnection c(port);
    ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: " + host() + "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(c.readReply().status, 100);
    ASSERT_TRUE(c.send("body"));
    const auto reply = c.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "POST /e ? [body]  @" + host());
}

TEST_F(HttpServerTest, AHandlerThatThrowsGetsA500AndTheServerGoesOn) {
    start();
    slowGate.open();
    for (const char* path : {"/throw", "/slow-throw"}) {
        SCOPED_TRACE(path);
        const auto reply = roundTrip(port, rawRequest("GET", path, host()));
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "internal error\n");
        EXPECT_EQ(roundTrip(port, rawRequest("GET", "/", host())).status, 200);
    }
}

TEST_F(HttpServerTest, StoppingEndsIdleConnectionsAndWaitsForRunningHandlers) {
    start();
    RawConnection idle(port);
    ASSERT_TRUE(idle.send(rawRequest("GET", "/", host())));
    ASSERT_EQ(idle.readReply().status, 200);
    auto slow = slowRequest();
    ASSERT_TRUE(slowTally.waitForEntered(1, kBound));

    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    // A bounded wait for what must not happen: stop returning while a handler runs.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "stop returned while a handler ran";
    EXPECT_TRUE(idle.closedByServerWithin(kBound));
    slowGate.open();
    ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready) << "stop did not return";
    ASSERT_EQ(slow.wait_for(kBound), std::future_status::ready);
    const auto reply = slow.get();  // the action ran, so its reply still goes out
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Connection"), "close");
}

}  // namespace
}  // namespace orlo::net
