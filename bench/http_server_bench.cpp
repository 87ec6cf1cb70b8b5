// Figures of the loopback HTTP server that serves the control page, measured on a
// server in a child process (so that its CPU time is its own, the client's not
// counted) that answers every request with a state-sized JSON reply.
//
// 1. CPU per state request: over a new connection each time, and over one kept-alive
//    connection (the page's poll). Printed as a ratio to the kept-alive figure.
// 2. A state request's latency while 1,000 clients hold connections open with half a
//    request line, against its latency on an idle server (ratio of the medians). A
//    server that can be starved does not answer at all within the bound.
// 3. Idle cost: the server's CPU over ten seconds of one poll a second on a
//    kept-alive connection; its threads and private memory, idle and with the
//    stalled clients open.
//
// POSIX only, like every benchmark (built by the native-release preset).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- The server side (child process) ------------------------------------------------

long long cpuMicrosOfThisProcess() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// Serves until the parent closes `control`; the port goes out through `portOut`.
[[noreturn]] void serve(int portOut, int control) {
    const std::string stateSized =
        R"({"isConnected":false,"isBusy":false,"statusMessage":"未连接","errorMessage":"",)" +
        std::string(780, 'x') + "\"}";
    std::string error;
    auto server = orlo::net::HttpServer::start(
        "127.0.0.1", 0,
        [&](const orlo::net::ServerRequest& req, orlo::net::ServerResponse& res) {
            res.setHeader("Content-Type", "application/json; charset=utf-8");
            res.body = req.path == "/cpu" ? std::to_string(cpuMicrosOfThisProcess()) : stateSized;
        },
        {}, error);
    const int port = server ? server->port() : 0;
    if (!server) std::fprintf(stderr, "cannot start the server: %s\n", error.c_str());
    (void)!write(portOut, &port, sizeof port);
    char byte;
    (void)!read(control, &byte, 1);  // returns when the parent closes its end
    _exit(0);
}

// --- The client side ------------------------------------------------------------------

class Socket {
public:
    explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Socket() { close(); }
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket(const Socket&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        return ok() && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads one Content-Length framed reply; the body, or nothing on a time-out, a
    // close or an error.
    std::optional<std::string> readReply(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::size_t headEnd;
        while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(deadline)) return std::nullopt;
        const auto lengthAt = pending_.find("Content-Length: ");
        if (lengthAt == std::string::npos || lengthAt > headEnd) return std::nullopt;
        const std::size_t length = std::stoul(pending_.substr(lengthAt + 16));
        while (pending_.size() < headEnd + 4 + length)
            if (!readMore(deadline)) return std::nullopt;
        std::string body = pending_.substr(headEnd + 4, length);
        pending_.erase(0, headEnd + 4 + length);
        return body;
    }

private:
    bool readMore(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_;
    std::string pending_;
};

std::string stateRequest(int port) {
    return "GET /local/api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Local-Token: 0123456789abcdef0123456789abcdef\r\n\r\n";
}

// A request over a new connection; nothing when no answer came in time.
std::optional<std::string> requestOnce(int port, const std::string& path, std::chrono::milliseconds timeout) {
    Socket s(port);
    if (!s.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"))
        return std::nullopt;
    return s.readReply(timeout);
}

long long serverCpuMicros(int port) {
    const auto body = requestOnce(port, "/cpu", 10s);
    return body ? std::stoll(*body) : -1;
}

// A number from /proc/<pid>/status ("Threads", "RssAnon" in KiB, ...); -1 if absent.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}
int threadsOf(pid_t pid) { return static_cast<int>(statusField(pid, "Threads")); }
double privateMiB(pid_t pid) { return statusField(pid, "RssAnon") / 1024.0; }

void cpuPerRequest(int port) {
    constexpr int kNew = 3000, kKept = 20000;
    const std::string request = stateRequest(port);

    long long before = serverCpuMicros(port);
    int failed = 0;
    for (int i = 0; i < kNew; ++i) {
        Socket s(port);
        if (!s.send(request) || !s.readReply(10s)) ++failed;
    }
    const double perNew = double(serverCpuMicros(port) - before) / kNew;

    before = serverCpuMicros(port);
    Socket kept(port);
    for (int i = 0; i < kKept; ++i)
        if (!kept.send(request) || !kept.readReply(10s)) ++failed;
    const double perKept = double(serverCpuMicros(port) - before) / kKept;

    std::printf("server CPU per state request\n");
    std::printf("  one kept-alive connection  %8.1f us  x1.00\n", perKept);
    std::printf("  a new connection each      %8.1f us  x%.2f\n", perNew, perNew / perKept);
    if (failed) std::printf("  %d requests got no answer\n", failed);
}

struct Latencies {
    double median = 0, p99 = 0;
    int answered = 0;
};

// `count` state requests over a new connection each; stops at the first one that is
// not answered within `timeout`.
Latencies stateLatencies(int port, int count, std::chrono::milliseconds timeout) {
    const std::string request = stateRequest(port);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        Socket s(port);
        if (!s.send(request) || !s.readReply(timeout)) break;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Latencies l;
    l.answered = static_cast<int>(micros.size());
    if (micros.empty()) return l;
    std::sort(micros.begin(), micros.end());
    l.median = micros[micros.size() / 2];
    l.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    return l;
}

void latencyBesideStalledClients(int port, pid_t server) {
    constexpr int kRequests = 300, kStalled = 1000;
    const Latencies idle = stateLatencies(port, kRequests, 10s);

    std::vector<Socket> stalled;
    stalled.reserve(kStalled);
    for (int i = 0; i < kStalled; ++i) {
        Socket s(port);
        if (!s.send("GET /local/api/st")) break;
        stalled.push_back(std::move(s));
    }
    const int threads = threadsOf(server);
    const double memory = privateMiB(server);
    const Latencies loaded = stateLatencies(port, kRequests, 10s);

    std::printf("state request latency, new connection each (%d requests)\n", kRequests);
    std::printf("  idle server                   median %8.1f us  p99 %8.1f us\n", idle.median, idle.p99);
    std::printf("  %4zu stalled clients open      ", stalled.size());
    if (loaded.answered < kRequests)
        std::printf("request %d got no answer within 10 s\n", loaded.answered + 1);
    else
        std::printf("median %8.1f us  p99 %8.1f us  x%.2f (median)\n", loaded.median, loaded.p99,
                    loaded.median / idle.median);
    std::printf("  server with the stalled clients open: %d threads, %.1f MiB private (anonymous) memory\n",
                threads, memory);
}

void idleCost(int port, pid_t server) {
    constexpr int kSeconds = 10;
    const std::string request = stateRequest(port);
    Socket page(port);
    page.send(request);
    page.readReply(10s);
    const long long before = serverCpuMicros(port);
    for (int i = 0; i < kSeconds; ++i) {
        std::this_thread::sleep_for(1s);
        page.send(request);
        page.readReply(10s);
    }
    const long long used = serverCpuMicros(port) - before;
    std::printf("idle, one poll a second on a kept-alive connection\n");
    std::printf("  server CPU %.2f ms per minute, %d threads, %.1f MiB private (anonymous) memory\n",
                used / 1000.0 * 60 / kSeconds, threadsOf(server), privateMiB(server));
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    int portPipe[2], controlPipe[2];
    if (pipe(portPipe) != 0 || pipe(controlPipe) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(portPipe[0]);
        close(controlPipe[1]);
        serve(portPipe[1], controlPipe[0]);
    }
    close(portPipe[1]);
    close(controlPipe[0]);
    int port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port || port == 0) return 1;

    cpuPerRequest(port);
    idleCost(port, child);
    latencyBesideStalledClients(port, child);

    close(controlPipe[1]);
    kill(child, SIGKILL);  // an old server may still be waiting on stalled clients
    waitpid(child, nullptr, 0);
    return 0;
}
