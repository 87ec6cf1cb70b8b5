/*
 * Stands in for the operating system: calls that change something are logged as text lines, and
 * answers come from fields the test sets. One mutex, mu_, guards the log, the pretend proxy
 * setting, the safety-net state and the list of watches. A change to the proxy setting goes
 * through notifyWatchesLocked to the running watches, and each one calls its callback on its own
 * thread. Locks are taken in one order, the platform's mu_ and then a watch's mu_, so a watch lets
 * go of its own before it takes the platform's.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace orlo::testing {

// A watch with a thread of its own that calls `changed` once for each change told to it
// (changes told while a call runs make calls after it). Destroying it waits for a call
// in progress; none comes after.
class FakePlatform::ProxyWatch : public SystemProxyWatch {
public:
    ProxyWatch(FakePlatform& owner, std::function<void()> changed)
        : owner_(owner), changed_(std::move(changed)), thread_([this] { run(); }) {}
    // Leaves the owner's list first, so no notifyWatchesLocked can reach a watch that is going
    // away. The join holds neither mutex, because run() needs both to finish a call in progress. A
    // callback must not destroy its own watch: the thread would be joining itself.
    ~ProxyWatch() override {
        {
            std::lock_guard lock(owner_.mu_);
            std::erase(owner_.watches_, this);
        }
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void tell() {
        {
            std::lock_guard lock(mu_);
            ++pending_;
        }
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || pending_ > 0; });
            // Stop wins over pending changes: those not yet told are dropped.
            if (stop_) return;
            // Taken off before the call, so two changes told while it runs leave pending_ at 2 and
            // cause two more calls.
            --pending_;
            lock.unlock();
            changed_();
            {
                std::lock_guard ownerLock(owner_.mu_);
                ++owner_.changesTold_;
            }
            lock.lock();
        }
    }
    FakePlatform& owner_;
    std::function<void()> changed_;
    std::mutex mu_;
    std::condition_variable cv_;
    int pending_ = 0;
    bool stop_ = false;
    // Declared last so that it starts last: run() uses the mutex, condition and flags above at
    // once.
    std::thread thread_;
};

std::unique_ptr<SystemProxyWatch> FakePlatform::watchSystemProxy(std::function<void()> changed) {
    // Built before mu_ is taken; it hears only changes made after it joins the list. It keeps a
    // reference to this platform and must be destroyed before it.
    auto watch = std::make_unique<ProxyWatch>(*this, std::move(changed));
    std::lock_guard lock(mu_);
    watches_.push_back(watch.get());
    ++watchesStarted_;
    return watch;
}

int FakePlatform::proxyWatchesRunning() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(watches_.size());
}

int FakePlatform::proxyChangesTold() const {
    std::lock_guard lock(mu_);
    return changesTold_;
}

int FakePlatform::proxyWatchesStarted() const {
    std::lock_guard lock(mu_);
    return watchesStarted_;
}

void FakePlatform::notifyWatchesLocked() {
    if (!systemProxy_) return;  // no setting on this platform: nothing changes
    // The pointers are valid because a watch removes itself under the same mu_. tell() only counts
    // and wakes, so no callback runs under the lock.
    for (ProxyWatch* watch : watches_) watch->tell();
}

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
    // calls() locks and returns a copy, so mu_ must not be taken here as well.
    for (auto& c : calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// Takes mu_ itself, so callers must have released it.
void FakePlatform::record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
}

std::string FakePlatform::executablePath() { return exePath; }
std::string FakePlatform::appDataFolder() { return appData; }

bool FakePlatform::randomBytes(unsigned char* out, std::size_t n) {
    // Deterministic but different on every call, so tests can tell tokens apart.
    std::lock_guard lock(mu_);
    // The first call gives 1, 8, 15, ..., the second 32, 39, 46, ...; the cast keeps the low byte.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(counter_ * 31 + i * 7 + 1);
    ++counter_;
    return true;
}

void FakePlatform::setSystemProxy(std::optional<ProxySetting> setting) {
    std::lock_guard lock(mu_);
    systemProxy_ = std::move(setting);
    // Taking the setting away (nullopt) tells the watches nothing, as notifyWatchesLocked then
    // finds no setting.
    notifyWatchesLocked();
}
std::optional<ProxySetting> FakePlatform::systemProxy() const {
    std::lock_guard lock(mu_);
    return systemProxy_;
}
std::optional<ProxySetting> FakePlatform::readSystemProxy() { return systemProxy(); }
void FakePlatform::applySystemProxy(bool enable, int port) {
    // Runs without mu_, so the hook may block or call back into this platform.
    if (applySystemProxyImpl) applySystemProxyImpl(enable, port);
    {
        std::lock_guard lock(mu_);
        if (systemProxy_) {
            systemProxy_->enable = regDword(enable ? 1 : 0);
            // Switching off leaves server and bypass as they were.
            if (enable) {
                systemProxy_->server = regText(ownProxyServer(port));
                systemProxy_->bypass = regText(kProxyBypassList);
            }
        }
        notifyWatchesLocked();
    }
    // Written after the watches are told, so a callback may run before this line is in the log.
    record(std::string("applySystemProxy ") + (enable ? "true " : "false ") + std::to_string(port));
}
void FakePlatform::restoreSystemProxy(const ProxySetting& setting) {
    {
        std::lock_guard lock(mu_);
        // A platform without a setting stays without one, but the call is still recorded.
        if (systemProxy_) systemProxy_ = setting;
        notifyWatchesLocked();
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
    // Recorded before the start is tried, so failed starts show up too.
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
    // Runs before the path is read, so the hook can still change the answer.
    if (exportFolderHook) exportFolderHook();
    return exportFolderPath;
}

bool FakePlatform::openFolder(const std::string& folder) {
    record("openFolder " + folder);
    return opensFolders;
}

void FakePlatform::showFile(const std::string& file) { record("showFile " + file); }

}  // namespace orlo::testing
