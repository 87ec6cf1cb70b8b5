#pragma once
// A recording Platform for tests: every call that changes something is appended to
// `calls` as one line ("applySystemProxy true 17890", "restoreSystemProxy",
// "killOrphanCore", ...), and its answers are knobs.
// Process starts are delegated to `startHiddenImpl` when set (real processes),
// otherwise they fail with `startError`.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orlo::testing {

class FakePlatform : public Platform {
public:
    // Knobs.
    std::string exePath = "/opt/orlo/OrloVPN";
    std::string appData;
    bool elevated = false;
    bool administrator = true;  // canElevate's answer
    bool relaunchResult = false;
    bool launchAtLogin = false;
    std::string startError = "cannot start in tests";
    std::function<std::unique_ptr<ChildProcess>(const ProcessSpec&, std::string&)> startHiddenImpl;
    std::function<void()> killOrphanCoreImpl;
    // Runs inside applySystemProxy before the call is recorded: it stands for the
    // time the system takes, and the record marks the moment the switch took effect.
    std::function<void(bool enable, int port)> applySystemProxyImpl;
    // The diagnostics: the facts systemFacts answers, the folder exportFolder
    // answers, and what openFolder answers.
    std::vector<std::pair<std::string, std::string>> facts{{"System", "the tests' fake platform"}};
    std::string exportFolderPath;
    std::function<void()> exportFolderHook;  // runs inside exportFolder, when set
    bool opensFolders = true;

    // The user's proxy setting as the system would store it. Nothing (the default):
    // a platform without a setting to read, as on Linux; the switches are still
    // recorded. A setting: read and written as Windows would, switching on writes the
    // program's three values, off writes ProxyEnable 0, and a restore puts the given
    // values in place.
    void setSystemProxy(std::optional<ProxySetting> setting);
    std::optional<ProxySetting> systemProxy() const;

    // The safety nets (kept apart from `calls`): whether they are armed now, with what
    // a hand-back would put back, and every arm and disarm in order ("arm", "disarm").
    bool safetyNetsArmed() const;
    std::optional<ProxySetting> safetyNetsRemembered() const;
    std::vector<std::string> safetyNetCalls() const;

    // The watches of the proxy setting (watchSystemProxy): how many run now, and how
    // many were started. Every change of the setting (setSystemProxy, a switch, a
    // restore) is told to each watch running, on a thread of the watch's own, as the
    // registry tells it on Windows.
    int proxyWatchesRunning() const;
    int proxyWatchesStarted() const;
    // How many changes the watches have told so far (each call of a watch's callback,
    // counted once it has returned).
    int proxyChangesTold() const;

    // The record.
    std::vector<std::string> calls() const;
    void clearCalls();
    // Lines of `calls` that start with `prefix`.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;

    std::string executablePath() override;
    std::string appDataFolder() override;
    bool randomBytes(unsigned char* out, std::size_t n) override;
    std::optional<ProxySetting> readSystemProxy() override;
    void applySystemProxy(bool enable, int port) override;
    void restoreSystemProxy(const ProxySetting& setting) override;
    void armProxySafetyNets(const std::optional<ProxySetting>& remembered, int port) override;
    void disarmProxySafetyNets() override;
    std::unique_ptr<SystemProxyWatch> watchSystemProxy(std::function<void()> changed) override;
    bool getLaunchAtLogin() override;
    void setLaunchAtLogin(bool enabled, const std::string& exePath) override;
    bool isElevated() override;
    bool canElevate() override;
    bool relaunchAsAdmin(const std::string& exePath, const std::string& args) override;
    std::unique_ptr<ChildProcess> startHidden(const ProcessSpec& spec, std::string& error) override;
    void killOrphanCore() override;
    void openUrl(const std::string& url) override;
    std::vector<std::pair<std::string, std::string>> systemFacts() override;
    std::string exportFolder() override;
    bool openFolder(const std::string& folder) override;
    void showFile(const std::string& file) override;

private:
    class ProxyWatch;
    void record(std::string line);
    // Tells every running watch that the setting changed (mu_ held).
    void notifyWatchesLocked();
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
    unsigned counter_ = 0;
    std::optional<ProxySetting> systemProxy_;
    bool netsArmed_ = false;
    std::optional<ProxySetting> netsRemembered_;
    std::vector<std::string> netCalls_;
    std::vector<ProxyWatch*> watches_;
    int watchesStarted_ = 0;
    int changesTold_ = 0;
};

}  // namespace orlo::testing
