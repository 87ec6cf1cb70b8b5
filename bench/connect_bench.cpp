// How long a connect takes against how long the core itself needs.
//
// For stand-in cores that take different times before their controller listens
// ("readyAfterMs"), each run measures, in the same run:
//   connect     from Connect to the state "已连接" (polled every 0.1 ms);
//   core ready  from the core's start to its controller listening, as the stand-in
//               core reports it in its log (the system's monotonic clock, the same
//               one this program reads);
// and prints the median of each and their ratio, once with the controller wait's
// quick phase and once without it (the calm pace from the start: 0.6 s attempts
// with 200 ms pauses, which is how the wait worked before it had a quick phase).
//
// The manager runs on a platform of its own: real processes, no system proxy and no
// kill by image name (which would reach any core of this user), in a throwaway
// folder, with the stand-in core on a loopback port of its own. Nothing is sent to
// any address but 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "bench_support.h"
#include "manager/vpn_manager.h"
#include "support/free_loopback_port.h"
#include "util/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orlo::joinPath;
using orlo::bench::median;

// Notes when the core was started, the start of the connect's timed part.
class BenchPlatform final : public orlo::bench::BenchPlatform {
public:
    using orlo::bench::BenchPlatform::BenchPlatform;
    std::unique_ptr<orlo::ChildProcess> startHidden(const orlo::ProcessSpec& spec, std::string& error) override {
        {
            std::lock_guard lock(mu_);
            lastStart_ = Clock::now();
        }
        return orlo::bench::BenchPlatform::startHidden(spec, error);
    }

    Clock::time_point lastStart() {
        std::lock_guard lock(mu_);
        return lastStart_;
    }

private:
    std::mutex mu_;
    Clock::time_point lastStart_;
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(orlo::fsPath(path), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(orlo::fsPath(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// When the stand-in core says its controller began to listen.
std::optional<Clock::time_point> coreReadyAt(const std::string& log) {
    const std::string marker = "controller ready at steady clock ";
    const auto at = log.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const long long ns = std::atoll(log.c_str() + at + marker.size());
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double connect = 0;     // toggle to "已连接"
    double ready = 0;       // core start to listening
    double toStart = 0;     // toggle to core start (data files, document, process start)
    double afterReady = 0;  // listening to "已连接" (the wait's share, the selection, the state)
    int failed = 0;
};

// `rounds` connects against the stand-in core in `exeDir`, set to listen after
// `readyAfterMs`, with the data folder under `folder`.
Figures measure(const std::string& exeDir, const std::string& folder, int readyAfterMs, bool quickPhase,
                int rounds) {
    const std::string appData = joinPath(folder, "data");
    const std::string dataDir = joinPath(appData, "OrloVPN");
    std::filesystem::create_directories(orlo::fsPath(dataDir));
    // No outside address: the quota refresh after the connect goes to a closed port.
    writeText(joinPath(dataDir, "app_config.json"), R"({"apiBaseURL":"http://127.0.0.1:1"})");
    const int port = orlo::testing::freeLoopbackPort();
    writeText(joinPath(dataDir, "testcore.json"),
              "{\"port\":" + std::to_string(port) + ",\"readyAfterMs\":" + std::to_string(readyAfterMs) + "}");

    BenchPlatform platform(joinPath(exeDir, "OrloVPN"));
    orlo::ManagerOptions options;
    options.controllerPort = port;
    options.startQuotaLoop = false;
    options.appDataOverride = appData;
    options.appDataOverrideSet = true;
    if (!quickPhase) options.controllerQuickPhase = 0ms;
    auto manager = orlo::NewVPNManager(platform, options);

    std::vector<double> connects, readies, toStarts, afterReadies;
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        const auto toggled = Clock::now();
        manager->Connect(nullptr);
        std::optional<Clock::time_point> connected;
        while (Clock::now() - toggled < 30s) {
            const orlo::ManagerState s = manager->Snapshot();
            if (s.IsConnected && s.StatusMessage == "已连接") {
                connected = Clock::now();
                break;
            }
            if (!s.IsBusy && !s.IsConnected) break;  // the connect failed
            std::this_thread::sleep_for(100us);
        }
        const auto ready = coreReadyAt(readText(joinPath(dataDir, "core.log")));
        manager->Disconnect();
        if (!connected || !ready) {
            ++f.failed;
            continue;
        }
        connects.push_back(millis(*connected - toggled));
        readies.push_back(millis(*ready - platform.lastStart()));
        toStarts.push_back(millis(platform.lastStart() - toggled));
        afterReadies.push_back(millis(*connected - *ready));
    }
    f.connect = median(connects);
    f.ready = median(readies);
    f.toStart = median(toStarts);
    f.afterReady = median(afterReadies);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const auto made = orlo::bench::folderWithStandInCore(argv[0], "connect");
    if (!made) return 0;
    const std::filesystem::path folder = *made;

    constexpr int kRounds = 9;
    std::printf("connect: Connect to \"已连接\" against the stand-in core's start to listening (median of %d)\n",
                kRounds);
    std::printf("  %-17s %-28s %10s %11s %8s   %s\n", "core ready in", "controller wait", "connect", "core ready",
                "ratio", "(toggle to core start, listening to connected)");
    for (const int readyAfter : {0, 100, 300, 1000}) {
        for (const bool quick : {false, true}) {
            const std::string run = (folder / ("run-" + std::to_string(readyAfter) + (quick ? "q" : "c"))).string();
            const Figures f = measure((folder / "app").string(), run, readyAfter, quick, kRounds);
            const std::string knob = "readyAfterMs " + std::to_string(readyAfter);
            std::printf("  %-17s %-28s %7.1f ms %8.1f ms  x%5.2f   (%.1f ms, %.1f ms)%s\n", knob.c_str(),
                        quick ? "quick: 25 ms probes for 2 s" : "calm pace from the start", f.connect, f.ready,
                        f.ready > 0 ? f.connect / f.ready : 0.0, f.toStart, f.afterReady,
                        f.failed ? ("  " + std::to_string(f.failed) + " failed").c_str() : "");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
