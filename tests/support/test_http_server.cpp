/*
 * Serves HTTP/1.1 with blocking sockets: one thread accepts, and each accepted connection gets its
 * own thread, which wraps the socket through the transport, reads one request, records it and runs
 * the handler. The mutex in the server's state guards what these threads share with the test: the
 * stop flag, the open handles, the thread list and the recorded requests. Stopping sets the flag
 * before it wakes anyone, then joins the accept thread ahead of the connection threads. Replies
 * are built as text and sent through the connection's raw write.
 */
#include "support/test_http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/test_server_transport.h"

namespace orlo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The size test comes first because std::equal reads as many characters from `b` as `a` has. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A status not in the list still gives a valid status line: 503 is sent as "HTTP/1.1 503 Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Leaves out the blank line that ends a head, so that callers can append their framing headers
// first; they must write that blank line themselves.
std::string head(int status, const TestHeaders& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out;
}

// Wakes a thread blocked on the socket from another thread. Works on the handle
// itself: the socket object stays with its own thread.
void shutdownHandle(tcp::socket::native_handle_type handle) {
#ifdef _WIN32
    ::shutdown(handle, SD_BOTH);
#else
    ::shutdown(handle, SHUT_RDWR);
#endif
}

class PlainStream : public TestByteStream {
public:
    explicit PlainStream(tcp::socket& socket) : socket_(socket) {}
    // Returns as soon as some bytes are there, perhaps fewer than `size`, so readers have to loop.
    std::size_t readSome(char* data, std::size_t size, error_code& ec) override {
        return socket_.read_some(asio::buffer(data, size), ec);
    }
    void writeAll(std::string_view data, error_code& ec) override {
        asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
    }

private:
    tcp::socket& socket_;
};

class PlainTransport : public TestServerTransport {
public:
    std::string scheme() const override { return "http"; }
    std::unique_ptr<TestByteStream> accept(tcp::socket& socket) override {
        return std::make_unique<PlainStream>(socket);
    }
};

// Reads one request: head up to the blank line, then a Content-Length body.
bool readRequest(TestByteStream& stream, TestRequest& request) {
    std::string data;
    char buf[4096];
    std::size_t headEnd;
    // One read may bring part of the head or the head and some of the body, so the whole buffer is
    // searched again after each read. The limit is tested before a read, so `data` can exceed 1
    // MiB by at most one buffer.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > 1024 * 1024) return false;
        error_code ec;
        const std::size_t n = stream.readSome(buf, sizeof buf, ec);
        if (ec) return false;
        data.append(buf, n);
    }
    // A view into `data`, which must not change while the head is being parsed.
    std::string_view headText(data.data(), headEnd);
    auto lineEnd = headText.find("\r\n");
    std::string_view requestLine = headText.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, which gives the two characters "/a". With a single space both searches find the same
    // one, and the request is refused.
    const auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    request.method = std::string(requestLine.substr(0, sp1));
    request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    // `lineEnd` is updated before the colon test, so the `continue` still moves on to the next
    // line. The last header has no line break inside `headText`; its search gives npos, substr
    // takes the rest, and the loop ends.
    while (lineEnd != std::string_view::npos) {
        headText.remove_prefix(lineEnd + 2);
        lineEnd = headText.find("\r\n");
        std::string_view line = headText.substr(0, lineEnd);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // std::stoul throws when the value is not a number; serve() catches that and drops the
    // connection. Without the header the length is 0 and the body ends up empty, whatever bytes
    // followed the head.
    const std::size_t length = request.hasHeader("Content-Length") ? std::stoul(request.header("Content-Length")) : 0;
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        error_code ec;
        const std::size_t n = stream.readSome(buf, sizeof buf, ec);
        if (ec) return false;
        request.body.append(buf, n);
    }
    // Cuts off bytes beyond the declared length: with a length of 4 and 10 bytes read, the first 4
    // stay.
    request.body.resize(std::min(request.body.size(), length));
    return true;
}

}  // namespace

std::string TestRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return v;
    return {};
}

bool TestRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

bool TestConnection::reply(int status, std::string_view body, const TestHeaders& headers) {
    std::string out = head(status, headers);
    // The length counts bytes, not characters. "Connection: close" tells the client not to reuse
    // the connection, since serve() reads a single request from it.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return write(out);
}

bool TestConnection::startChunked(int status, const TestHeaders& headers) {
    return write(head(status, headers) + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

bool TestConnection::chunk(std::string_view data) {
    if (data.empty()) return true;  // an empty chunk would end the body
    char size[32];
    // Chunk sizes are written in hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out.append(data);
    out += "\r\n";
    return write(out);
}

bool TestConnection::endChunks() { return write("0\r\n\r\n"); }

// The threads use this object through a plain pointer, so it must live until stop() has joined
// them. `ioc` is declared before `acceptor` because the acceptor is built on it and has to be
// destroyed first.
struct TestHttpServer::Impl {
    TestHandler handler;
    std::shared_ptr<TestServerTransport> transport;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int port = 0;

    mutable std::mutex mu;
    std::condition_variable stopped;
    bool stopping = false;                                          // guarded by mu
    std::map<int, tcp::socket::native_handle_type> open;            // guarded by mu
    std::vector<std::thread> connections;                           // guarded by mu
    std::vector<TestRequest> received;                              // guarded by mu
    int nextId = 0;                                                 // guarded by mu
    std::thread acceptThread;

    void acceptLoop();
    void serve(tcp::socket socket, int id);
    void stop();
};

namespace {

class ServerConnection : public TestConnection {
public:
    ServerConnection(TestByteStream& stream, TestHttpServer::Impl& server) : stream_(stream), server_(server) {}
    bool write(std::string_view bytes) override {
        error_code ec;
        stream_.writeAll(bytes, ec);
        return !ec;
    }
    // Waiting releases the mutex, so stop() can set the flag meanwhile. If the server is already
    // stopping, the predicate holds at once and the call returns without waiting.
    void stall(std::chrono::milliseconds limit) override {
        std::unique_lock lock(server_.mu);
        server_.stopped.wait_for(lock, limit, [&] { return server_.stopping; });
    }

private:
    TestByteStream& stream_;
    TestHttpServer::Impl& server_;
};

}  // namespace

void TestHttpServer::Impl::acceptLoop() {
    for (;;) {
        tcp::socket socket(ioc);
        error_code ec;
        acceptor.accept(socket, ec);
        std::lock_guard lock(mu);
        // Tested under the same lock that registers a connection: either stop() finds the new
        // handle in `open`, or this loop sees the flag and drops the socket. It comes before the
        // error test so that a failing accept cannot keep the loop going after a stop.
        if (stopping) return;
        if (ec) continue;
        const int id = nextId++;
        // The handle is noted before the socket moves into the thread; moving the socket does not
        // change its handle.
        open.emplace(id, socket.native_handle());
        connections.emplace_back([this, id, s = std::move(socket)]() mutable { serve(std::move(s), id); });
    }
}

void TestHttpServer::Impl::serve(tcp::socket socket, int id) {
    {
        try {
            // Runs on the connection's own thread, so a slow handshake does not hold up other
            // clients.
            std::unique_ptr<TestByteStream> stream = transport->accept(socket);
            TestRequest request;
            if (stream && readRequest(*stream, request)) {
                {
                    std::lock_guard lock(mu);
                    // Recorded before the handler runs, so a client that has seen a reply can
                    // count on its request being in the list. The lock ends here because the
                    // handler may block for long or call stall(), which takes the same mutex.
                    received.push_back(request);
                }
                ServerConnection connection(*stream, *this);
                handler(request, connection);
            }
        } catch (...) {
            // A malformed request or a failing handler just drops the connection.
        }
        // Unregister before the socket closes, so stop() never shuts down a handle
        // that the system may already have given to another socket.
        std::lock_guard lock(mu);
        open.erase(id);
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void TestHttpServer::Impl::stop() {
    {
        std::lock_guard lock(mu);
        if (stopping) return;
        stopping = true;
        // Reads and writes blocked on these sockets now fail, which lets their threads finish and
        // be joined.
        for (const auto& [id, handle] : open) shutdownHandle(handle);
    }
    stopped.notify_all();
    // Wake the blocking accept with a connection of our own; the loop then sees `stopping`.
    {
        asio::io_context wakeIoc;
        tcp::socket wake(wakeIoc);
        error_code ignored;
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ignored);
    }
    // The accept thread is the only one that adds to `connections`, so once it is joined the list
    // is final.
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu);
        // Joining happens outside the lock because each serve() needs the mutex to unregister;
        // holding it here would deadlock.
        threads.swap(connections);
    }
    for (auto& t : threads) t.join();
}

TestHttpServer::TestHttpServer(TestHandler handler, std::shared_ptr<TestServerTransport> transport)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->transport = transport ? std::move(transport) : std::make_shared<PlainTransport>();
    // Port 0 lets the system choose, so the real number can only be read back after bind().
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started last: the thread reads the handler, the transport and the acceptor without a lock.
    // Clients that connect before its first accept wait in the listen queue.
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TestHttpServer::~TestHttpServer() { impl_->stop(); }

int TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(const std::string& pathAndQuery) const {
    return impl_->transport->scheme() + "://127.0.0.1:" + std::to_string(impl_->port) + pathAndQuery;
}

int TestHttpServer::requestCount() const {
    std::lock_guard lock(impl_->mu);
    return static_cast<int>(impl_->received.size());
}

// Hands out a copy made under the lock, so a test can go through it while connections add more.
std::vector<TestRequest> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->received;
}

struct RefusingPort::Impl {
    asio::io_context ioc;
    tcp::acceptor socket{ioc};
};

RefusingPort::RefusingPort() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->socket.open(endpoint.protocol());
    impl_->socket.bind(endpoint);
    port_ = impl_->socket.local_endpoint().port();
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
RefusingPort::~RefusingPort() = default;

}  // namespace orlo::testing
