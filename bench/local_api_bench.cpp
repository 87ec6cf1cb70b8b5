// Two figures of the local control server.
//
// 1. Token comparison: the time to compare the token with guesses that differ at the
//    first byte, at the last byte, or in length, and with the token itself. Each is
//    printed as a ratio to the first-byte guess of the same run; a comparison that
//    leaks the position of the first difference would show the last-byte guess far
//    above 1.
// 2. Request round trip: a state-sized reply over a fresh loopback connection, first
//    with the server idle, then while four other requests are held inside slow
//    handlers. The ratio of the two medians stays near 1 when slow actions do not hold
//    up the page's poll.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_server.h"
#include "util/secure_compare.h"

namespace {

using Clock = std::chrono::steady_clock;

double nanosPerCompare(const std::string& guess, const std::string& token) {
    constexpr int kRounds = 2'000'000;
    volatile int sink = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) sink = sink + orlo::constantTimeEquals(guess, token);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

void benchCompare() {
    const std::string token = "0123456789abcdef0123456789abcdef";
    std::string first = token, last = token;
    first[0] = 'x';
    last[31] = 'x';
    struct Row {
        const char* name;
        std::string guess;
    } rows[] = {{"differs at byte 0", first},
                {"differs at byte 31", last},
                {"one byte short", token.substr(0, 31)},
                {"empty", ""},
                {"equal", token}};
    // Warm up, then measure each row three times and keep the fastest.
    nanosPerCompare(first, token);
    std::vector<double> best;
    for (const auto& r : rows) {
        double b = 1e18;
        for (int k = 0; k < 3; ++k) b = std::min(b, nanosPerCompare(r.guess, token));
        best.push_back(b);
    }
    std::printf("token comparison (ns per compare, ratio to byte-0 guess)\n");
    for (std::size_t i = 0; i < best.size(); ++i)
        std::printf("  %-20s %7.2f ns  x%.2f\n", rows[i].name, best[i], best[i] / best[0]);
}

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
};

double medianRoundTripMicros(int port) {
    std::vector<double> samples;
    orlo::net::HttpRequest request;
    request.target = "/state";
    for (int i = 0; i < 300; ++i) {
        const auto start = Clock::now();
        const auto reply = orlo::net::httpRequest("127.0.0.1", port, request, std::chrono::seconds(10));
        if (!reply || reply->status != 200) {
            std::printf("  request failed\n");
            return -1;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void benchRoundTrip() {
    Gate gate;
    const std::string stateSized(900, 'x');
    std::string error;
    auto server = orlo::net::HttpServer::start(
        "127.0.0.1", 0,
        [&](const orlo::net::ServerRequest& req, orlo::net::ServerResponse& res) {
            res.setHeader("Content-Type", "application/json; charset=utf-8");
            res.body = stateSized;
            if (req.path == "/slow")  // a blocking action: off the server's loop, as the slow routes run
                res.runOffLoop([&](const orlo::net::ServerRequest&, orlo::net::ServerResponse&) {
                    std::unique_lock lock(gate.mu);
                    gate.cv.wait(lock, [&] { return gate.open; });
                });
        },
        {}, error);
    if (!server) {
        std::printf("cannot start the server: %s\n", error.c_str());
        return;
    }
    const int port = server->port();
    const double idle = medianRoundTripMicros(port);

    std::vector<std::thread> slow;
    for (int i = 0; i < 4; ++i)
        slow.emplace_back([port] {
            orlo::net::HttpRequest request;
            request.target = "/slow";
            orlo::net::httpRequest("127.0.0.1", port, request, std::chrono::seconds(60));
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them reach the handler
    const double busy = medianRoundTripMicros(port);
    {
        std::lock_guard lock(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    for (auto& t : slow) t.join();

    std::printf("state-sized request, new connection each (median of 300)\n");
    std::printf("  server idle              %8.1f us\n", idle);
    std::printf("  4 requests held in slow  %8.1f us  x%.2f\n", busy, busy / idle);
}

}  // namespace

int main() {
    benchCompare();
    benchRoundTrip();
    return 0;
}
