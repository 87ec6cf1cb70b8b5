#pragma once
// VPNManager: the one stateful object of the program. It owns the live configuration,
// the proxy-core process, the connection state and everything the page shows.
//
// Lock discipline: one non-re-entrant mutex `mu` guards every field that changes
// after construction. It is never held across a network request, a process start,
// kill or wait, a sleep, or a call into another locking method: copy under the
// lock, act after it, lock again to store the outcome. Configuration saves happen
// under it. The paths and the token never change and are read without it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/diagnostics.h"
#include "manager/manager_state.h"
#include "manager/settings_outcome.h"
#include "manager/system_proxy.h"
#include "models/app_config.h"
#include "platform/platform.h"
#include "util/log.h"

namespace orlo {

class LocalControlServer;

// The shell's exit action (may be empty).
using QuitFn = std::function<void()>;

// Timings and addresses the program fixes; tests shorten or move them.
struct ManagerOptions {
    int controllerPort = 19090;
    // The controller wait (manager/controller_wait.h): probes every quick interval
    // during the quick phase, then attempts with pauses; it gives up after
    // controllerAttempts x (controllerAttemptTimeout + controllerPause). A quick phase
    // of zero gives the calm pace from the start.
    int controllerAttempts = 30;
    std::chrono::milliseconds controllerAttemptTimeout{600};
    std::chrono::milliseconds controllerPause{200};
    std::chrono::milliseconds controllerQuickPhase{2000};
    std::chrono::milliseconds controllerQuickInterval{25};
    std::chrono::milliseconds tunSwitchPause{300};
    std::chrono::milliseconds trafficReconnectPause{1000};
    std::chrono::milliseconds quotaPeriod{30000};
    std::chrono::milliseconds quotaTimeout{8000};
    // The check of the core after a wake or a change of network: GET /version, each
    // try limited to healthCheckTimeout, tries starting that far apart, at most
    // healthCheckTries of them; then DELETE /connections with its own limit.
    std::chrono::milliseconds healthCheckTimeout{2000};
    int healthCheckTries = 2;
    std::chrono::milliseconds closeConnectionsTimeout{3000};
    bool startQuotaLoop = true;
    // Overrides for tests; empty means: from the platform.
    std::string exePathOverride;
    std::string appDataOverride;
    bool appDataOverrideSet = false;
};

#ifdef _WIN32
inline constexpr char kCoreExeName[] = "brevane-core.exe";
#else
inline constexpr char kCoreExeName[] = "brevane-core";
#endif
inline constexpr int kMixedPort = 17890;

// The error line when a core that stopped answering (after a sleep, say) could not be
// brought back: the connection has ended.
inline constexpr char kErrCoreUnresponsive[] = "内核无响应，已断开连接";

class VPNManager {
public:
    VPNManager(Platform& platform, ManagerOptions options);
    ~VPNManager();
    VPNManager(const VPNManager&) = delete;
    VPNManager& operator=(const VPNManager&) = delete;

    // --- Snapshot -----------------------------------------------------------------
    ManagerState Snapshot();
    // The state reply's body: EncodeManagerState(Snapshot()), encoded once per change
    // of the state rather than once per request (the page polls it every second, and
    // while nothing changes every poll gets the same bytes). The elevation and the
    // launch-at-login entry are still asked at every call, as Snapshot asks them.
    std::shared_ptr<const std::string> StateReply();
    // Called after every change of what connectionStatus() answers, on the thread that
    // made it and with no lock held; it must return quickly (the tray posts a message
    // to its window). Nothing else wakes the tray. Empty: nobody is told.
    void setStatusListener(std::function<void()> listener);

    // --- Connection lifecycle --------------------------------------------------
    void Connect(const QuitFn& quit);
    // A connect that leaves the system proxy as it finds it, for the copy started after
    // an upgrade whose copy before had the proxy taken over (manager/restart_record.h):
    // the core runs, the setting stays the other program's, and the state says the
    // proxy is taken over, as it said before the upgrade ("重新接管" takes it back).
    // In TUN mode it is Connect.
    void ConnectLeavingSystemProxy(const QuitFn& quit);
    void Disconnect();
    // Puts `text` on the error line (the page shows it, the tray as a balloon); the next
    // connect attempt replaces it. For what the shell must tell the user at start.
    void ShowError(const std::string& text);
    void ToggleTun(bool enabled, const QuitFn& quit);

    // --- Controller client -------------------------------------------------------
    void SwitchMode(const std::string& mode);
    void ReloadRules();
    void TestLatency();
    std::vector<ConnectionItem> FetchConnections();

    // --- Quota -------------------------------------------------------------------
    void RefreshQuota();

    // --- The day's events (manager/after_gap.cpp) --------------------------------
    // The system woke from sleep; the network changed. Each returns at once: the check
    // runs on a background thread (one at a time; events that come while it runs make
    // one more check after it). Connected: the core is asked whether it answers; if it
    // does, its connections are closed (applications open fresh ones at once instead of
    // waiting on tunnels that died), the traffic stream starts afresh and latency and
    // quota are measured again, the state staying connected throughout; a core that
    // does not answer is ended and started again with the same document, or, when that
    // fails, the connection ends with kErrCoreUnresponsive. Not connected: only the
    // quota is refreshed; the core is sent nothing.
    void SystemWoke();
    void NetworkChanged();

    // --- The system proxy taken over (manager/proxy_takeover.cpp) -----------------
    // While connected in system-proxy mode the setting is watched; once it is no longer
    // the program's (another program, a company VPN, the user changed it) the state
    // says so (proxyTakenOver), and the program leaves the setting alone. This switches
    // the program's proxy on again, remembering the setting it replaces as the user's
    // (manager/system_proxy.h). Does nothing unless connected with the proxy taken over.
    void ReclaimSystemProxy();

    // --- Local control API ------------------------------------------------------
    // Returns the page URL, or an empty URL and the error text.
    struct LocalUI {
        std::string url;
        std::string error;
    };
    LocalUI StartLocalUI(const QuitFn& quit);

    // --- Diagnostics (manager/diagnostics_export.cpp) ---------------------------
    // Writes the diagnostics zip (manager/diagnostics.h) into the platform's export
    // folder and shows it selected in the file manager. Blocks for the time it takes
    // (a second or so); callers run it on a worker.
    DiagnosticsResult ExportDiagnostics();
    // The text of the zip's system.txt, as things stand now.
    std::string SystemReport();

    // --- Immutable after construction (read without the lock) -----------------
    const std::string& exePath() const { return exePath_; }
    const std::string& exeDir() const { return exeDir_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& configPath() const { return configPath_; }
    const std::string& yamlPath() const { return yamlPath_; }
    const std::string& authNonce() const { return authNonce_; }
    // The per-run secret of the core's controller (never stored on disk).
    const std::string& controllerSecret() const { return controllerSecret_; }
    const ManagerOptions& options() const { return options_; }
    Platform& platform() { return platform_; }

    // Reads isConnected under the lock.
    bool connected();
    // The connection the user asked for: connected, or a connect under way (a copy
    // asked to quit in the middle of a connect was about to be connected), and no
    // Disconnect begun since (a disconnect or a quit under way is the user's word
    // against the connection, though the state still says connected until it is done).
    bool connectedOrConnecting();
    // The connection flags and the error line, read under the lock: what the tray shows
    // every second, without the registry and token queries a whole Snapshot makes.
    struct ConnectionStatus {
        bool isConnected = false;
        bool isBusy = false;
        std::string errorMessage;
        bool proxyTakenOver = false;
        bool operator==(const ConnectionStatus&) const = default;
    };
    ConnectionStatus connectionStatus();
    // A copy of the live configuration, taken under the lock.
    AppConfig configCopy();
    // Applies `change` to the live configuration under the lock (nothing else locks).
    void updateConfig(const std::function<void(AppConfig&)>& change);

    // Starts the quota loop on a thread of its own (done by NewVPNManager).
    void startQuotaLoop();

private:
    friend std::unique_ptr<VPNManager> NewVPNManager(Platform&, ManagerOptions);
    friend class ManagerTestAccess;

    // A lock of `mu` for a section that may change what Snapshot shows: when it lets go
    // (at the end of its scope, or by unlock()), the state's version moves on, so the
    // next StateReply encodes afresh, and the status listener hears of a change of the
    // connection's status. Every write of a snapshot field takes `mu` this way; only
    // sections that merely read take it plainly. Marking a section that changed
    // nothing costs one encoding at the next poll, nothing more.
    class StateWrite {
    public:
        explicit StateWrite(VPNManager& manager) : m_(manager), lock_(manager.mu) {}
        ~StateWrite() {
            if (lock_.owns_lock()) release();
        }
        StateWrite(const StateWrite&) = delete;
        StateWrite& operator=(const StateWrite&) = delete;
        void unlock() { release(); }
        void lock() { lock_.lock(); }

    private:
        void release();
        VPNManager& m_;
        std::unique_lock<std::mutex> lock_;
    };

    // The snapshot from the record (mu held), with the two platform answers given.
    ManagerState snapshotLocked(bool elevated, bool launchAtLogin) const;

    // Lifecycle helpers. `generation` names one connect attempt (see coreGeneration).
    // Connect, and the TUN switch's reconnect: that one starts only while the attempt
    // counter still stands at `onlyAt`, and begins with `errorLine` on the error line.
    enum class ProxyAtConnect { switchOn, leaveAsFound };
    void beginConnect(const QuitFn& quit, std::optional<std::uint64_t> onlyAt, std::string errorLine,
                      ProxyAtConnect proxy);
    void connectWorker(std::uint64_t generation, ProxyAtConnect proxy);
    // Does nothing once `attempt` is no longer the current one.
    void failConnect(const std::string& message, std::uint64_t attempt);
    std::string ensureAssets();
    void stopCore();
    void watchCore(std::shared_ptr<ChildProcess> process, std::uint64_t generation);
    bool attemptCurrent(std::uint64_t generation);

    // Switches the system proxy for connect attempt `attempt`, under the proxy's own
    // lock and only if the attempt is still the current one once that lock is held: a
    // switch for an attempt that has ended (by a Disconnect, the core's watcher or a
    // newer Connect) never lands after the switch of the attempt that ended it, and a
    // caller that returns after its switch leaves none of ours in flight behind it.
    // True when it switched.
    bool switchSystemProxy(bool on, std::uint64_t attempt);

    // Saves the configuration (mu held); empty on success, else the error line's text.
    std::string saveConfigLocked();

    // Controller helpers. The wait gives up early once `generation` is not current.
    std::string waitForController(std::uint64_t generation);
    // One PATCH of the core's mode; true when the core answered that it did not take it.
    bool coreRefusesMode(const std::string& mode);
    // One PUT of PROXY into GLOBAL; empty on success, else the reason.
    std::string setGlobalProxySelection();
    // The same, once more when the first try fails.
    std::string selectGlobalProxy();
    // After a switch to global (or a reload in global mode) on the core of `attempt`:
    // selects PROXY, and when that fails goes back to rule mode in the core and, unless
    // the user has chosen a mode again since `choice`, in the configuration.
    void holdGlobalOrFallBack(std::uint64_t attempt, std::uint64_t choice, SettingsOutcome& outcome);
    // Writes the document for `copy` and has the core load it: nullopt on success,
    // else the reason (empty when none is known).
    std::optional<std::string> reloadCore(const AppConfig& copy);
    // Starts the traffic stream in place of any other. With `attempt`, only while that
    // connect attempt is current: the test, the stop of an older stream and the new
    // stream's stop action are one step under `mu`, so a Disconnect comes either
    // before (no stream starts) or after (it stops this one).
    void startTrafficStream(std::optional<std::uint64_t> attempt = std::nullopt);
    // Ends the traffic stream, if one runs. Called with `mu` held: it only signals.
    void stopTrafficLocked();
    // The state of "not connected": flags, speeds, latency and status text. `mu` held.
    void markIdleLocked();

    // Quota.
    void quotaLoop();

    // After a gap (after_gap.cpp).
    enum class GapEvent { wake, networkChange };
    enum class CoreHealth { answers, wedged, gone, abandoned };
    void noteGap(GapEvent event);
    void gapChecks(GapEvent event);
    void checkAfterGap(GapEvent event);
    // Whether `core`, the core of `attempt`, is alive and its controller answers.
    CoreHealth checkCore(const std::shared_ptr<ChildProcess>& core, std::uint64_t attempt);
    // The core answered: its connections closed, the stream, latency and quota afresh.
    void refreshAfterGap(std::uint64_t attempt);
    // The core did not answer: ended and started again, or the connection ends.
    void restartWedgedCore(std::uint64_t attempt);
    // Which core start: a connect's, which first ends leftover cores by image name
    // (never one this program started), or the replacement of a wedged core, which
    // ends nothing by name: the only core of ours then is another attempt's.
    enum class CoreStart { afterLeftovers, replacement };
    // Starts the core (its document written) for `attempt` and hands it to its watcher;
    // true when it runs. False with the platform's reason in `error` when it could not
    // start, or with `abandoned` when the attempt had ended or ended meanwhile (then no
    // core was started, or the one started is ended). Takes the core's turn.
    bool startCoreFor(std::uint64_t attempt, CoreStart kind, std::string& error, bool& abandoned);
    // Ends a connection that was made, as a core that died ends it: the core stopped,
    // the proxy handed back, the state idle with `message`. Nothing once `attempt` has
    // ended.
    void endConnection(const std::string& message, std::uint64_t attempt);
    // One GET /version within `timeout`; true for a 200 reply.
    bool controllerAnswers(std::chrono::milliseconds timeout);
    // DELETE /connections: empty on success, else the reason.
    std::string closeCoreConnections();

    // The proxy taken over (proxy_takeover.cpp).
    void startProxyWatch(std::uint64_t attempt);
    // Ends the watch, if one runs; never with `mu` held (it waits for the watch).
    void stopProxyWatch();
    // The watch's callback: reads the setting and updates proxyTakenOver.
    void proxyChanged(std::uint64_t attempt);

    // Background threads (connect worker, core watcher, traffic stream, latency tests,
    // quota refreshes and loop) are counted, so the manager can be torn down only after
    // the last of them has ended. False when the manager is shutting down or no thread
    // could be made.
    bool spawnBackground(std::function<void()> work);
    // Sleeps for `duration`, or less when the manager shuts down or `stop` (called with
    // `mu` held) answers true; true when the whole duration passed.
    bool pauseFor(std::chrono::milliseconds duration, const std::function<bool()>& stop = {});
    // Ends the traffic stream and the core, wakes every pause and waits for the
    // background threads. Run by shutdownGuard_ before any member is destroyed.
    void stopBackgroundWork();

    Platform& platform_;
    const ManagerOptions options_;
    // Made by NewVPNManager once the data folder is known; never replaced.
    std::unique_ptr<SystemProxy> systemProxy_;

    std::mutex mu;
    // The core's turn: held by whoever starts a core process or ends one (a connect's
    // start, stopCore, the restart of a wedged core), across the start or the kill and
    // the wait for the end. So one core process of ours runs at a time -- a new one
    // never finds the ports held by one still dying -- and a Disconnect returns only
    // once a core that a restart was ending is gone. Taken before `mu`, never while
    // holding it.
    std::mutex coreProcessMu_;

    std::string exePath_;
    std::string exeDir_;
    std::string dataDir_;
    std::string configPath_;
    std::string yamlPath_;

    // --- guarded by mu ---
    AppConfig config;
    std::shared_ptr<ChildProcess> coreCmd;
    // Counts connect attempts: Connect starts a new one; Disconnect, the core watcher
    // and shutdown end the current one. A worker or watcher holding an older value
    // leaves the state alone.
    std::uint64_t coreGeneration = 0;
    // Counts the user's mode choices, so a fall-back from global leaves a newer one be.
    std::uint64_t modeChoice = 0;
    bool isConnected = false;
    bool isBusy = false;
    // Set as a connect begins, cleared as a Disconnect begins (connectedOrConnecting).
    bool connectionWanted_ = false;
    std::string statusMsg;
    std::string errorMsg;
    std::optional<std::int64_t> latencyMs;
    std::int64_t upSpeed = 0;
    std::int64_t downSpeed = 0;
    std::shared_ptr<const std::string> quotaRaw;
    std::string quotaErr;
    // The system proxy is no longer the program's while connected in system-proxy mode.
    bool proxyTakenOver = false;
    // The watch of the proxy setting while connected in system-proxy mode (destroyed
    // only outside the lock: its destruction waits for its callback, which locks).
    std::unique_ptr<SystemProxyWatch> proxyWatch_;
    // A check after a gap runs; another event came while it ran (one more check).
    bool gapCheckRunning_ = false;
    std::optional<GapEvent> gapPending_;
    std::function<void()> trafficStop;
    // Moves on whenever a snapshot field may have changed (StateWrite).
    std::uint64_t stateVersion_ = 0;
    // The last state reply encoded, with what it was encoded from.
    struct EncodedState {
        std::uint64_t version = 0;
        bool elevated = false;
        bool launchAtLogin = false;
        std::shared_ptr<const std::string> body;
    } encodedState_;
    // What the status listener was last told about (see setStatusListener).
    ConnectionStatus toldStatus_;
    std::function<void()> statusListener_;
    // --- end of guarded fields ---

    std::string authNonce_;
    std::string controllerSecret_;

    // Lets a failure that repeats (a quota service down all day, a controller that
    // refuses every latency test) into the log at most once a minute per kind.
    log::Throttle failureLog_;

    std::atomic<bool> shuttingDown_{false};

    // Notified (under mu) when a background thread ends, a traffic stream is cancelled
    // or the manager shuts down.
    std::condition_variable wake_;
    int liveThreads_ = 0;  // guarded by mu

    // Declared last, so it is destroyed first, while every other member still lives.
    struct ShutdownGuard {
        VPNManager& owner;
        ~ShutdownGuard() { owner.stopBackgroundWork(); }
    } shutdownGuard_{*this};

    // The control page's server (local_api.cpp). Declared last so that it is
    // destroyed first: its request threads call into the manager.
    std::shared_ptr<LocalControlServer> localUI_;
};

// Builds the one manager: folders, configuration, stale-proxy clean-up, orphaned-core
// kill, token, quota loop. Never fails.
std::unique_ptr<VPNManager> NewVPNManager(Platform& platform, ManagerOptions options = {});

// The data folder "OrloVPN" under the user's AppData folder, or beside the executable
// when AppData is not set.
std::string resolveDataDir(Platform& platform, const ManagerOptions& options = {});

// What every start does first about a run that ended without switching off: the
// user's proxy setting is handed back (SystemProxy::cleanupStale) and a core left
// running is ended. The "--restore-proxy" run at log-on does this and nothing else.
void cleanUpAfterEarlierRun(Platform& platform, SystemProxy& proxy);

// 32 lowercase hex characters from 16 random bytes of the platform's source.
std::string makeToken(Platform& platform);

}  // namespace orlo
