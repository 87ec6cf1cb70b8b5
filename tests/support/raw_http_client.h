#pragma once
// A deliberately primitive HTTP client for tests of the program's own server: it
// sends exactly the bytes it is given (any Host header, or none; oversized bodies;
// half a request) and reads replies with a deadline, so a test can see precisely
// what the server wrote and when it closed the connection.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlo::testing {

struct RawReply {
    bool complete = false;  // a status line, headers and the whole body arrived
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header (any letter case); empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// One TCP connection to 127.0.0.1:port.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const;
    // Writes all bytes; false when the connection failed or the deadline passed.
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one reply (Content-Length framed, or up to the close when it has none).
    // `complete` is false when the deadline passed or the connection ended early.
    // A reply to a HEAD request has no body: pass headOnly.
    RawReply readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10), bool headOnly = false);
    // True when the server closes the connection (or resets it) within `timeout`
    // without sending anything more.
    bool closedByServerWithin(std::chrono::milliseconds timeout);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Request text: "<method> <target> HTTP/1.1", a Host header (omitted when `host` is
// empty), the given headers, Content-Length when there is a body or the method is
// POST, and the body.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string_view body = {});

// Connects, sends `request`, reads one reply.
RawReply roundTrip(int port, std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace orlo::testing
