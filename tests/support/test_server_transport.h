#pragma once
// How TestHttpServer talks over an accepted socket: plainly, or through a wrapper
// such as TLS. Only the server and the transports include this (it pulls in Asio).

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orlo::testing {

class TestByteStream {
public:
    virtual ~TestByteStream() = default;
    virtual std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec) = 0;
    virtual void writeAll(std::string_view data, boost::system::error_code& ec) = 0;
};

class TestServerTransport {
public:
    virtual ~TestServerTransport() = default;
    // "http" or "https".
    virtual std::string scheme() const = 0;
    // A stream over `socket`, which outlives it; null when the handshake failed.
    virtual std::unique_ptr<TestByteStream> accept(boost::asio::ip::tcp::socket& socket) = 0;
};

}  // namespace orlo::testing
