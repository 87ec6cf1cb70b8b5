// Rendering time of the core's document against the length of the rule list.
// Prints the time for 100, 1,000 and 10,000 rules and the time per rule; the
// per-rule ratio against the 100-rule baseline of the same run stays near 1 when
// rendering grows linearly.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "models/app_config.h"
#include "models/mihomo_yaml.h"

namespace {

// A mix of every rule kind, as a user's list would hold them.
orlo::AppConfig configWithRules(int count) {
    orlo::AppConfig config;
    config.Mode = "rule";
    config.ServerIP = "203.0.113.10";
    config.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    config.PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
    config.ShortID = "6ba85179e30d4fc2";
    config.SNI = "www.apple.com";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0: config.CustomRules.push_back({"site" + n + ".example.com", "DIRECT"}); break;
            case 1: config.CustomRules.push_back({"KW:Word" + n, "PROXY"}); break;
            case 2: config.CustomRules.push_back({"10.1." + std::to_string(i % 256) + ".0/24", "DIRECT"}); break;
            default: config.CustomRules.push_back({"https://Host" + n + ".org:8443/path", "direct"});
        }
    }
    return config;
}

// CPU time of this thread in microseconds. Wall time would charge the render for
// every time slice other processes take on a busy machine, and a long render is
// interrupted more often than a short one, which would bend the ratio.
double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct Timing {
    double cpuMicros;   // median CPU time of one render
    double wallMicros;  // median wall time of one render
};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Medians over enough repetitions to render about 200,000 rules in total.
Timing timeRender(const orlo::AppConfig& config) {
    const int rules = static_cast<int>(config.CustomRules.size());
    const int reps = std::max(9, 200000 / std::max(rules, 1));
    std::vector<double> cpu, wall;
    std::size_t sink = 0;
    for (int r = 0; r < reps; ++r) {
        const double cpuStart = threadCpuMicros();
        const auto wallStart = std::chrono::steady_clock::now();
        sink += orlo::BuildMihomoYAML(config).size();
        const auto wallEnd = std::chrono::steady_clock::now();
        cpu.push_back(threadCpuMicros() - cpuStart);
        wall.push_back(std::chrono::duration<double, std::micro>(wallEnd - wallStart).count());
    }
    if (sink == 0) std::puts("");  // keeps the renders from being optimised away
    return {median(cpu), median(wall)};
}

}  // namespace

int main() {
    std::printf("BuildMihomoYAML: median time per document against the number of rules\n");
    std::printf("%8s %14s %14s %16s %10s\n", "rules", "cpu (us)", "wall (us)", "cpu/rule (us)", "ratio");
    double baseline = 0;
    for (int count : {100, 1000, 10000}) {
        const Timing t = timeRender(configWithRules(count));
        const double perRule = t.cpuMicros / count;
        if (baseline == 0) baseline = perRule;
        std::printf("%8d %14.1f %14.1f %16.3f %10.2f\n", count, t.cpuMicros, t.wallMicros, perRule,
                    perRule / baseline);
    }
    std::printf("ratio: CPU time per rule against the 100-rule run (about 1 means linear growth)\n");
    return 0;
}
