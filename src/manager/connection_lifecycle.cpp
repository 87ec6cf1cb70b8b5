// Bringing the proxy core up and down: Connect and its worker, Disconnect, the TUN
// switch, the data files, the core process and its watcher, and the order in which
// they switch the system proxy.
//
// Every operating-system call goes through the platform (system proxy, elevation,
// process start and the kill by image name), so the whole lifecycle runs under the
// tests' recording platform with real stand-in cores.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "manager/vpn_manager.h"
#include "models/mihomo_yaml.h"
#include "util/atomic_file.h"
#include "util/command_line.h"
#include "util/paths.h"

namespace orlo {
namespace {

constexpr char kStatusIdle[] = "未连接";
constexpr char kStatusStarting[] = "正在启动…";
constexpr char kStatusConnected[] = "已连接";
constexpr char kStatusConnectedTun[] = "虚拟网卡已连接";

constexpr char kErrElevationConnect[] = "未授予管理员权限，已自动切回系统代理模式";
constexpr char kErrElevationToggle[] = "未授予管理员权限，保持系统代理模式";
constexpr char kErrTunNeedsAdministrator[] = "TUN 模式需要管理员账户";
constexpr char kErrAssets[] = "准备运行文件失败: ";
constexpr char kErrWriteDocument[] = "写入配置文件失败: ";
constexpr char kErrNoCore[] = "未找到 brevane-core.exe 内核";
constexpr char kErrCoreStart[] = "内核启动失败: ";
constexpr char kErrCoreExited[] = "内核已意外退出，请重新连接";

// The data files the core finds in its folder, copied there from beside the program.
constexpr const char* kDataFiles[] = {"geosite.dat", "geoip.metadb", "wintun.dll"};

// Reads a whole file; returns an empty text on success, else a description.
std::string readWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return "cannot open " + path + ": " + std::generic_category().message(errno);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot read " + path + ": " + std::generic_category().message(errno);
    return {};
}

// Whether the document rendered from `rendered` differs from one rendered from `now`
// in what the live settings change: mode, LAN sharing, the rule switches, the rules.
// TUN is left out: a TUN switch while connecting takes effect at the next connect.
bool documentSettingsDiffer(const AppConfig& now, const AppConfig& rendered) {
    return now.Mode != rendered.Mode || now.AllowLan != rendered.AllowLan ||
           now.BypassAppleCN != rendered.BypassAppleCN || now.BlockQuic != rendered.BlockQuic ||
           now.CustomRules != rendered.CustomRules;
}

}  // namespace

void VPNManager::Connect(const QuitFn& quit) { beginConnect(quit, std::nullopt, {}); }

void VPNManager::beginConnect(const QuitFn& quit, std::optional<std::uint64_t> onlyAt, std::string errorLine) {
    std::uint64_t generation = 0;
    {
        StateWrite lock(*this);
        if (isBusy || isConnected) return;
        if (onlyAt && coreGeneration != *onlyAt) return;
        const bool needsElevation = config.TunEnabled && !platform_.isElevated();
        if (needsElevation) {
            lock.unlock();
            // A standard account would be asked for another account's password, and
            // the copy started would be that account's: it is not asked at all.
            const bool mayElevate = platform_.canElevate();
            if (mayElevate && platform_.relaunchAsAdmin(exePath_, kAutoConnectSwitch)) {
                if (quit) quit();
                return;
            }
            lock.lock();
            config.TunEnabled = false;
            SettingsOutcome outcome;
            outcome.fail(mayElevate ? kErrElevationConnect : kErrTunNeedsAdministrator);
            outcome.save(saveConfigLocked());
            errorMsg = settingsErrorLine(errorMsg, outcome);
            return;
        }
        isBusy = true;
        statusMsg = kStatusStarting;
        errorMsg = std::move(errorLine);
        generation = ++coreGeneration;
    }
    if (!spawnBackground([this, generation] { connectWorker(generation); }))
        failConnect(std::string(kErrCoreStart) + "cannot start a thread", generation);
}

bool VPNManager::attemptCurrent(std::uint64_t generation) {
    std::lock_guard lock(mu);
    return coreGeneration == generation && !shuttingDown_;
}

void VPNManager::connectWorker(std::uint64_t generation) {
    AppConfig copy;
    {
        StateWrite lock(*this);
        if (coreGeneration != generation || shuttingDown_) return;
        statusMsg = kStatusStarting;
        copy = config;
    }

    if (const std::string err = ensureAssets(); !err.empty())
        return failConnect(kErrAssets + err, generation);

    const std::string document = BuildMihomoYAML(copy, controllerSecret_);
    if (const std::string err = writeFileAtomically(yamlPath_, document, 0600); !err.empty())
        return failConnect(kErrWriteDocument + err, generation);

    const std::string corePath = joinPath(exeDir_, kCoreExeName);
    std::error_code ec;
    if (!std::filesystem::exists(fsPath(corePath), ec) || ec) return failConnect(kErrNoCore, generation);

    std::string startError;
    bool abandoned = false;
    if (!startCoreFor(generation, startError, abandoned)) {
        if (abandoned) return;
        return failConnect(kErrCoreStart + startError, generation);
    }

    if (const std::string err = waitForController(generation); !err.empty()) {
        // An attempt ended elsewhere (the watcher saw the core die, or a Disconnect)
        // has already been reported and cleaned up.
        if (!attemptCurrent(generation)) return;
        stopCore();
        return failConnect(err, generation);
    }

    if (copy.Mode == "global") {
        if (const std::string err = selectGlobalProxy(); !err.empty()) {
            // GLOBAL keeps what it held (DIRECT on a fresh core): connected, traffic
            // would leave unproxied while the page says global. The connect fails.
            if (!attemptCurrent(generation)) return;
            stopCore();
            return failConnect(kErrGlobalMode, generation);
        }
    }

    // Switched only while this attempt is current once the switch is ours: a
    // Disconnect that ends it either comes before (no switch on) or waits for this
    // switch and switches off after it.
    if (!switchSystemProxy(!copy.TunEnabled, generation)) return;

    bool settingsMoved = false;
    {
        StateWrite lock(*this);
        if (coreGeneration != generation) return;
        isConnected = true;
        isBusy = false;
        statusMsg = copy.TunEnabled ? kStatusConnectedTun : kStatusConnected;
        settingsMoved = documentSettingsDiffer(config, copy);
    }

    // Not started inside the step above (spawning a thread under `mu` is not done),
    // so only if no Disconnect came in between.
    startTrafficStream(generation);
    if (!copy.TunEnabled) startProxyWatch(generation);
    // A mode or rule chosen while connecting only went into the configuration; the
    // core runs the document rendered before it. Bring the core up to date.
    if (settingsMoved) ReloadRules();
    spawnBackground([this] { TestLatency(); });
    spawnBackground([this] { RefreshQuota(); });
}

bool VPNManager::startCoreFor(std::uint64_t attempt, std::string& error, bool& abandoned) {
    platform_.killOrphanCore();

    ProcessSpec spec;
    spec.path = joinPath(exeDir_, kCoreExeName);
    spec.args = {"-d", dataDir_, "-f", yamlPath_};
    spec.logPath = joinPath(dataDir_, "core.log");
    spec.endWithProgram = true;
    std::shared_ptr<ChildProcess> core = platform_.startHidden(spec, error);
    if (!core) return false;

    bool current = false;
    {
        std::lock_guard lock(mu);
        current = coreGeneration == attempt && !shuttingDown_;
        if (current) coreCmd = core;
    }
    if (!current) {
        // Disconnected (or shut down) while the core was starting: it is ours alone.
        core->terminate();
        core->wait();
        abandoned = true;
        return false;
    }
    spawnBackground([this, core, attempt] { watchCore(core, attempt); });
    return true;
}

void VPNManager::failConnect(const std::string& message, std::uint64_t attempt) {
    if (!switchSystemProxy(false, attempt)) return;
    StateWrite lock(*this);
    if (coreGeneration != attempt) return;
    isConnected = false;
    isBusy = false;
    statusMsg = kStatusIdle;
    errorMsg = message;
}

bool VPNManager::switchSystemProxy(bool on, std::uint64_t attempt) {
    // Switching on remembers the user's own setting first; switching off puts it back
    // while the values are still ours (manager/system_proxy.h). The test runs under
    // the proxy's lock, so it and the switch are one step for every other switch.
    return systemProxy_->apply(on, kMixedPort, [this, attempt] {
        std::lock_guard lock(mu);
        return coreGeneration == attempt && !shuttingDown_;
    });
}

std::string VPNManager::ensureAssets() {
    for (const char* name : kDataFiles) {
        const std::string source = joinPath(exeDir_, name);
        const std::string target = joinPath(dataDir_, name);
        std::error_code ec;
        const auto sourceSize = std::filesystem::file_size(fsPath(source), ec);
        if (ec) continue;  // not shipped beside the program: nothing to copy
        const auto targetSize = std::filesystem::file_size(fsPath(target), ec);
        if (!ec && targetSize == sourceSize) continue;  // equal sizes are taken as equal files

        std::string bytes;
        if (std::string err = readWholeFile(source, bytes); !err.empty()) return err;
        if (std::string err = writeFileAtomically(target, bytes, 0644); !err.empty()) return err;
    }
    return {};
}

void VPNManager::stopCore() {
    std::shared_ptr<ChildProcess> core;
    {
        std::lock_guard lock(mu);
        core = std::move(coreCmd);
        coreCmd.reset();
    }
    if (core) {
        core->terminate();
        core->wait();
    }
    platform_.killOrphanCore();
}

// Waits for one core to end. A core taken away by stopCore (or by a later attempt)
// ended on purpose; one that is still the current core ended by itself, and the
// connection it carried is gone: report it the way a failed connect is reported.
void VPNManager::watchCore(std::shared_ptr<ChildProcess> process, std::uint64_t generation) {
    process->wait();
    std::uint64_t ended = 0;
    {
        std::lock_guard lock(mu);
        if (coreCmd != process || coreGeneration != generation || shuttingDown_) return;
        coreCmd.reset();
        ended = ++coreGeneration;  // a worker still waiting for this core gives up quietly
        stopTrafficLocked();
    }
    stopProxyWatch();  // before the switch-off, which it would take for another program's
    // A Connect or Disconnect that came in meanwhile has the last word, proxy included.
    if (!switchSystemProxy(false, ended)) return;
    StateWrite lock(*this);
    if (coreGeneration != ended) return;
    markIdleLocked();
    errorMsg = kErrCoreExited;
}

// Ends the current attempt. Its switch-off waits for a switch of ours in flight (a
// worker's switch-on, a watcher's switch-off) and lands after it, so when Disconnect
// returns no switch of ours is left to land and the proxy is the user's -- unless a
// newer Connect began meanwhile, whose attempt then owns the proxy and the state.
void VPNManager::Disconnect() {
    std::uint64_t attempt = 0;
    {
        std::lock_guard lock(mu);
        attempt = ++coreGeneration;  // a connect worker still under way ends without touching the state
        stopTrafficLocked();
    }
    stopProxyWatch();  // before the switch-off, which it would take for another program's
    stopCore();
    switchSystemProxy(false, attempt);
    StateWrite lock(*this);
    // A slower one of two Disconnects must not mark idle a connection made after the other.
    if (coreGeneration == attempt) markIdleLocked();
}

void VPNManager::markIdleLocked() {
    isConnected = false;
    isBusy = false;
    upSpeed = 0;
    downSpeed = 0;
    latencyMs.reset();
    proxyTakenOver = false;
    statusMsg = kStatusIdle;
}

void VPNManager::ToggleTun(bool enabled, const QuitFn& quit) {
    const bool needsElevation = enabled && !platform_.isElevated();
    if (needsElevation && !platform_.canElevate()) {
        // As when the prompt is refused, without the prompt (which would ask for
        // another account's password) and without dropping the connection for it.
        StateWrite lock(*this);
        config.TunEnabled = false;
        SettingsOutcome outcome;
        outcome.fail(kErrTunNeedsAdministrator);
        outcome.save(saveConfigLocked());
        errorMsg = settingsErrorLine(errorMsg, outcome);
        return;
    }
    bool wasConnected = false;
    std::uint64_t before = 0;
    std::string saveFailure;
    {
        StateWrite lock(*this);
        config.TunEnabled = needsElevation ? true : enabled;
        SettingsOutcome outcome;
        outcome.save(saveConfigLocked());
        errorMsg = settingsErrorLine(errorMsg, outcome);
        if (outcome.failed()) saveFailure = errorMsg;
        wasConnected = isConnected;
        before = coreGeneration;
    }

    if (!needsElevation) {
        if (!wasConnected) return;  // the new setting takes effect at the next connect
        Disconnect();
        if (!pauseFor(options_.tunSwitchPause)) return;  // shutting down
        // Our Disconnect moved the attempt counter by one. Any other step means the
        // user (or the core's watcher) acted since we looked: a Disconnect then is the
        // user's last word, and a Connect has already started. The new attempt keeps
        // a failed save on the error line.
        beginConnect(quit, before + 1, saveFailure);
        return;
    }

    if (wasConnected) Disconnect();
    if (platform_.relaunchAsAdmin(exePath_, kAutoConnectSwitch)) {
        if (quit) quit();
        return;
    }
    StateWrite lock(*this);
    config.TunEnabled = false;
    SettingsOutcome outcome;
    outcome.fail(kErrElevationToggle);
    outcome.save(saveConfigLocked());
    errorMsg = settingsErrorLine(errorMsg, outcome);
}

}  // namespace orlo
