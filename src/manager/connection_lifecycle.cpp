// Bringing the proxy core up and down: Connect and its worker, Disconnect, the TUN
// switch, the data files, the core process and its watcher, and the order in which
// they switch the system proxy.
//
// Every operating-system call goes through the platform (system proxy, elevation,
// process start and the kill by image name), so the whole lifecycle runs under the
// tests' recording platform with real stand-in cores.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "manager/vpn_manager.h"
#include "models/mihomo_yaml.h"
#include "util/atomic_file.h"
#include "util/command_line.h"
#include "util/log.h"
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

// The time since a step began, for the log's "took" figures.
class Stopwatch {
public:
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// An exit status as the log shows it: Windows' large ones (an exception's code) in hex.
std::string exitStatusText(std::optional<long long> status) {
    if (!status) return "unknown";
    if (*status < 0x10000) return std::to_string(*status);
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(*status));
    return hex;
}

// The last lines of the core's log, for the line that says it died: they usually say
// why (a document it refused, a port in use). Lines about connections are left out:
// they name where the user goes. The controller secret never appears in them, but a
// core that echoes a refused line of its document could show it: it is masked.
std::vector<std::string> lastCoreLines(const std::string& path, const std::string& secret, std::size_t count) {
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in) return {};
    constexpr std::streamoff kTail = 16 * 1024;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > kTail ? size - kTail : 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.find("-->") != std::string::npos) continue;
        for (std::size_t at; !secret.empty() && (at = line.find(secret)) != std::string::npos;)
            line.replace(at, secret.size(), "***");
        lines.push_back(std::move(line));
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

}  // namespace

void VPNManager::Connect(const QuitFn& quit) { beginConnect(quit, std::nullopt, {}, ProxyAtConnect::switchOn); }

void VPNManager::ConnectLeavingSystemProxy(const QuitFn& quit) {
    beginConnect(quit, std::nullopt, {}, ProxyAtConnect::leaveAsFound);
}

void VPNManager::beginConnect(const QuitFn& quit, std::optional<std::uint64_t> onlyAt, std::string errorLine,
                              ProxyAtConnect proxy) {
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
                log::info("connect: TUN mode needs elevation; relaunched elevated, this copy quits");
                if (quit) quit();
                return;
            }
            log::warn("connect: TUN mode needs elevation; ",
                      mayElevate ? "the elevation was refused" : "a standard account cannot elevate", "; TUN off");
            lock.lock();
            config.TunEnabled = false;
            SettingsOutcome outcome;
            outcome.fail(mayElevate ? kErrElevationConnect : kErrTunNeedsAdministrator);
            outcome.save(saveConfigLocked());
            errorMsg = settingsErrorLine(errorMsg, outcome);
            return;
        }
        isBusy = true;
        connectionWanted_ = true;
        statusMsg = kStatusStarting;
        errorMsg = std::move(errorLine);
        generation = ++coreGeneration;
        log::info("connect #", generation, ": mode ", config.Mode, ", ", config.TunEnabled ? "TUN" : "system proxy");
    }
    if (!spawnBackground([this, generation, proxy] { connectWorker(generation, proxy); }))
        failConnect(std::string(kErrCoreStart) + "cannot start a thread", generation);
}

bool VPNManager::attemptCurrent(std::uint64_t generation) {
    std::lock_guard lock(mu);
    return coreGeneration == generation && !shuttingDown_;
}

void VPNManager::connectWorker(std::uint64_t generation, ProxyAtConnect proxy) {
    AppConfig copy;
    {
        StateWrite lock(*this);
        if (coreGeneration != generation || shuttingDown_) return;
        statusMsg = kStatusStarting;
        copy = config;
    }
    const Stopwatch took;

    if (const std::string err = ensureAssets(); !err.empty())
        return failConnect(kErrAssets + err, generation);
    log::info("connect #", generation, ": data files ready (", took.elapsed(), ")");

    const std::string document = BuildMihomoYAML(copy, controllerSecret_);
    if (const std::string err = writeFileAtomically(yamlPath_, document, 0600); !err.empty())
        return failConnect(kErrWriteDocument + err, generation);
    log::info("connect #", generation, ": document written (", took.elapsed(), ")");

    const std::string corePath = joinPath(exeDir_, kCoreExeName);
    std::error_code ec;
    if (!std::filesystem::exists(fsPath(corePath), ec) || ec) return failConnect(kErrNoCore, generation);

    std::string startError;
    bool abandoned = false;
    if (!startCoreFor(generation, CoreStart::afterLeftovers, startError, abandoned)) {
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
    log::info("connect #", generation, ": controller answered (", took.elapsed(), ")");

    if (copy.Mode == "global") {
        if (const std::string err = selectGlobalProxy(); !err.empty()) {
            // GLOBAL keeps what it held (DIRECT on a fresh core): connected, traffic
            // would leave unproxied while the page says global. The connect fails.
            if (!attemptCurrent(generation)) return;
            stopCore();
            return failConnect(kErrGlobalMode, generation);
        }
        log::info("connect #", generation, ": GLOBAL selects PROXY (", took.elapsed(), ")");
    }

    // Switched only while this attempt is current once the switch is ours: a
    // Disconnect that ends it either comes before (no switch on) or waits for this
    // switch and switches off after it. Left as found, the setting is another
    // program's: the watch below finds it so and the state says it is taken over.
    const bool switchOn = !copy.TunEnabled && proxy == ProxyAtConnect::switchOn;
    if (!copy.TunEnabled && !switchOn)
        log::info("connect #", generation, ": the system proxy was another program's before; left as it is");
    if (!switchSystemProxy(switchOn, generation)) return;

    bool settingsMoved = false;
    {
        StateWrite lock(*this);
        if (coreGeneration != generation) return;
        isConnected = true;
        isBusy = false;
        statusMsg = copy.TunEnabled ? kStatusConnectedTun : kStatusConnected;
        settingsMoved = documentSettingsDiffer(config, copy);
    }
    log::info("connect #", generation, ": connected in ", took.elapsed());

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

bool VPNManager::startCoreFor(std::uint64_t attempt, CoreStart kind, std::string& error, bool& abandoned) {
    std::lock_guard turn(coreProcessMu_);
    // Looked at again once the turn is ours: while a core of ours was ending, the user
    // may have disconnected (and connected again).
    if (!attemptCurrent(attempt)) {
        abandoned = true;
        return false;
    }
    if (kind == CoreStart::afterLeftovers) platform_.killOrphanCore();

    ProcessSpec spec;
    spec.path = joinPath(exeDir_, kCoreExeName);
    spec.args = {"-d", dataDir_, "-f", yamlPath_};
    spec.logPath = joinPath(dataDir_, "core.log");
    spec.endWithProgram = true;
    std::shared_ptr<ChildProcess> core = platform_.startHidden(spec, error);
    if (!core) return false;
    log::info("connect #", attempt, ": core started, pid ", core->id());

    bool current = false;
    {
        std::lock_guard lock(mu);
        current = coreGeneration == attempt && !shuttingDown_;
        if (current) coreCmd = core;
    }
    if (!current) {
        // Disconnected (or shut down) while the core was starting: it is ours alone,
        // and gone before the turn passes to the next start.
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
    log::error("connect #", attempt, " failed: ", message);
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
    {
        // After a core start or a restart's end of its wedged core that is under way:
        // once this block is done, no core of ours runs (unless a newer Connect has
        // started one since). The kill of leftovers below ends no core of ours, and
        // needs no turn.
        std::lock_guard turn(coreProcessMu_);
        std::shared_ptr<ChildProcess> core;
        {
            std::lock_guard lock(mu);
            core = std::move(coreCmd);
            coreCmd.reset();
        }
        if (core) {
            const Stopwatch took;
            core->terminate();
            core->wait();
            log::info("core pid ", core->id(), " stopped (", took.elapsed(), ")");
        }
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
    log::error("core pid ", process->id(), " ended by itself, exit status ", exitStatusText(process->exitStatus()),
               "; its last lines:");
    for (const std::string& line : lastCoreLines(joinPath(dataDir_, "core.log"), controllerSecret_, 8))
        log::error("core.log: ", line);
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
    bool active = false;
    {
        std::lock_guard lock(mu);
        attempt = ++coreGeneration;  // a connect worker still under way ends without touching the state
        active = isConnected || isBusy || coreCmd;
        // The user's word, before the slow steps below: an exit request that comes
        // while they run notes the connection as not wanted.
        connectionWanted_ = false;
        stopTrafficLocked();
    }
    stopProxyWatch();  // before the switch-off, which it would take for another program's
    const Stopwatch took;
    if (active) log::info("disconnect: started");
    stopCore();
    switchSystemProxy(false, attempt);
    if (active) log::info("disconnect: done in ", took.elapsed());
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
        log::warn("TUN mode: a standard account cannot elevate; TUN stays off");
        StateWrite lock(*this);
        config.TunEnabled = false;
        SettingsOutcome outcome;
        outcome.fail(kErrTunNeedsAdministrator);
        outcome.save(saveConfigLocked());
        errorMsg = settingsErrorLine(errorMsg, outcome);
        return;
    }
    log::info("TUN mode ", enabled ? "on" : "off", " requested", needsElevation ? " (needs elevation)" : "");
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
        beginConnect(quit, before + 1, saveFailure, ProxyAtConnect::switchOn);
        return;
    }

    if (wasConnected) Disconnect();
    if (platform_.relaunchAsAdmin(exePath_, kAutoConnectSwitch)) {
        log::info("TUN mode: relaunched elevated, this copy quits");
        if (quit) quit();
        return;
    }
    log::warn("TUN mode: the elevation was refused; TUN off");
    StateWrite lock(*this);
    config.TunEnabled = false;
    SettingsOutcome outcome;
    outcome.fail(kErrElevationToggle);
    outcome.save(saveConfigLocked());
    errorMsg = settingsErrorLine(errorMsg, outcome);
}

}  // namespace orlo
