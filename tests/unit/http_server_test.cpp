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

// The head limit counts the whole head, however it arrives. The parser underneath
// applies its own limit only to the bytes it has not yet consumed, so a head sent a
// line at a time (each line well under the limit) would otherwise grow without
// bound. The short pauses only make the server read line by line, as a trickling
// client would have it do; a server that counts the whole head refuses either way.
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

}  // namespace
}  // namespace orlo::net
