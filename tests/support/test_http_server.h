#pragma once
// A small HTTP/1.1 server on 127.0.0.1 and a port the OS picks, for tests of the
// HTTP clients. Each connection gets a thread and one request; the test's handler
// writes the reply through TestConnection (whole, chunked, raw, or not at all) and
// the connection is closed when the handler returns. The destructor stops the
// server: it releases stalled handlers, shuts every open connection and joins.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlo::testing {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
    std::string method;
    std::string target;
    TestHeaders headers;
    std::string body;
    // The first header of that name (any letter case); empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

class TestConnection {
public:
    virtual ~TestConnection() = default;
    // Raw bytes to the client; false once the connection failed.
    virtual bool write(std::string_view bytes) = 0;
    // Blocks until the server stops or `limit` has passed: a server that stalls.
    virtual void stall(std::chrono::milliseconds limit = std::chrono::hours(1)) = 0;

    // A whole reply with Content-Length.
    bool reply(int status, std::string_view body, const TestHeaders& headers = {});
    // A chunked reply: the head, any number of chunks, the last chunk.
    bool startChunked(int status, const TestHeaders& headers = {});
    bool chunk(std::string_view data);
    bool endChunks();
};

using TestHandler = std::function<void(const TestRequest&, TestConnection&)>;

// Wraps accepted sockets, e.g. in TLS (see test_tls_posix.h).
class TestServerTransport;

class TestHttpServer {
public:
    explicit TestHttpServer(TestHandler handler, std::shared_ptr<TestServerTransport> transport = nullptr);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" (https with a TLS transport) followed by pathAndQuery.
    std::string url(const std::string& pathAndQuery = "/") const;
    // Requests read so far.
    int requestCount() const;
    // Every request read so far, in arrival order.
    std::vector<TestRequest> requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections while the object lives: it is bound
// but not listening, so no other program can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace orlo::testing
