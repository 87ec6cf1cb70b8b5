// The loopback HTTP server: an accept loop on a thread of its own, and a thread per
// connection that reads a request, runs the handler and writes the reply.
//
// Each connection owns a private io_context and drives its socket through blocking
// steps with deadlines (net/asio_steps.h): the time-outs need no timers, and
// stopping the server only has to post a close onto each connection's context.

#include "net/http_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "net/asio_steps.h"

namespace orlo::net {

namespace http = boost::beast::http;
using detail::Clock;
using detail::closeQuietly;
using detail::error_code;
using detail::StepRunner;
using detail::tcp;
namespace asio = boost::asio;

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// After an error reply the client may still be sending the body we refused. Closing
// a socket with unread input makes the system send a reset, which can destroy the
// reply before the client reads it; so the server stops sending, then reads and
// discards for a short while until the client closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringAsciiCase(key, name)) return value;
    return {};
}

void ServerResponse::setHeader(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

// One accepted connection and the thread that serves it.
class Connection {
public:
    Connection(const ServerHandler& handler, const ServerLimits& limits, std::string localAddress)
        : handler_(handler), limits_(limits), localAddress_(std::move(localAddress)) {}

    tcp::socket& socket() { return socket_; }

    // The thread's body: requests until the client closes, a time-out, an error or stop.
    void serve() {
        try {
            while (!stopping_ && serveOne()) {
            }
        } catch (...) {
            // Nothing may leave the thread; the connection simply ends.
        }
        closeQuietly(socket_);
    }

    // From any thread: ends the connection at its next (or current) I/O step.
    void stop() {
        stopping_ = true;
        steps_.abortFromAnyThread();
    }

    std::thread thread;

private:
    using Parser = http::request_parser<http::string_body>;
    using Response = http::response<http::string_body>;

    // Reads, handles and answers one request; false when the connection should end.
    bool serveOne() {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
        parser.body_limit(limits_.maxBodyBytes);
        const auto deadline = Clock::now() + limits_.requestTimeout;

        error_code ec = readHead(parser, deadline);
        if (!ec && !parser.is_done() && wantsContinue(parser.get())) {
            ec = steps_.run([&](auto done) { asio::async_write(socket_, asio::buffer(kContinue), std::move(done)); },
                            deadline);
        }
        if (!ec && !parser.is_done())
            ec = steps_.run([&](auto done) { http::async_read(socket_, buffer_, parser, std::move(done)); },
                            deadline);
        if (ec) {
            answerReadError(ec);
            return false;
        }

        auto& request = parser.get();
        ServerResponse reply = handle(request);
        Response response = toBeast(reply, request);
        response.keep_alive(request.keep_alive() && !stopping_);
        if (!write(response)) return false;
        if (!response.keep_alive()) {
            error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            return false;
        }
        return true;
    }

    // Reads up to the end of the request head. The parser's own limit covers only the
    // bytes it has not consumed yet, and it consumes complete header lines as they
    // come, so a head of many lines (or one just over the limit) passes it; the whole
    // head is counted here. The parser stops at the end of the head, so the count is
    // exactly the head's size.
    error_code readHead(Parser& parser, Clock::time_point deadline) {
        std::size_t headBytes = 0;
        while (!parser.is_header_done()) {
            std::size_t used = 0;
            const error_code ec = steps_.run(
                [&](auto done) {
                    http::async_read_some(socket_, buffer_, parser,
                                          [&used, done = std::move(done)](error_code e, std::size_t n) mutable {
                                              used = n;
                                              done(e);
                                          });
                },
                deadline);
            if (ec) return ec;
            headBytes += used;
            if (headBytes > limits_.maxHeaderBytes) return http::error::header_limit;
        }
        return {};
    }

    static bool wantsContinue(const http::request<http::string_body>& request) {
        auto it = request.find(http::field::expect);
        return it != request.end() && equalsIgnoringAsciiCase(it->value(), "100-continue");
    }

    ServerResponse handle(http::request<http::string_body>& request) {
        ServerRequest in;
        in.method = std::string(request.method_string());
        in.target = std::string(request.target());
        const auto q = in.target.find('?');
        in.path = in.target.substr(0, q);
        if (q != std::string::npos) in.query = in.target.substr(q + 1);
        for (const auto& field : request) in.headers.emplace_back(field.name_string(), field.value());
        in.body = std::move(request.body());
        in.localAddress = localAddress_;

        ServerResponse out;
        try {
            handler_(in, out);
        } catch (...) {
            out = plainReply(500, "internal error\n");
        }
        return out;
    }

    static ServerResponse plainReply(int status, std::string body) {
        ServerResponse r;
        r.status = status;
        r.setHeader("Content-Type", "text/plain; charset=utf-8");
        r.body = std::move(body);
        return r;
    }

    static Response toBeast(ServerResponse& reply, const http::request<http::string_body>& request) {
        Response response;
        response.version(request.version() == 10 ? 10 : 11);
        response.result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) response.insert(name, value);
        if (request.method() == http::verb::head) {
            // The headers of the reply a GET would get, without its body.
            response.content_length(reply.body.size());
        } else {
            response.body() = std::move(reply.body);
            response.prepare_payload();
        }
        return response;
    }

    bool write(Response& response) {
        const error_code ec = steps_.run(
            [&](auto done) { http::async_write(socket_, response, std::move(done)); },
            Clock::now() + limits_.writeTimeout);
        return !ec;
    }

    // A request that could not be read: oversized parts and malformed requests get
    // an error reply; a client that went away or stayed silent is just dropped.
    void answerReadError(const error_code& ec) {
        int status = 0;
        std::string body;
        if (ec == http::error::body_limit) {
            status = 413;
            body = "request body too large\n";
        } else if (ec == http::error::header_limit) {
            status = 431;
            body = "request header fields too large\n";
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            status = 400;
            body = "bad request\n";
        }
        if (status == 0) return;

        ServerResponse reply = plainReply(status, std::move(body));
        Response response;
        response.result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) response.insert(name, value);
        response.body() = std::move(reply.body);
        response.keep_alive(false);
        response.prepare_payload();
        if (write(response)) linger();
    }

    void linger() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        const auto deadline = Clock::now() + kLingerTime;
        std::size_t drained = 0;
        char scratch[16 * 1024];
        while (drained < kLingerBytes && !stopping_) {
            std::size_t got = 0;
            const error_code ec = steps_.run(
                [&](auto done) {
                    socket_.async_read_some(asio::buffer(scratch),
                                            [&got, done = std::move(done)](error_code e, std::size_t n) mutable {
                                                got = n;
                                                done(e);
                                            });
                },
                deadline);
            if (ec) return;
            drained += got;
        }
    }

    const ServerHandler& handler_;
    const ServerLimits& limits_;
    const std::string localAddress_;

    asio::io_context ioc_;
    tcp::socket socket_{ioc_};
    boost::beast::flat_buffer buffer_{256 * 1024};
    StepRunner steps_{ioc_, [this] { closeQuietly(socket_); }};
    std::atomic<bool> stopping_{false};
};

// The accept loop. `connections` and `accepting` are touched only on the accept
// thread, and by the destructor once that thread has ended.
struct HttpServer::Impl {
    Impl(ServerHandler h, const ServerLimits& l) : handler(std::move(h)), limits(l) {}

    ServerHandler handler;
    ServerLimits limits;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retryTimer{ioc};
    std::string address;
    int port = 0;
    std::thread thread;
    std::set<std::shared_ptr<Connection>> connections;
    bool accepting = false;

    std::string open(const std::string& host, int wantedPort) {
        error_code ec;
        const auto ip = asio::ip::make_address(host, ec);
        if (ec) return "bad listen address " + host;
        const tcp::endpoint endpoint(ip, static_cast<unsigned short>(wantedPort));
        // No SO_REUSEADDR: on Windows it would let another socket bind the same port.
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return "cannot open listener: " + ec.message();
#ifdef _WIN32
        // Nobody else may bind this address and port while we hold it.
        using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
        error_code ignored;
        acceptor.set_option(exclusive_address_use(true), ignored);
#endif
        acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return "cannot listen on " + host + ": " + ec.message();
        const auto local = acceptor.local_endpoint(ec);
        if (ec) return "cannot read the listener's address: " + ec.message();
        port = local.port();
        address = local.address().to_string() + ":" + std::to_string(port);
        return {};
    }

    void run() {
        armAccept();
        thread = std::thread([this] {
            try {
                ioc.run();
            } catch (...) {
                // Handlers catch their own failures; should one escape, accepting ends.
            }
        });
    }

    void armAccept() {
        if (accepting || connections.size() >= limits.maxConnections) return;
        accepting = true;
        auto conn = std::make_shared<Connection>(handler, limits, address);
        acceptor.async_accept(conn->socket(), [this, conn](error_code ec) {
            accepting = false;
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors or a similar passing failure: try again shortly
                // instead of spinning.
                retryTimer.expires_after(std::chrono::milliseconds(100));
                retryTimer.async_wait([this](error_code e) {
                    if (!e) armAccept();
                });
                return;
            }
            launch(conn);
            armAccept();
        });
    }

    void launch(const std::shared_ptr<Connection>& conn) {
        try {
            conn->thread = std::thread([this, conn] {
                conn->serve();
                asio::post(ioc, [this, conn] { ended(conn); });
            });
            connections.insert(conn);
        } catch (...) {
            // No thread to be had: the connection is dropped (its socket closes with it).
        }
    }

    void ended(const std::shared_ptr<Connection>& conn) {
        if (conn->thread.joinable()) conn->thread.join();
        connections.erase(conn);
        armAccept();
    }

    void stop() {
        ioc.stop();
        if (thread.joinable()) thread.join();
        error_code ignored;
        acceptor.close(ignored);
        for (const auto& conn : connections) conn->stop();
        for (const auto& conn : connections)
            if (conn->thread.joinable()) conn->thread.join();
        connections.clear();
    }
};

std::unique_ptr<HttpServer> HttpServer::start(const std::string& host, int port, ServerHandler handler,
                                              const ServerLimits& limits, std::string& error) {
    auto impl = std::make_unique<Impl>(std::move(handler), limits);
    error = impl->open(host, port);
    if (!error.empty()) return nullptr;
    try {
        impl->run();
    } catch (const std::exception& e) {
        error = std::string("cannot start the server thread: ") + e.what();
        return nullptr;
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { impl_->stop(); }

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::address() const { return impl_->address; }

}  // namespace orlo::net
