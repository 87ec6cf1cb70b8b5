// The loopback HTTP server: a few event loops (two by default), each a thread that
// runs an io_context of its own; the first also accepts, and hands each connection
// to the loops in turn. A connection (a Session) is a chain of asynchronous steps on
// its loop with one timer for its current deadline; the blocking parts of handlers
// go to WorkerThreads and come back to the loop to have their reply written.
//
// Everything a Session touches besides its request and reply is touched only on its
// loop's thread. While its blocking part runs on a worker, a Session has no step
// pending on the loop, so the worker has the request and reply to itself. Two loops
// rather than one let the server use two cores when many clients call at once; a
// page polling over one connection only ever wakes one of them.
//
// On Windows, Asio drives accepts, reads and writes through an I/O completion port
// (AcceptEx, WSARecv, WSASend) and its timers through one waitable-timer thread. Its
// select()-based reactor, an extra thread that rescans every socket it watches, only
// serves waits for writability and connects without ConnectEx, and the server uses
// neither: 1,024 connections cost 1,024 socket handles with an overlapped read each.

#include "net/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/reply_wire.h"
#include "net/worker_threads.h"
#include "util/open_file_limit.h"
#include "util/stack_guarantee.h"

namespace orlo::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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
constexpr std::size_t kScratchBytes = 16 * 1024;

// What a connection may hold unparsed: a head and a body at their limits and a read's
// worth more. Beast reads in steps of at most 64 KiB.
constexpr std::size_t kBufferLimit = 256 * 1024;
// The first read of a kept-alive connection's next request.
constexpr std::size_t kFirstRead = 1024;

// Descriptors the process needs besides the connections: the listener, the core's
// pipes and log, the configuration, the client sockets of the controller client.
constexpr std::size_t kOtherDescriptors = 256;

using Message = http::request<http::string_body>;
using Parser = http::request_parser<http::string_body>;

ServerResponse plainReply(int status, std::string body) {
    ServerResponse r;
    r.status = status;
    r.setHeader("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

ServerRequest toServerRequest(Message& message, const std::string& localAddress) {
    ServerRequest in;
    in.method = std::string(message.method_string());
    in.target = std::string(message.target());
    const auto q = in.target.find('?');
    in.path = in.target.substr(0, q);
    if (q != std::string::npos) in.query = in.target.substr(q + 1);
    for (const auto& field : message) in.headers.emplace_back(field.name_string(), field.value());
    in.body = std::move(message.body());
    in.localAddress = localAddress;
    return in;
}

bool wantsContinue(const Message& request) {
    auto it = request.find(http::field::expect);
    return it != request.end() && equalsIgnoringAsciiCase(it->value(), "100-continue");
}

// The status for a request that could not be read: oversized parts and malformed
// requests get an error reply; 0 for a client that went away or stayed silent (and
// for a connection the server closed itself), which is just dropped.
std::pair<int, std::string> refusalFor(const error_code& ec) {
    if (ec == http::error::body_limit) return {413, "request body too large\n"};
    if (ec == http::error::header_limit) return {431, "request header fields too large\n"};
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return {400, "bad request\n"};
    return {0, {}};
}

class Session;

// What every connection shares with the server: fixed once serving starts, except
// the counters, which are atomic, and `workers`, which is made for use from any thread.
struct Shared {
    Shared(ServerHandler h, const ServerLimits& l)
        : handler(std::move(h)), limits(l), workers(l.maxBlockingThreads) {}

    ServerHandler handler;
    const ServerLimits limits;
    std::string address;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open{0};  // connections accepted and not yet ended, on every loop
    WorkerThreads workers;
};

// One event loop: a thread, its io_context and the connections it serves. Each
// connection lives on one loop from its accept to its end, so nothing of it is ever
// touched by two loop threads.
struct Loop {
    explicit Loop(Shared& s) : shared(s) {}

    void start();
    // On the loop's thread: takes over a connection the acceptor handed to this loop.
    void serve(tcp::socket socket);
    // On the loop's thread: closes every connection but those whose blocking part
    // runs; those stay open for their reply, which goes out with "Connection: close".
    void closeSessions();

    Shared& shared;
    // The loop's thread only. Declared before the io_context: sessions that still sit
    // in its queue when it is destroyed leave this set on their way out.
    std::unordered_set<Session*> sessions;
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;
};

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

namespace {

// One accepted connection: requests read, handled and answered one after another
// until the client closes, a deadline passes, an error, or the server stops. Every
// pending step holds a reference, so the Session lives exactly as long as it has
// something to wait for.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Loop& loop, tcp::socket socket)
        : loop_(loop), server_(loop.shared), socket_(std::move(socket)), timer_(loop.ioc), buffer_(kBufferLimit) {
        loop_.sessions.insert(this);
    }
    ~Session() {
        loop_.sessions.erase(this);
        --server_.open;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The first request's head is due within the head time-out of the accept.
    void start() {
        if (server_.stopping) return close();  // handed over while the server stopped
        readHead(Clock::now());
    }

    // While its blocking part runs on a worker.
    bool busyOffLoop() const { return busyOffLoop_; }

    // Ends the connection; pending steps complete with an error and do nothing more.
    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    // --- Reading ----------------------------------------------------------------------

    void readHead(Clock::time_point begun) {
        if (closed_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeaderBytes));
        parser_->body_limit(server_.limits.maxBodyBytes);
        requestDeadline_ = begun + server_.limits.requestTimeout;
        setDeadline(std::min(begun + server_.limits.headTimeout, requestDeadline_));
        headBytes_ = 0;
        readHeadPart();
    }

    // The head arrives piece by piece and is counted whole. The parser's own limit
    // covers only the bytes it has not consumed yet, and it consumes complete header
    // lines as they come, so a head of many lines, each well under the limit, would
    // otherwise get through however long it grew.
    void readHeadPart() {
        http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t used) {
            if (ec || self->closed_) return self->onHead(ec);
            self->headBytes_ += used;
            if (self->headBytes_ > self->server_.limits.maxHeaderBytes) return self->onHead(http::error::header_limit);
            if (!self->parser_->is_header_done()) return self->readHeadPart();
            self->onHead({});
        });
    }

    void onHead(error_code ec) {
        if (ec || closed_) return readFailed(ec);
        if (parser_->is_done()) return onRequest();
        setDeadline(requestDeadline_);
        if (!wantsContinue(parser_->get())) return readBody();
        asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code e, std::size_t) {
            if (e || self->closed_) return self->close();
            self->readBody();
        });
    }

    void readBody() {
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || self->closed_) return self->readFailed(ec);
            self->onRequest();
        });
    }

    // A kept-alive connection waits up to the idle time for the next request to
    // begin; its head is then due within the head time-out of that first byte.
    void awaitNextRequest() {
        if (closed_) return;
        if (buffer_.size() > 0) return readHead(Clock::now());  // sent before our reply
        setDeadline(Clock::now() + server_.limits.idleTimeout);
        socket_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) return self->close();
                                    self->readHead(Clock::now());
                                });
    }

    // --- Handling ---------------------------------------------------------------------

    void onRequest() {
        clearDeadline();
        Message message = parser_->release();
        parser_.reset();
        headOnly_ = message.method() == http::verb::head;
        version_ = message.version();
        keepAlive_ = message.keep_alive();
        request_ = toServerRequest(message, server_.address);
        reply_ = {};
        try {
            server_.handler(request_, reply_);
        } catch (...) {
            reply_ = plainReply(500, "internal error\n");
        }
        if (!reply_.offLoop) return writeReply();

        BlockingPart part = std::move(reply_.offLoop);
        reply_.offLoop = nullptr;
        busyOffLoop_ = true;
        const bool taken = server_.workers.post([self = shared_from_this(), part = std::move(part)]() mutable {
            runBlockingPart(std::move(self), part);
        });
        if (!taken) {
            reply_ = plainReply(503, "server busy\n");
            writeReply();
        }
    }

    // On a worker thread. The reply goes back to the loop with the last reference
    // to the Session, so it is never destroyed here.
    static void runBlockingPart(std::shared_ptr<Session> self, BlockingPart& part) {
        try {
            part(self->request_, self->reply_);
        } catch (...) {
            self->reply_ = plainReply(500, "internal error\n");
        }
        self->reply_.offLoop = nullptr;  // a blocking part has no second part
        asio::io_context& ioc = self->loop_.ioc;
        asio::post(ioc, [self = std::move(self)] { self->writeReply(); });
    }

    // --- Writing ----------------------------------------------------------------------

    void writeReply() {
        busyOffLoop_ = false;
        if (closed_) return;
        const bool again = keepAlive_ && !server_.stopping;
        writeReplyBytes(reply_, ReplyFraming{version_, headOnly_, again}, wire_);
        request_ = {};
        reply_ = {};
        setDeadline(Clock::now() + server_.limits.writeTimeout);
        asio::async_write(socket_, asio::buffer(wire_), [self = shared_from_this(), again](error_code ec, std::size_t) {
            self->clearDeadline();
            if (ec || self->closed_) return self->close();
            if (!again) return self->finish();
            self->awaitNextRequest();
        });
    }

    // After a reply with "Connection: close".
    void finish() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        close();
    }

    // --- Requests that cannot be read -------------------------------------------------

    void readFailed(const error_code& ec) {
        if (closed_) return;
        auto [status, text] = refusalFor(ec);
        if (status == 0) return close();
        writeReplyBytes(plainReply(status, std::move(text)), ReplyFraming{11, false, false}, wire_);
        setDeadline(Clock::now() + server_.limits.writeTimeout);
        asio::async_write(socket_, asio::buffer(wire_), [self = shared_from_this()](error_code e, std::size_t) {
            if (e || self->closed_) return self->close();
            self->linger();
        });
    }

    void linger() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        setDeadline(Clock::now() + kLingerTime);
        scratch_ = std::make_unique<char[]>(kScratchBytes);
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(scratch_.get(), kScratchBytes),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->closed_ || self->drained_ >= kLingerBytes) return self->close();
                                    self->drain();
                                });
    }

    // --- The deadline -----------------------------------------------------------------
    // One deadline at a time, for whatever step is pending. The timer is not moved for
    // every change: when it would fire no later than the new deadline it is left alone,
    // and on firing it closes the connection only if the deadline has really passed,
    // else sets itself for the deadline now in force. A busy kept-alive connection thus
    // costs about one timer event per head time-out, not several per request.

    void setDeadline(Clock::time_point when) {
        deadline_ = when;
        if (timerSet_ && timer_.expiry() <= when) return;
        setTimer(when);
    }

    void clearDeadline() { deadline_ = Clock::time_point::max(); }

    void setTimer(Clock::time_point when) {
        timer_.expires_at(when);  // a wait still pending completes as cancelled
        timerSet_ = true;
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec == asio::error::operation_aborted || self->closed_) return;
            self->timerSet_ = false;
            if (self->deadline_ <= Clock::now()) return self->close();
            if (self->deadline_ != Clock::time_point::max()) self->setTimer(self->deadline_);
        });
    }

    Loop& loop_;
    Shared& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::size_t headBytes_ = 0;  // bytes of the current request's head read so far
    Clock::time_point requestDeadline_{};
    Clock::time_point deadline_ = Clock::time_point::max();
    bool timerSet_ = false;
    bool closed_ = false;
    bool busyOffLoop_ = false;

    // The request in hand: on the loop, or on a worker while its blocking part runs.
    ServerRequest request_;
    ServerResponse reply_;
    bool headOnly_ = false;
    bool keepAlive_ = false;
    unsigned version_ = 11;

    std::string wire_;  // the reply's bytes, alive while they are written; kept for the next
    std::unique_ptr<char[]> scratch_;
    std::size_t drained_ = 0;
};

}  // namespace

void Loop::start() {
    thread = std::thread([this] {
        keepStackForCrashHandler();
        // A step that throws (out of memory) loses its connection, not the loop.
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (...) {
            }
        }
    });
}

void Loop::serve(tcp::socket socket) {
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<Session>(*this, std::move(socket));
    } catch (...) {
        --shared.open;  // no Session to end it: the socket closes here
        return;
    }
    session->start();
}

void Loop::closeSessions() {
    const std::vector<Session*> open(sessions.begin(), sessions.end());
    for (Session* session : open)
        if (!session->busyOffLoop()) session->close();
}

// The listener, on the first loop, and the loops it hands connections to in turn.
struct HttpServer::Impl {
    Impl(ServerHandler h, const ServerLimits& l) : shared(std::move(h), l), loops(makeLoops(shared, l.eventLoops)) {}

    static std::vector<std::unique_ptr<Loop>> makeLoops(Shared& shared, std::size_t count) {
        std::vector<std::unique_ptr<Loop>> loops;
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) loops.push_back(std::make_unique<Loop>(shared));
        return loops;
    }

    Shared shared;
    std::vector<std::unique_ptr<Loop>> loops;
    // On the first loop's thread, like `next`.
    tcp::acceptor acceptor{loops.front()->ioc};
    asio::steady_timer retryTimer{loops.front()->ioc};
    std::size_t next = 0;
    int port = 0;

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
        shared.address = local.address().to_string() + ":" + std::to_string(port);
        return {};
    }

    void run() {
        raiseOpenFileLimit(shared.limits.maxConnections + kOtherDescriptors);
        accept();
        for (auto& loop : loops) loop->start();
    }

    // Each accepted connection is made on the loop whose turn it is and handed to it.
    void accept() {
        Loop& target = *loops[next];
        acceptor.async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
            if (shared.stopping || ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors or a similar passing failure: try again shortly
                // instead of spinning.
                retryTimer.expires_after(std::chrono::milliseconds(100));
                retryTimer.async_wait([this](error_code e) {
                    if (!e) accept();
                });
                return;
            }
            next = (next + 1) % loops.size();
            accept();
            if (shared.open.load() >= shared.limits.maxConnections) {
                // Refused, not queued: a queue would let stalled clients starve the page.
                error_code ignored;
                socket.close(ignored);
                return;
            }
            ++shared.open;
            asio::post(target.ioc, [&target, socket = std::move(socket)]() mutable { target.serve(std::move(socket)); });
        });
    }

    // With nothing left to accept and every connection closed or on its last reply,
    // each loop runs out of work and its thread ends.
    void stop() {
        shared.stopping = true;
        runOn(*loops.front(), [this] {
            error_code ignored;
            acceptor.close(ignored);
            retryTimer.cancel();
        });
        for (auto& loop : loops) runOn(*loop, [&loop] { loop->closeSessions(); });
        shared.workers.waitIdle();
        for (auto& loop : loops) {
            loop->work.reset();
            if (loop->thread.joinable()) loop->thread.join();
        }
    }

    // Runs `step` on the loop's thread and waits for it; directly when the loop has no
    // thread (it never started), since then nothing else touches it.
    static void runOn(Loop& loop, const std::function<void()>& step) {
        if (!loop.thread.joinable()) return step();
        std::promise<void> done;
        asio::post(loop.ioc, [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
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
        impl->stop();  // the loops that did start
        error = std::string("cannot start the server's threads: ") + e.what();
        return nullptr;
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { impl_->stop(); }

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::address() const { return impl_->shared.address; }

}  // namespace orlo::net
