#pragma once
// Starts a program for a test (the stand-in core) with both output streams in a log
// file, and kills it when the test is done with it. Test-only: the program itself
// starts the core through the platform layer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orlo::testing {

class SpawnedProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    SpawnedProcess(const std::string& program, const std::vector<std::string>& args, const std::string& logPath);
    // Kills the process if it still runs, and reaps it.
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // The exit status once the process has ended within `timeout`; nullopt while it runs.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    void kill();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlo::testing
