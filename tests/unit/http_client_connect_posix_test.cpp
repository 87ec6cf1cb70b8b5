// The connection limit of httpRequest, against a connection that hangs.
//
// On Windows a connection to a loopback port where nothing listens yet is not
// refused at once: the system retries it for about two seconds, which the controller
// wait's quick probes must not sit through. Wine refuses at once, as Linux does, so
// the hang is staged here the Linux way: a listener whose accept queue is full drops
// new connection requests, and the client's connect hangs while the system retries.
// (Windows answers a full queue with a refusal, so this test is Linux-only.)

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

namespace orlo::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(HttpRequestConnectLimit, EndsAConnectionThatHangsAndLeavesTheExchangeItsWholeTime) {
    asio::io_context ioc;
    tcp::acceptor listener(ioc);
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener.listen(0);  // room for one connection nobody accepts
    const int port = listener.local_endpoint().port();
    tcp::socket filler(ioc);
    filler.connect(listener.local_endpoint());  // completes: it fills the queue

    std::string error;
    auto request = std::async(std::launch::async, [&] {
        return httpRequest("127.0.0.1", port, {"GET", "/version", {}, {}}, 60s, &error, 50ms);
    });
    // Bounded wait: without the connection limit the request would hang until its
    // whole 60 s were up.
    ASSERT_EQ(request.wait_for(20s), std::future_status::ready) << "the connection limit was not applied";
    EXPECT_FALSE(request.get());
    EXPECT_EQ(error, "connect: timed out");
}

TEST(HttpRequestConnectLimit, DoesNotLimitTheExchangeOnceConnected) {
    // A listener that accepts but answers only after longer than the connection
    // limit: the reply still counts.
    asio::io_context ioc;
    tcp::acceptor listener(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int port = listener.local_endpoint().port();
    std::thread server([&] {
        tcp::socket s(ioc);
        listener.accept(s);
        char buf[1024];
        boost::system::error_code ec;
        s.read_some(asio::buffer(buf), ec);
        std::this_thread::sleep_for(200ms);  // longer than the 20 ms connection limit
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        asio::write(s, asio::buffer(reply), ec);
    });
    std::string error;
    const auto reply = httpRequest("127.0.0.1", port, {"GET", "/version", {}, {}}, 20s, &error, 20ms);
    server.join();
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
}

}  // namespace
}  // namespace orlo::net
