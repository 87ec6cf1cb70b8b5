#pragma once
// A loopback port that was free a moment ago (a listener bound it and closed again),
// for a stand-in core that must listen where the manager looks. Header-only, so the
// benchmarks can take it without the test framework.

#include <mutex>
#include <random>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orlo::testing {

// Drawn below the ephemeral ranges (Linux from 32768, Windows from 49152): a port the
// OS hands out for outgoing connections could be taken again by any connection on
// the machine before the core gets to listen on it.
inline int freeLoopbackPort() {
    static std::mutex mu;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard lock(mu);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = 21000 + static_cast<int>(random() % 9000);
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::acceptor probe(ioc);
        boost::system::error_code ec;
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                      static_cast<unsigned short>(port));
        probe.open(endpoint.protocol(), ec);
        if (!ec) probe.bind(endpoint, ec);
        if (!ec) probe.listen(1, ec);
        if (!ec) return port;
    }
    throw std::runtime_error("no free loopback port");
}

}  // namespace orlo::testing
