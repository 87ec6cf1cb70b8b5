// How long after a wake the core's connections are closed, against one plain round trip
// to the core's controller.
//
// The manager is connected to the stand-in core (a real process on a loopback port of
// its own). Each round measures, in the same run:
//   wake to closed  from SystemWoke() to the core having received DELETE /connections
//                   (the stand-in core logs each request before it answers it; the file
//                   is watched for the line);
//   round trip      one GET /version to the same controller, made the way the manager
//                   makes its requests (a connection of its own, the secret);
// and prints the median of each and their ratio. The check after a wake is one GET
// /version, then the DELETE: the ratio shows what the thread hand-overs and the log
// watch add to the two requests it needs.
//
// The manager runs on a platform of its own: real processes, no system proxy and no kill
// by image name, in a throwaway folder. Nothing is sent to any address but 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "bench_support.h"
#include "manager/vpn_manager.h"
#include "net/http_client.h"
#include "support/free_loopback_port.h"
#include "util/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orlo::joinPath;
using orlo::bench::median;

using orlo::bench::BenchPlatform;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(orlo::fsPath(path), std::ios::binary | std::ios::trunc);
    out << text;
}

// How many DELETE /connections the core has logged. The file is read again only when
// it has grown.
int closesLogged(const std::string& log) {
    static std::uintmax_t lastSize = 0;
    static int lastCount = 0;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(orlo::fsPath(log), ec);
    if (ec || size == lastSize) return lastCount;
    lastSize = size;
    std::ifstream in(orlo::fsPath(log), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const std::string needle = R"("method":"DELETE","target":"/connections")";
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    lastCount = n;
    return n;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    const auto made = orlo::bench::folderWithStandInCore(argv[0], "wake");
    if (!made) return 0;
    const std::filesystem::path folder = *made;
    const std::string appData = (folder / "data").string();
    const std::string dataDir = joinPath(appData, "OrloVPN");
    std::filesystem::create_directories(orlo::fsPath(dataDir));
    // No outside address: the quota refreshes go to a closed port.
    writeText(joinPath(dataDir, "app_config.json"), R"({"apiBaseURL":"http://127.0.0.1:1"})");
    const int port = orlo::testing::freeLoopbackPort();
    writeText(joinPath(dataDir, "testcore.json"), "{\"port\":" + std::to_string(port) + "}");

    BenchPlatform platform(joinPath((folder / "app").string(), "OrloVPN"));
    orlo::ManagerOptions options;
    options.controllerPort = port;
    options.startQuotaLoop = false;
    options.appDataOverride = appData;
    options.appDataOverrideSet = true;
    auto manager = orlo::NewVPNManager(platform, options);
    manager->Connect(nullptr);
    const auto began = Clock::now();
    while (!manager->connected() && Clock::now() - began < 30s) std::this_thread::sleep_for(1ms);
    if (!manager->connected()) {
        std::printf("wake: could not connect to the stand-in core: %s\n", manager->Snapshot().ErrorMessage.c_str());
        return 0;
    }
    std::this_thread::sleep_for(500ms);  // the connect's latency test and quota refresh

    constexpr int kRounds = 25;
    const std::string log = joinPath(dataDir, "requests.log");
    const orlo::net::HttpRequest version{"GET", "/version", {{"Authorization", "Bearer " + manager->controllerSecret()}}, ""};
    std::vector<double> wakes, trips;
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto tripStart = Clock::now();
        const auto reply = orlo::net::httpRequest("127.0.0.1", port, version, 2s);
        if (reply && reply->status == 200) trips.push_back(millis(Clock::now() - tripStart));

        const int before = closesLogged(log);
        const auto woke = Clock::now();
        manager->SystemWoke();
        bool closed = false;
        while (Clock::now() - woke < 10s) {
            if (closesLogged(log) > before) {
                closed = true;
                break;
            }
            std::this_thread::sleep_for(100us);
        }
        if (closed) wakes.push_back(millis(Clock::now() - woke));
        else ++failed;
        std::this_thread::sleep_for(300ms);  // the round's latency test and quota refresh end
    }
    manager->Disconnect();
    manager.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    const double wake = median(wakes);
    const double trip = median(trips);
    std::printf("wake: SystemWoke to the core's connections closed, against one controller round trip (median of %d)\n",
                kRounds);
    std::printf("  wake to closed %8.2f ms   round trip %6.2f ms   ratio x%.1f%s\n", wake, trip,
                trip > 0 ? wake / trip : 0.0, failed ? ("   " + std::to_string(failed) + " failed").c_str() : "");
    return 0;
}
