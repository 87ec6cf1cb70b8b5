// Plain HTTP/1.1 to the core's controller: one exchange with a deadline, and the
// open-ended line stream that only a CancelToken ends.

#include "net/http_client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

#include "net/asio_steps.h"
#include "net/line_splitter.h"

namespace orlo::net {

namespace http = boost::beast::http;
using namespace detail;

// ---- CancelToken -----------------------------------------------------------------

struct CancelToken::State {
    // Guards both fields below, so a cancel and a registration can't miss each other.
    std::mutex mu;
    bool cancelled = false;
    std::function<void()> abort;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

// Only the first call on any copy runs the action; later ones return early. The flag is set before
// the action runs, so a stream woken by it already finds cancelled() true.
void CancelToken::cancel() const {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // The abort action only posts work onto the stream's context, so running it
    // under the lock is quick; holding the lock keeps the stream from unregistering
    // (and destroying what the action refers to) halfway through.
    if (state_->abort) state_->abort();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

// A cancel that came before the registration would otherwise be lost, so the action then runs here
// on the caller's thread and isn't stored. Here and in cancel() it runs with mu held, and
// std::mutex isn't recursive: an action must not call back into the token.
void CancelToken::onCancel(std::function<void()> abort) const {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
        if (abort) abort();
        return;
    }
    state_->abort = std::move(abort);
}

void CancelToken::clearOnCancel() const {
    std::lock_guard lock(state_->mu);
    state_->abort = nullptr;
}

namespace {

// Registers a stream's abort action for the lifetime of the stream.
class CancelRegistration {
public:
    CancelRegistration(const CancelToken& token, std::function<void()> abort) : token_(token) {
        token_.onCancel(std::move(abort));
    }
    ~CancelRegistration() { token_.clearOnCancel(); }
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;

private:
    // A reference, not a copy: the token passed in must outlive the registration.
    const CancelToken& token_;
};

// Bounds what one controller reply may allocate.
constexpr std::uint64_t kMaxReplyBody = 32ull * 1024 * 1024;

// Everything one exchange owns; destroyed in reverse order, socket before context.
struct Exchange {
    asio::io_context ioc;
    tcp::resolver resolver{ioc};
    tcp::socket socket{ioc};
    // The action that aborts a step: whichever of the two is in use, its pending operation
    // completes with an error. It captures this, so an Exchange must stay where it was built.
    StepRunner steps{ioc, [this] {
                         resolver.cancel();
                         closeQuietly(socket);
                     }};
};

http::request<http::string_body> buildRequest(const std::string& host, int port, const HttpRequest& request) {
    http::request<http::string_body> req;
    // Beast's method() throws for verb::unknown, so a method it has no verb for is set as text.
    const auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) req.method_string(request.method);
    else req.method(verb);
    req.target(request.target);
    req.version(11);
    req.set(http::field::host, host + ":" + std::to_string(port));
    // insert adds without replacing: a name listed twice is sent twice.
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    req.keep_alive(false);
    req.body() = request.body;
    // Derives Content-Length from the body, so it has to follow the body's assignment. An empty
    // POST gets "Content-Length: 0", an empty GET gets no such field.
    req.prepare_payload();
    return req;
}

std::nullopt_t failWith(std::string& error, const std::string& what) {
    error = what;
    return std::nullopt;
}

std::string describe(const error_code& ec) {
    if (ec == asio::error::timed_out) return "timed out";
    return ec.message();
}

// Connects, writes and reads in turn, stopping at the first failure, whose stage prefixes the
// reason, as in "connect: timed out". Any status counts as success: a 404 comes back as a
// response.
std::optional<HttpResponse> runExchange(const std::string& host, int port, const HttpRequest& request,
                                        Clock::time_point connectDeadline, Clock::time_point deadline,
                                        std::string& error) {
    Exchange ex;
    error_code ec = connectTo(ex.steps, ex.resolver, ex.socket, host, port, connectDeadline);
    if (ec) return failWith(error, "connect: " + describe(ec));

    auto req = buildRequest(host, port, request);
    ec = ex.steps.run([&](auto handler) { http::async_write(ex.socket, req, std::move(handler)); }, deadline);
    if (ec) return failWith(error, "write: " + describe(ec));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Replaces Beast's smaller default limit for responses; a longer body makes the read fail.
    parser.body_limit(kMaxReplyBody);
    ec = ex.steps.run([&](auto handler) { http::async_read(ex.socket, buffer, parser, std::move(handler)); },
                      deadline);
    if (ec) return failWith(error, "read: " + describe(ec));

    HttpResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    response.body = std::move(parser.get().body());
    return response;
}

}  // namespace

std::optional<HttpResponse> httpRequest(const std::string& host, int port, const HttpRequest& request,
                                        std::chrono::milliseconds timeout, std::string* error,
                                        std::optional<std::chrono::milliseconds> connectTimeout) {
    std::string reason;
    std::optional<HttpResponse> response;
    try {
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        // With a timeout of 5 s and a connectTimeout of 1 s, the connection is due at 1 s and the
        // reply at 5 s. A connectTimeout of 8 s is cut to 5 s.
        const auto connectDeadline = connectTimeout ? std::min(deadline, start + *connectTimeout) : deadline;
        response = runExchange(host, port, request, connectDeadline, deadline, reason);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // On success *error is left as it was.
    if (!response && error) *error = reason;
    return response;
}

// ---- Line stream -----------------------------------------------------------------

namespace {

void streamLines(const std::string& host, int port, const std::string& target, const Headers& headers,
                 const CancelToken& cancel, const std::function<void(std::string_view)>& onLine,
                 std::size_t maxLine) {
    Exchange ex;
    // Declared after ex, so it is destroyed first: the action is unregistered before the Exchange
    // it refers to goes away.
    CancelRegistration registration(cancel, [&ex] { ex.steps.abortFromAnyThread(); });
    const std::optional<Clock::time_point> noDeadline;

    // The flag is checked as well, since a cancel can arrive just as the connection succeeds.
    if (connectTo(ex.steps, ex.resolver, ex.socket, host, port, noDeadline) || cancel.cancelled()) return;
    HttpRequest request{"GET", target, headers, {}};
    auto req = buildRequest(host, port, request);
    if (ex.steps.run([&](auto handler) { http::async_write(ex.socket, req, std::move(handler)); }, noDeadline))
        return;

    boost::beast::flat_buffer buffer;
    // buffer_body hands the body out in pieces through a buffer of ours; a string body would
    // collect a reply that may never end.
    http::response_parser<http::buffer_body> parser;
    // No limit, as Beast's default would cut off a long-lived stream.
    parser.body_limit(boost::none);
    if (ex.steps.run([&](auto handler) { http::async_read_header(ex.socket, buffer, parser, std::move(handler)); },
                     noDeadline))
        return;

    // One chunk can hold many lines; the check drops those still to come once the token is
    // cancelled.
    LineSplitter splitter(maxLine, [&](std::string_view line) {
        if (!cancel.cancelled()) onLine(line);
    });
    char chunk[16 * 1024];
    while (!parser.is_done()) {
        // Beast moves data and shrinks size as it fills the chunk, so both are set again for each
        // read. If 300 bytes arrive, size drops from 16384 to 16084 and got is 300.
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        error_code ec = ex.steps.run(
            [&](auto handler) { http::async_read_some(ex.socket, buffer, parser, std::move(handler)); },
            noDeadline);
        // Only says that the chunk is full; the next round offers it anew.
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = sizeof chunk - parser.get().body().size;
        // Fed before ec is looked at, so bytes that came along with an error still reach onLine. A
        // cancel or a refusal by the splitter returns without finish(), and no partial line is
        // delivered.
        if (cancel.cancelled() || !splitter.feed({chunk, got})) return;
        if (ec) break;
    }
    // The reply ended or broke off: what came after the last line feed is a line too.
    if (!cancel.cancelled()) splitter.finish();
}

}  // namespace

void httpStreamLines(const std::string& host, int port, const std::string& target, const Headers& headers,
                     const CancelToken& cancel, const std::function<void(std::string_view line)>& onLine,
                     std::size_t maxLine) {
    if (cancel.cancelled()) return;
    // This also ends the stream quietly when onLine throws something derived from std::exception;
    // anything else passes through to the caller.
    try {
        streamLines(host, port, target, headers, cancel, onLine, maxLine);
    } catch (const std::exception&) {
        // A failed stream simply ends; the caller decides whether to open another.
    }
}

}  // namespace orlo::net
