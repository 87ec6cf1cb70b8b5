#pragma once
// The platform the manager benchmarks run on: the system's random source and process
// start, and nothing of the desktop (no proxy setting, no log-on entry, no elevation),
// so a benchmark measures the manager and the core's controller, never the registry or
// a browser. A benchmark that times or refuses the core's start overrides startHidden.

#include <string>
#include <utility>

#include "platform/platform.h"

namespace orlo::bench {

class BenchPlatform : public Platform {
public:
    explicit BenchPlatform(std::string exePath) : exePath_(std::move(exePath)) {}
    std::string executablePath() override { return exePath_; }
    std::string appDataFolder() override { return {}; }
    bool randomBytes(unsigned char* out, std::size_t n) override { return systemPlatform().randomBytes(out, n); }
    std::optional<ProxySetting> readSystemProxy() override { return std::nullopt; }
    void applySystemProxy(bool, int) override {}
    void restoreSystemProxy(const ProxySetting&) override {}
    void armProxySafetyNets(const std::optional<ProxySetting>&, int) override {}
    void disarmProxySafetyNets() override {}
    bool getLaunchAtLogin() override { return false; }
    void setLaunchAtLogin(bool, const std::string&) override {}
    bool isElevated() override { return false; }
    bool canElevate() override { return true; }
    bool relaunchAsAdmin(const std::string&, const std::string&) override { return false; }
    std::unique_ptr<ChildProcess> startHidden(const ProcessSpec& spec, std::string& error) override {
        return systemPlatform().startHidden(spec, error);
    }
    void killOrphanCore() override {}
    void openUrl(const std::string&) override {}

private:
    std::string exePath_;
};

}  // namespace orlo::bench
