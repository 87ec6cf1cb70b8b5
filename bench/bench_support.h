#pragma once
// What the manager benchmarks share besides their platform: the median of a run's
// figures, and a throwaway folder with the stand-in core copied in as the program's.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "manager/vpn_manager.h"

namespace orlo::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A new folder "<temp>/orlo-<name>-bench-<random>" whose "app" sub-folder holds the
// stand-in core built beside the benchmark (`argv0`) under the core's real name. None,
// and a line saying so, when the stand-in core was not built.
inline std::optional<std::filesystem::path> folderWithStandInCore(const char* argv0, const std::string& name) {
    const std::filesystem::path testcore = std::filesystem::absolute(argv0).parent_path() / "testcore";
    if (!std::filesystem::exists(testcore)) {
        std::printf("%s: the stand-in core is missing (%s)\n", name.c_str(), testcore.string().c_str());
        return std::nullopt;
    }
    const auto folder = std::filesystem::temp_directory_path() /
                        ("orlo-" + name + "-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder / "app");
    std::filesystem::copy_file(testcore, folder / "app" / kCoreExeName);
    return folder;
}

}  // namespace orlo::bench
