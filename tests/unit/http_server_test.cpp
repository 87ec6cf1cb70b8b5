// The loopback HTTP server on its own: parallel connections, the size limits, the
// time-outs and the odd corners of HTTP/1.1 a browser or a hostile client may use.

#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/gate.h"
#include "support/raw_http_client.h"
#include "support/stalled_clients.h"

namespace orlo::net {
namespace {

using namespace std::chrono_literals;
using testing::roundTrip;
using testing::RawConnection;
using testing::rawRequest;

using testing::Gate;

class HttpServerTest : public ::testing::Test {
protected:
    void start(ServerLimits limits = {}) {
        std::string error;
        server = HttpServer::start(
            "127.0.0.1", 0,
            [this](const ServerRequest& req, ServerResponse& res) {
                ++handled;
                if (req.path == "/slow") {
                    slowEntered.set_value();
                    slowGate.wait();
                }
                if (req.path == "/throw") throw std::runtime_error("boom");
                res.setHeader("Content-Type", "text/plain");
                res.setHeader("content-type", "text/echo");  // replaces the first
                res.body = req.method + " " + req.path + " ?" + req.query + " [" + req.body + "] " +
                           req.header("x-probe") + " @" + req.localAddress;
            },
            limits, error);
        ASSERT_TRUE(server) << error;
        port = server->port();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::atomic<int> handled{0};
    std::promise<void> slowEntered;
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
    ASSERT_TRUE(c.send(rawRequest("HEAD", "/h", host())));
    const auto head = c.readReply(10s, /*headOnly=*/true);
    ASSERT_TRUE(head.complete);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(("HEAD /h ? []  @" + host()).size()));
    // The same connection carries the next request: no stray body bytes came first.
    ASSERT_TRUE(c.send(rawRequest("GET", "/g", host())));
    const auto get = c.readReply();
    ASSERT_TRUE(get.complete);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "GET /g ? []  @" + host());
}

TEST_F(HttpServerTest, ABlockedHandlerDoesNotDelayOtherConnections) {
    start();
    auto slow = std::async(std::launch::async, [&] { return roundTrip(port, rawRequest("POST", "/slow", host()), 60s); });
    slowEntered.get_future().wait();
    const auto fast = roundTrip(port, rawRequest("GET", "/fast", host()));
    EXPECT_TRUE(fast.complete);
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow request should still be waiting";
    slowGate.open();
    EXPECT_EQ(slow.get().status, 200);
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

TEST_F(HttpServerTest, DropsClientsThatSendNothingOrStallHalfWay) {
    ServerLimits limits;
    limits.requestTimeout = 300ms;
    start(limits);
    struct Case {
        const char* name;
        std::string prelude;  // sent before going quiet
        bool expectReply;     // a whole request is in the prelude
    } cases[] = {
        {"silent from the start", "", false},
        {"half a request line", "GET /partial", false},
        {"headers never finished", "GET / HTTP/1.1\r\nHost: " + host() + "\r\n", false},
        {"body shorter than declared", "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\nabc", false},
        {"idle after a keep-alive reply", rawRequest("GET", "/", host()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(port);
        ASSERT_TRUE(conn.connected());
        if (!c.prelude.empty()) {
            ASSERT_TRUE(conn.send(c.prelude));
        }
        if (c.expectReply) {
            EXPECT_EQ(conn.readReply().status, 200);
        }
        EXPECT_TRUE(conn.closedByServerWithin(10s));
    }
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
    EXPECT_EQ(roundTrip(port, rawRequest("GET", "/throw", host())).status, 500);
    EXPECT_EQ(roundTrip(port, rawRequest("GET", "/", host())).status, 200);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
    ServerLimits limits;
    limits.maxConnections = 1;
    start(limits);
    auto first = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(first->send(rawRequest("GET", "/1", host())));
    ASSERT_EQ(first->readReply().status, 200);  // now served, kept alive, idle

    RawConnection second(port);
    ASSERT_TRUE(second.send(rawRequest("GET", "/2", host())));
    EXPECT_FALSE(second.readReply(300ms).complete) << "served although the only slot is taken";

    first.reset();  // frees the slot
    EXPECT_EQ(roundTrip(port, rawRequest("GET", "/3", host())).status, 200);
}

TEST_F(HttpServerTest, StoppingEndsIdleConnectionsAndWaitsForRunningHandlers) {
    start();
    RawConnection idle(port);
    ASSERT_TRUE(idle.send(rawRequest("GET", "/", host())));
    ASSERT_EQ(idle.readReply().status, 200);
    auto slow = std::async(std::launch::async, [&] { return roundTrip(port, rawRequest("GET", "/slow", host()), 60s); });
    slowEntered.get_future().wait();

    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "stop returned while a handler ran";
    slowGate.open();
    stopped.get();
    EXPECT_TRUE(idle.closedByServerWithin(10s));
    slow.get();
}

// The page's poll must not wait behind clients that hold connections open without
// finishing a request. The time-outs are set far beyond the test's own bounds, so
// only a server that answers beside the stalled clients (and not one that drops them
// first) passes.
TEST_F(HttpServerTest, AnswersWhileAThousandClientsStallInTheirRequestLine) {
    ServerLimits limits;
    limits.requestTimeout = 10min;
    start(limits);
    testing::StalledClients stalled(port, 1000, "GET /partial");
    ASSERT_EQ(stalled.connected(), 1000u) << stalled.error();

    const auto reply = roundTrip(port, rawRequest("GET", "/state", host()), 30s);
    ASSERT_TRUE(reply.complete) << "no answer while 1000 clients stall";
    EXPECT_EQ(reply.status, 200);
    // The answer came before the server gave up on any of them.
    EXPECT_EQ(stalled.stillOpen(), 1000u);
}

TEST_F(HttpServerTest, RefusesConnectionsBeyondTheLimitAtOnce) {
    ServerLimits limits;
    limits.maxConnections = 4;
    limits.requestTimeout = 10min;
    start(limits);
    RawConnection served(port);  // one kept alive after its reply
    ASSERT_TRUE(served.send(rawRequest("GET", "/1", host())));
    ASSERT_EQ(served.readReply().status, 200);
    testing::StalledClients stalled(port, 3, "GET /");
    ASSERT_EQ(stalled.connected(), 3u) << stalled.error();

    // The time-outs are far away: a close now can only be the refusal.
    RawConnection fifth(port);
    ASSERT_TRUE(fifth.connected());
    EXPECT_TRUE(fifth.closedByServerWithin(20s)) << "the connection over the limit was kept waiting";
    EXPECT_EQ(stalled.stillOpen(), 3u);

    // The open ones go on, and a freed slot takes a new connection.
    ASSERT_TRUE(served.send(rawRequest("GET", "/2", host())));
    EXPECT_EQ(served.readReply().status, 200);
    stalled.closeAll();
    // The server sees the closes in its own time: try until a new client is served.
    int status = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         status != 200 && std::chrono::steady_clock::now() < deadline;)
        status = roundTrip(port, rawRequest("GET", "/3", host())).status;
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace orlo::net
