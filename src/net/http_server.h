#pragma once
// A small HTTP/1.1 server on a loopback TCP listener, for the control page.
//
// Every connection is served on a thread of its own, so a handler that blocks (a
// disconnect waiting for the core to stop) holds up only its own connection. The
// handler sees a fully read request and fills in a response; the server writes it.
//
// Input is bounded: the request line and headers, and the body, have size limits,
// and a client that does not deliver a whole request within the time-out (also an
// idle keep-alive connection) is dropped. A body over the limit is answered with 413
// and the handler never runs. Boost.Beast stays inside http_server.cpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.h"  // Headers

namespace orlo::net {

struct ServerRequest {
    std::string method;        // as sent ("GET", "POST", any token)
    std::string target;        // the request target as sent
    std::string path;          // target up to the first "?"
    std::string query;         // after the first "?", undecoded; empty when none
    Headers headers;           // in the order received
    std::string body;          // complete
    std::string localAddress;  // the listener, "127.0.0.1:<port>"

    // The first value of a header (names compared without regard to ASCII case);
    // empty when absent.
    std::string header(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    Headers headers;
    std::string body;

    // Sets a header, replacing every earlier value of the same name.
    void setHeader(std::string_view name, std::string value);
};

// Called on the connection's thread; may block. An exception becomes a 500 reply.
using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct ServerLimits {
    std::size_t maxHeaderBytes = 16 * 1024;  // request line and headers
    std::size_t maxBodyBytes = 64 * 1024;
    // For a whole request to arrive, counted from the moment the server waits for it
    // (so it is also the keep-alive idle time).
    std::chrono::milliseconds requestTimeout{30000};
    // For a reply to be taken by the client.
    std::chrono::milliseconds writeTimeout{30000};
    // Connections served at once; further ones wait in the listen queue until one ends.
    std::size_t maxConnections = 128;
};

class HttpServer {
public:
    // Opens a listener on `host` (an IP literal) and `port` (0: chosen by the system)
    // and starts serving. Returns null with the reason in `error` on failure.
    static std::unique_ptr<HttpServer> start(const std::string& host, int port, ServerHandler handler,
                                             const ServerLimits& limits, std::string& error);

    // Stops accepting, closes every connection and joins every thread. A handler that
    // is running is waited for.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // "<host>:<port>" of the listener, e.g. "127.0.0.1:54321".
    std::string address() const;

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlo::net
