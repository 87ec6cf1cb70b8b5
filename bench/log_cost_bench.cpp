// What the program's log costs, against the same work without a log, in one run.
//
// 1. A line: the time of one log::info (formatted on the stack, copied into its slot
//    of the mapped ring) from one thread and from four at once, which share the
//    ring's one atomic index.
// 2. Start-up: log::open on a new file and on the file an earlier run left, and the
//    manager's construction plus the start of the local control server (what the
//    program does before its window) with the log open against the log closed.
// 3. The state route: the median round trip of the page's poll (a new connection
//    each time) with the log closed, open, and open while another thread writes
//    lines as fast as it can (far above anything the program logs).
// Figures are printed as ratios to the run without a log; nothing is asserted.
//
// The manager runs on a platform of its own: no system proxy, no kill by image name
// (which would reach any core of this user), in a throwaway folder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "bench_support.h"
#include "manager/vpn_manager.h"
#include "net/http_client.h"
#include "util/log.h"
#include "util/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orlo::joinPath;
using orlo::bench::median;

// No core here: the benchmark measures the state route and the start-up.
class BenchPlatform final : public orlo::bench::BenchPlatform {
public:
    using orlo::bench::BenchPlatform::BenchPlatform;
    std::unique_ptr<orlo::ChildProcess> startHidden(const orlo::ProcessSpec&, std::string& error) override {
        error = "no core in this benchmark";
        return nullptr;
    }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nanoseconds per line, `threads` threads writing `perThread` lines each.
double nanosPerLine(int threads, int perThread) {
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([perThread] {
            for (int i = 0; i < perThread; ++i)
                orlo::log::info("connect #", i, ": controller answered (", std::chrono::milliseconds(i % 500), ")");
        });
    for (auto& t : pool) t.join();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (threads * perThread);
}

void benchLines(const std::string& folder) {
    orlo::log::open(folder);
    nanosPerLine(1, 20000);  // warm the pages
    std::vector<double> one, four;
    for (int r = 0; r < 5; ++r) {
        one.push_back(nanosPerLine(1, 200000));
        four.push_back(nanosPerLine(4, 50000));
    }
    orlo::log::close();
    orlo::log::info("dropped");  // no log: the call only looks for the ring
    std::vector<double> none;
    for (int r = 0; r < 5; ++r) none.push_back(nanosPerLine(1, 200000));
    std::printf("one line (ns, median of 5 runs)\n");
    std::printf("  no log open (call only)  %8.1f ns\n", median(none));
    std::printf("  1 thread                 %8.1f ns\n", median(one));
    std::printf("  4 threads at once        %8.1f ns per line (2 cores: threads take turns)\n", median(four));
}

// Time to build the manager and start its page server; the manager is dropped after.
double startMicros(BenchPlatform& platform, const std::string& appData) {
    orlo::ManagerOptions options;
    options.appDataOverride = appData;
    options.appDataOverrideSet = true;
    options.startQuotaLoop = false;
    const auto start = Clock::now();
    auto manager = orlo::NewVPNManager(platform, options);
    const auto ui = manager->StartLocalUI({});
    const double took = micros(Clock::now() - start);
    if (!ui.error.empty()) std::printf("  the page server did not start: %s\n", ui.error.c_str());
    return took;
}

void benchStartUp(const std::string& root) {
    BenchPlatform platform(joinPath(root, "OrloVPN"));
    const std::string appData = joinPath(root, "appdata");
    const std::string logs = joinPath(root, "startup-logs");
    std::vector<double> openNew, openOld, without, with;
    for (int r = 0; r < 9; ++r) {
        std::filesystem::remove_all(orlo::fsPath(logs));
        auto start = Clock::now();
        orlo::log::open(logs);
        openNew.push_back(micros(Clock::now() - start));
        orlo::log::close();
        start = Clock::now();
        orlo::log::open(logs);
        openOld.push_back(micros(Clock::now() - start));
        with.push_back(startMicros(platform, appData));
        orlo::log::close();
        without.push_back(startMicros(platform, appData));
    }
    const double base = median(without);
    std::printf("start-up (us, median of 9 runs)\n");
    std::printf("  manager + page server, no log      %8.0f us\n", base);
    std::printf("  manager + page server, log open    %8.0f us  x%.2f\n", median(with), median(with) / base);
    std::printf("  log::open, new 2 MiB ring file     %8.0f us  (%.2f of the start above)\n", median(openNew),
                median(openNew) / base);
    std::printf("  log::open, the ring an earlier run left %3.0f us\n", median(openOld));
}

// Median round trip (us) of the state route, a new connection per request.
double stateMicros(int port, const std::string& token) {
    orlo::net::HttpRequest request;
    request.target = "/local/api/state";
    request.headers = {{"X-Local-Token", token}, {"Host", "127.0.0.1:" + std::to_string(port)}};
    std::vector<double> samples;
    for (int i = 0; i < 2000; ++i) {
        const auto start = Clock::now();
        const auto reply = orlo::net::httpRequest("127.0.0.1", port, request, 10s);
        if (!reply || reply->status != 200) {
            std::printf("  a state request failed\n");
            return -1;
        }
        samples.push_back(micros(Clock::now() - start));
    }
    return median(samples);
}

void benchStateRoute(const std::string& root) {
    BenchPlatform platform(joinPath(root, "OrloVPN"));
    orlo::ManagerOptions options;
    options.appDataOverride = joinPath(root, "appdata-state");
    options.appDataOverrideSet = true;
    options.startQuotaLoop = false;
    auto manager = orlo::NewVPNManager(platform, options);
    const auto ui = manager->StartLocalUI({});
    if (!ui.error.empty()) {
        std::printf("the page server did not start: %s\n", ui.error.c_str());
        return;
    }
    const std::string prefix = "http://127.0.0.1:";
    const int port = std::stoi(ui.url.substr(prefix.size()));
    const std::string& token = manager->authNonce();
    const std::string logs = joinPath(root, "state-logs");

    std::vector<double> closed, open, busy;
    for (int r = 0; r < 5; ++r) {
        closed.push_back(stateMicros(port, token));
        orlo::log::open(logs);
        open.push_back(stateMicros(port, token));
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop) orlo::log::info("a line from another thread");
        });
        busy.push_back(stateMicros(port, token));
        stop = true;
        writer.join();
        orlo::log::close();
    }
    const double base = median(closed);
    std::printf("state route (us per request on a new connection, median of 5 runs of 2000)\n");
    std::printf("  no log                                %7.1f us\n", base);
    std::printf("  log open                              %7.1f us  x%.2f\n", median(open), median(open) / base);
    std::printf("  log open, a thread writing flat out   %7.1f us  x%.2f\n", median(busy), median(busy) / base);
}

}  // namespace

int main() {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("orlo-log-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string folder = root.string();
    benchLines(joinPath(folder, "line-logs"));
    benchStartUp(folder);
    benchStateRoute(folder);
    orlo::log::close();
    std::filesystem::remove_all(root);
    return 0;
}
