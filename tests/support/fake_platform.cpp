#include "support/fake_platform.h"

namespace orlo::testing {

std::vector<std::string> FakePlatform::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void FakePlatform::clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
}

std::vector<std::string> FakePlatform::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& c : calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

void FakePlatform::record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
}

std::string FakePlatform::executablePath() { return exePath; }
std::string FakePlatform::appDataFolder() { return appData; }

bool FakePlatform::randomBytes(unsigned char* out, std::size_t n) {
    // Deterministic but different on every call, so tests can tell tokens apart.
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(counter_ * 31 + i * 7 + 1);
    ++counter_;
    return true;
}

void FakePlatform::setSystemProxy(std::optional<ProxySetting> setting) {
    std::lock_guard lock(mu_);
    systemProxy_ = std::move(setting);
}
std::optional<ProxySetting> FakePlatform::systemProxy() const {
    std::lock_guard lock(mu_);
    return systemProxy_;
}
std::optional<ProxySetting> FakePlatform::readSystemProxy() { return systemProxy(); }
void FakePlatform::applySystemProxy(bool enable, int port) {
    if (applySystemProxyImpl) applySystemProxyImpl(enable, port);
    {
        std::lock_guard lock(mu_);
        if (systemProxy_) {
            systemProxy_->enable = regDword(enable ? 1 : 0);
            if (enable) {
                systemProxy_->server = regText(ownProxyServer(port));
                systemProxy_->bypass = regText(kProxyBypassList);
            }
        }
    }
    record(std::string("applySystemProxy ") + (enable ? "true " : "false ") + std::to_string(port));
}
void FakePlatform::restoreSystemProxy(const ProxySetting& setting) {
    {
        std::lock_guard lock(mu_);
        if (systemProxy_) systemProxy_ = setting;
    }
    record("restoreSystemProxy");
}
void FakePlatform::armProxySafetyNets(const std::optional<ProxySetting>& remembered, int) {
    std::lock_guard lock(mu_);
    netsArmed_ = true;
    netsRemembered_ = remembered;
    netCalls_.push_back("arm");
}
void FakePlatform::disarmProxySafetyNets() {
    std::lock_guard lock(mu_);
    netsArmed_ = false;
    netsRemembered_.reset();
    netCalls_.push_back("disarm");
}
bool FakePlatform::safetyNetsArmed() const {
    std::lock_guard lock(mu_);
    return netsArmed_;
}
std::optional<ProxySetting> FakePlatform::safetyNetsRemembered() const {
    std::lock_guard lock(mu_);
    return netsRemembered_;
}
std::vector<std::string> FakePlatform::safetyNetCalls() const {
    std::lock_guard lock(mu_);
    return netCalls_;
}
bool FakePlatform::getLaunchAtLogin() { return launchAtLogin; }
void FakePlatform::setLaunchAtLogin(bool enabled, const std::string& path) {
    record(std::string("setLaunchAtLogin ") + (enabled ? "true " : "false ") + path);
    launchAtLogin = enabled;
}
bool FakePlatform::isElevated() { return elevated; }
bool FakePlatform::canElevate() { return administrator; }
bool FakePlatform::relaunchAsAdmin(const std::string& path, const std::string& args) {
    record("relaunchAsAdmin " + path + " " + args);
    return relaunchResult;
}
std::unique_ptr<ChildProcess> FakePlatform::startHidden(const ProcessSpec& spec, std::string& error) {
    std::string line = "startHidden " + spec.path;
    for (auto& a : spec.args) line += " " + a;
    record(line);
    if (startHiddenImpl) return startHiddenImpl(spec, error);
    error = startError;
    return nullptr;
}
void FakePlatform::killOrphanCore() {
    record("killOrphanCore");
    if (killOrphanCoreImpl) killOrphanCoreImpl();
}
void FakePlatform::openUrl(const std::string& url) { record("openUrl " + url); }

std::vector<std::pair<std::string, std::string>> FakePlatform::systemFacts() { return facts; }

std::string FakePlatform::exportFolder() {
    if (exportFolderHook) exportFolderHook();
    return exportFolderPath;
}

bool FakePlatform::openFolder(const std::string& folder) {
    record("openFolder " + folder);
    return opensFolders;
}

void FakePlatform::showFile(const std::string& file) { record("showFile " + file); }

}  // namespace orlo::testing
