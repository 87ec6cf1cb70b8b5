/*
 * Runs asynchronous Asio operations one at a time on a private io_context, so that each connect,
 * read or write looks blocking to the test yet ends at a deadline. Received bytes collect in a
 * buffer that lives as long as the connection; reply parsing takes from its front and can leave a
 * surplus for the next reply. An operation that misses its deadline closes the socket, so a
 * connection is of no further use after a timeout.
 */
#include "support/raw_http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <optional>

namespace orlo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Compares without regard to letter case. The casts matter: std::tolower is undefined for negative
// values, which a plain char above 0x7F can be.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string RawReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return {};
}

bool RawReply::hasHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return true;
    return false;
}

struct RawConnection::Impl {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    bool ok = false;
    std::string pending;  // bytes read but not yet consumed

    // Runs one operation to completion or to the deadline (then the socket is closed).
    template <class Start>
    error_code run(Start&& start, Clock::time_point deadline) {
        // Stays empty until the handler has run, which tells a missed deadline apart from an
        // operation that completed with an error.
        std::optional<error_code> result;
        start([&result](error_code ec, auto&&...) { result = ec; });
        // A context that ran out of work stays stopped, so without the restart the second
        // operation on a connection would not run at all.
        ioc.restart();
        ioc.run_until(deadline);
        if (!result) {
            error_code ignored;
            socket.close(ignored);
            // Closing only cancels the operation. Its handler is still due and refers to `result`
            // here and to the caller's locals, so it must run before this frame is left.
            ioc.restart();
            ioc.run();
            return asio::error::timed_out;
        }
        return *result;
    }

    // Reads more bytes into `pending`; false at the end of the stream, on an error or
    // at the deadline.
    bool readMore(Clock::time_point deadline) {
        char chunk[8192];
        std::size_t got = 0;
        const error_code ec = run(
            [&](auto done) {
                socket.async_read_some(asio::buffer(chunk), [&got, done = std::move(done)](error_code e,
                                                                                          std::size_t n) mutable {
                    got = n;
                    done(e);
                });
            },
            deadline);
        pending.append(chunk, got);
        return !ec && got > 0;
    }
};

RawConnection::RawConnection(int port) : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    const error_code ec = impl_->run([&](auto done) { impl_->socket.async_connect(endpoint, std::move(done)); },
                                     Clock::now() + std::chrono::seconds(10));
    impl_->ok = !ec;
}

RawConnection::~RawConnection() {
    error_code ignored;
    impl_->socket.close(ignored);
}

bool RawConnection::connected() const { return impl_->ok; }

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (!impl_->ok) return false;
    const error_code ec = impl_->run(
        [&](auto done) { asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), std::move(done)); },
        Clock::now() + timeout);
    return !ec;
}

RawReply RawConnection::readReply(std::chrono::milliseconds timeout, bool headOnly) {
    RawReply reply;
    if (!impl_->ok) return reply;
    const auto deadline = Clock::now() + timeout;
    std::string& in = impl_->pending;

    std::size_t headEnd;
    // Searching before reading lets a reply that arrived together with the previous one be parsed
    // without touching the socket.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
        if (!impl_->readMore(deadline)) return reply;
    const std::string head = in.substr(0, headEnd);
    in.erase(0, headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const auto sp = statusLine.find(' ');
    if (sp == std::string::npos) return reply;
    // For "HTTP/1.1 200 OK" the space is at index 8, and atoi reads "200 OK" up to the next space,
    // giving 200.
    reply.status = std::atoi(statusLine.c_str() + sp + 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        // The head was cut before its blank line, so the last header has no CRLF after it: find
        // returns npos, the rest of the head is taken and the loop ends.
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }

    // An interim 100 has no body; whatever followed it stays in `pending`, so the next readReply
    // starts at the final reply.
    if (headOnly || reply.status == 100) {
        reply.complete = true;
        return reply;
    }
    if (reply.hasHeader("Content-Length")) {
        const std::size_t length = std::stoul(reply.header("Content-Length"));
        while (in.size() < length)
            if (!impl_->readMore(deadline)) return reply;
        reply.body = in.substr(0, length);
        // Only the body's share is removed: with a length of 5 and 8 bytes buffered, 3 stay for
        // the next reply.
        in.erase(0, length);
        reply.complete = true;
    } else {
        while (impl_->readMore(deadline)) {
        }
        reply.body = std::move(in);
        in.clear();
        reply.complete = true;
    }
    return reply;
}

bool RawConnection::closedByServerWithin(std::chrono::milliseconds timeout) {
    if (!impl_->ok) return false;
    const auto deadline = Clock::now() + timeout;
    // Bytes left over from an earlier reply are not news from the server, so sizes are compared
    // instead of testing for an empty buffer.
    const std::size_t before = impl_->pending.size();
    while (impl_->readMore(deadline)) {
    }
    // readMore stopped: either the server closed, or the deadline passed (it then
    // closed our end itself, which leaves the socket closed too).
    if (Clock::now() >= deadline) return false;
    return impl_->pending.size() == before;
}

std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!host.empty()) out.append("Host: ").append(host).append("\r\n");
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    if (!body.empty() || method == "POST") out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("\r\n").append(body);
    return out;
}

RawReply roundTrip(int port, std::string_view request, std::chrono::milliseconds timeout) {
    RawConnection c(port);
    // A failed connect ends here too, since send then returns false; the caller gets status 0 and
    // `complete` false.
    if (!c.send(request, timeout)) return {};
    return c.readReply(timeout);
}

}  // namespace orlo::testing
