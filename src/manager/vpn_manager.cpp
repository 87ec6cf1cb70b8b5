// Construction of the manager and the snapshot the page polls.

#include "manager/vpn_manager.h"

#include <filesystem>
#include <thread>

#include "util/paths.h"

namespace orlo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexEncode(const unsigned char* bytes, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHexDigits[bytes[i] >> 4];
        out += kHexDigits[bytes[i] & 0x0f];
    }
    return out;
}

// Creates the folder and its parents (0755 where the file system has modes); the
// outcome is ignored: writes that need the folder report their own failures.
void createFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(fsPath(dir), ec);
}

}  // namespace

std::string makeToken(Platform& platform) {
    unsigned char bytes[16] = {};
    // The source is expected to deliver; should it not, the token still has 32
    // characters, and a second attempt is cheap insurance against a transient error.
    if (!platform.randomBytes(bytes, sizeof bytes)) platform.randomBytes(bytes, sizeof bytes);
    return hexEncode(bytes, sizeof bytes);
}

VPNManager::VPNManager(Platform& platform, ManagerOptions options)
    : platform_(platform), options_(std::move(options)) {}

VPNManager::~VPNManager() {
    shuttingDown_ = true;
}

std::unique_ptr<VPNManager> NewVPNManager(Platform& platform, ManagerOptions options) {
    std::unique_ptr<VPNManager> m(new VPNManager(platform, std::move(options)));
    const ManagerOptions& opt = m->options_;

    m->exePath_ = opt.exePathOverride.empty() ? platform.executablePath() : opt.exePathOverride;
    m->exeDir_ = parentFolder(m->exePath_);
    m->dataDir_ = resolveDataDir(platform, opt);
    createFolder(m->dataDir_);

    m->configPath_ = joinPath(m->dataDir_, "app_config.json");
    const std::string seedPath = joinPath(m->exeDir_, "default_config.json");
    m->yamlPath_ = joinPath(m->dataDir_, "config.yaml");

    m->config = LoadAppConfig(m->configPath_, seedPath);

    // A proxy left on by a run that ended without switching it off is switched off,
    // and the user's own setting remembered by that run is put back.
    m->systemProxy_ = std::make_unique<SystemProxy>(platform, joinPath(m->dataDir_, kSavedProxyFileName));
    cleanUpAfterEarlierRun(platform, *m->systemProxy_);

    m->authNonce_ = makeToken(platform);
    // The core's controller gets a secret of its own, made the same way and kept
    // only in memory (and in the rendered document the core reads).
    m->controllerSecret_ = makeToken(platform);
    m->statusMsg = "未连接";

    if (opt.startQuotaLoop) m->startQuotaLoop();
    return m;
}

std::string resolveDataDir(Platform& platform, const ManagerOptions& options) {
    const std::string exePath = options.exePathOverride.empty() ? platform.executablePath() : options.exePathOverride;
    const std::string appData = options.appDataOverrideSet ? options.appDataOverride : platform.appDataFolder();
    return joinPath(appData.empty() ? parentFolder(exePath) : appData, "OrloVPN");
}

void cleanUpAfterEarlierRun(Platform& platform, SystemProxy& proxy) {
    proxy.cleanupStale(kMixedPort);
    platform.killOrphanCore();
}

void VPNManager::startQuotaLoop() {
    // Runs until the process ends; counted like every background thread, so a
    // manager that tests drop waits for it instead of leaving it a dangling `this`.
    spawnBackground([this] { quotaLoop(); });
}

ManagerState VPNManager::Snapshot() {
    std::lock_guard lock(mu);
    return snapshotLocked(platform_.isElevated(), platform_.getLaunchAtLogin());
}

ManagerState VPNManager::snapshotLocked(bool elevated, bool launchAtLogin) const {
    ManagerState s;
    s.CustomRules.reserve(config.CustomRules.size());
    s.CustomRules.assign(config.CustomRules.begin(), config.CustomRules.end());
    s.IsElevated = elevated;
    s.LaunchAtLogin = launchAtLogin;
    s.IsConnected = isConnected;
    s.IsBusy = isBusy;
    s.StatusMessage = statusMsg;
    s.ErrorMessage = errorMsg;
    s.LatencyMs = latencyMs;
    s.UpSpeed = upSpeed;
    s.DownSpeed = downSpeed;
    s.Mode = config.Mode;
    s.TunEnabled = config.TunEnabled;
    s.AllowLan = config.AllowLan;
    s.BypassAppleCN = config.BypassAppleCN;
    s.BlockQuic = config.BlockQuic;
    s.Quota = quotaRaw;
    s.QuotaError = quotaErr;
    s.ProxyTakenOver = proxyTakenOver;
    return s;
}

void VPNManager::ShowError(const std::string& text) {
    StateWrite lock(*this);
    errorMsg = text;
}

bool VPNManager::connected() {
    std::lock_guard lock(mu);
    return isConnected;
}

bool VPNManager::connectedOrConnecting() {
    std::lock_guard lock(mu);
    return connectionWanted_ && (isConnected || isBusy);
}

VPNManager::ConnectionStatus VPNManager::connectionStatus() {
    std::lock_guard lock(mu);
    return ConnectionStatus{isConnected, isBusy, errorMsg, proxyTakenOver};
}

AppConfig VPNManager::configCopy() {
    std::lock_guard lock(mu);
    return config;
}

void VPNManager::updateConfig(const std::function<void(AppConfig&)>& change) {
    StateWrite lock(*this);
    change(config);
}

}  // namespace orlo
