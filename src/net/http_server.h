#pragma once
// A small HTTP/1.1 server on a loopback TCP listener, for the control page.
//
// Event loops (two threads by default) accept, read and write every connection, so
// clients that open connections and then stall cost a socket and a timer each, never
// a thread, and cannot keep anyone else waiting. The handler sees a fully read
// request and fills in a response; it runs on a loop and must return quickly. Work
// that may block (waiting for a process, a controller call) is handed back through
// ServerResponse::runOffLoop and runs on a worker thread, while the loop goes on
// serving everyone else.
//
// Input is bounded: the request line and headers, and the body, have size limits; a
// request head that does not arrive in time, a request that does not arrive whole,
// an idle keep-alive connection and a reply nobody takes are all dropped; and past
// the connection limit a new connection is closed at once. A body over the limit is
// answered with 413 and the handler never runs. Boost.Beast stays inside
// http_server.cpp.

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

struct ServerResponse;

// The part of a request's handling that may block; see ServerResponse::runOffLoop.
using BlockingPart = std::function<void(const ServerRequest&, ServerResponse&)>;

struct ServerResponse {
    int status = 200;
    Headers headers;
    std::string body;

    // Sets a header, replacing every earlier value of the same name.
    void setHeader(std::string_view name, std::string value);

    // Leaves the rest of the request to `part`, which the server runs on a worker
    // thread with the same request and this response; the reply goes out once it
    // returns. For handlers whose work may block. Should the system give no thread
    // at all, the reply is 503 and `part` never runs.
    void runOffLoop(BlockingPart part) { offLoop = std::move(part); }
    BlockingPart offLoop;
};

// Called on one of the server's loop threads, possibly on two at once; must not block
// (see runOffLoop). An exception, here or in the blocking part, becomes a 500 reply.
using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct ServerLimits {
    std::size_t maxHeaderBytes = 16 * 1024;  // request line and headers
    std::size_t maxBodyBytes = 64 * 1024;
    // For the request line and headers to arrive: counted from the accept on a new
    // connection, from the first byte of the next request on a kept-alive one.
    std::chrono::milliseconds headTimeout{5000};
    // For a whole request, head and body, counted the same way.
    std::chrono::milliseconds requestTimeout{30000};
    // For a kept-alive connection between a reply and the first byte of the next request.
    std::chrono::milliseconds idleTimeout{30000};
    // For a reply to be taken by the client.
    std::chrono::milliseconds writeTimeout{30000};
    // Connections open at once; one more is closed as soon as it is accepted.
    std::size_t maxConnections = 1024;
    // Blocking parts running at once, each on a thread of its own; more wait their
    // turn in order. The threads end when there is no work, so an idle server has none.
    std::size_t maxBlockingThreads = 8;
    // Event-loop threads, which share the connections among them.
    std::size_t eventLoops = 2;
};

class HttpServer {
public:
    // Opens a listener on `host` (an IP literal) and `port` (0: chosen by the system)
    // and starts serving. Returns null with the reason in `error` on failure.
    static std::unique_ptr<HttpServer> start(const std::string& host, int port, ServerHandler handler,
                                             const ServerLimits& limits, std::string& error);

    // Stops accepting, closes every connection and joins every thread. A blocking part
    // that is running is waited for, and its reply still goes out (with
    // "Connection: close"). Not to be called from a handler.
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
