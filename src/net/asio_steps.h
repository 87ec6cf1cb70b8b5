#pragma once
// Blocking HTTP exchanges built from asynchronous steps on a private io_context.
// Each step starts one asynchronous operation and runs the context until that
// operation completes. A deadline or a cancellation from another thread runs the
// exchange's abort action (closing its socket) on the context's own thread, so the
// pending operation completes with an error at once and nothing touches the socket
// concurrently. Only the net/*.cpp files that speak HTTP include this header.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orlo::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

class StepRunner {
public:
    StepRunner(asio::io_context& ioc, std::function<void()> abort) : ioc_(ioc), abort_(std::move(abort)) {}

    // `start(handler)` starts one operation whose handler takes (error_code, ...).
    // Returns its error, or timed_out when the deadline passed first (the operation
    // is then aborted and drained before returning).
    template <class Start>
    error_code run(Start&& start, std::optional<Clock::time_point> deadline) {
        bool done = false;
        error_code result;
        start([&done, &result](error_code ec, auto&&...) {
            done = true;
            result = ec;
        });
        ioc_.restart();
        if (deadline) ioc_.run_until(*deadline);
        else ioc_.run();
        if (done) return result;
        abort_();
        ioc_.restart();
        ioc_.run();
        return asio::error::timed_out;
    }

    // Posts the abort action onto the context: safe from any thread.
    void abortFromAnyThread() { asio::post(ioc_, abort_); }

private:
    asio::io_context& ioc_;
    std::function<void()> abort_;
};

inline void closeQuietly(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Resolves host (an IP literal skips the resolver) and connects `socket` to it.
inline error_code connectTo(StepRunner& steps, tcp::resolver& resolver, tcp::socket& socket,
                            const std::string& host, int port, std::optional<Clock::time_point> deadline) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        return steps.run([&](auto handler) { socket.async_connect(endpoint, std::move(handler)); }, deadline);
    }
    tcp::resolver::results_type endpoints;
    ec = steps.run(
        [&](auto handler) {
            resolver.async_resolve(host, std::to_string(port),
                                   [&endpoints, handler = std::move(handler)](error_code e, auto results) mutable {
                                       endpoints = std::move(results);
                                       handler(e);
                                   });
        },
        deadline);
    if (ec) return ec;
    return steps.run([&](auto handler) { asio::async_connect(socket, endpoints, std::move(handler)); }, deadline);
}

}  // namespace orlo::net::detail
