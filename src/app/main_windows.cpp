// The Windows program's entry point: start-up, hand-over to the window host, shutdown.
//
// Start-up: the single-instance lock, the command line, the crash guard, the one
// VPNManager, the once-only quit, the local control server, then the window host
// (AppShell), which shows the page in our web-view window, an Edge/Chrome app window or
// the default browser, and returns when the program is to end. Shutdown: Disconnect,
// then the lock is released, then the process ends with status 0 -- on every orderly
// path but one: when the local control server cannot start, a message box says why and
// the status is 1. A crash ends it through the crash guard, with a non-zero status.
// Started with "--restore-proxy" (by the log-on safety net, the installer or the
// uninstaller), it does the start-up clean-up alone and ends with status 0 (2 when a
// running copy made it leave everything alone); with "--start-as-user PATH" (by the
// installer) it starts PATH as the desktop's user and ends. Started with "--watch" (by
// the program itself, at its first switch-on), it is the watcher
// (platform/windows/program_watcher_windows.h).

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "manager/restart_record.h"
#include "manager/vpn_manager.h"
#include "platform/platform.h"
#include "platform/windows/app_shell_windows.h"
#include "platform/windows/browser_data_windows.h"
#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/diagnostics_windows.h"
#include "platform/windows/exit_request_windows.h"
#include "platform/windows/network_snapshot_windows.h"
#include "platform/windows/program_watcher_windows.h"
#include "platform/windows/restore_proxy_windows.h"
#include "platform/windows/run_once_windows.h"
#include "platform/windows/start_as_user_windows.h"
#include "platform/windows/start_failure_windows.h"
#include "platform/windows/system_events_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/webview_host_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/command_line.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/program_version.h"
#include "util/run_facts.h"
#include "util/stack_guarantee.h"

namespace {

using namespace orlo;

// The switches as the log shows them (the program takes no secret on its command line).
std::string joinedArguments(const std::vector<std::string>& args) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return joined;
}

// What the tray shows of the manager's state (asked whenever the manager reports a change).
win::TrayStatus trayStatusOf(VPNManager& manager) {
    VPNManager::ConnectionStatus s = manager.connectionStatus();
    const auto connection = s.isConnected ? win::TrayConnection::Connected
                            : s.isBusy    ? win::TrayConnection::Starting
                                          : win::TrayConnection::Idle;
    return win::TrayStatus{connection, std::move(s.errorMessage), s.proxyTakenOver};
}

// What the shell may do with the manager; it never sees the manager itself. A connect
// made while `leaveProxyOnce` is set leaves the system proxy as found, and clears it
// (the copy after an upgrade whose proxy another program held: see
// connectAsBeforeTheUpgrade).
win::ConnectionControl connectionOf(VPNManager& manager, std::atomic<bool>& leaveProxyOnce) {
    return win::ConnectionControl{
        [&manager] { return manager.connected(); },
        [&manager, &leaveProxyOnce](const win::QuitAction& quit) {
            if (leaveProxyOnce.exchange(false)) manager.ConnectLeavingSystemProxy(quit);
            else manager.Connect(quit);
        },
        [&manager] { manager.Disconnect(); },
        [&manager] { return trayStatusOf(manager); },
    };
}

// Our web-view window with the options the page needs, or why there is none.
win::WebViewCreation createMainWebView(const std::string& userDataFolder) {
    win::WebViewOptions options;
    options.title = win::kMainWindowTitle;
    options.width = 420;
    options.height = 650;
    options.userDataFolder = win::widen(userDataFolder);
    options.developerFeatures = false;
    return win::WebView::create(options);
}

// The run the log-on net starts ("--restore-proxy"): the start-up clean-up alone,
// unless a copy runs (platform/windows/restore_proxy_windows.h). Shows nothing. True
// when it cleaned up.
bool restoreProxyAfterEarlierRun() {
    Platform& platform = systemPlatform();
    const bool cleaned = win::restoreProxyUnlessRunning([&platform] {
        SystemProxy proxy(platform, joinPath(resolveDataDir(platform), kSavedProxyFileName));
        cleanUpAfterEarlierRun(platform, proxy);
    });
    log::info("proxy clean-up after an earlier run: ",
              cleaned ? "done" : "Orlo VPN runs (or the turn timed out): nothing touched");
    return cleaned;
}

// What the page says when a copy that was connected in TUN mode before an upgrade
// comes back without the rights TUN needs.
constexpr char kErrReconnectTun[] = "程序已更新，TUN 模式需要管理员权限，请点击“开启”重新连接";

// The installer's exit request: the connection as it is now, for the copy the
// installer starts afterwards (manager/restart_record.h). Before quit disconnects. A
// connect under way counts as connected: the user asked for the connection; a
// disconnect or a quit under way counts as not connected, for the same reason.
void noteConnectionForRestart(VPNManager& manager) {
    const RestartRecord record{manager.connectedOrConnecting(), manager.configCopy().TunEnabled, secondsSinceEpoch(),
                               manager.connectionStatus().proxyTakenOver};
    const std::string written =
        writeRestartRecord(joinPath(manager.dataDir(), kRestartRecordFileName), record);
    if (!written.empty()) {
        log::warn("exit request: the connection could not be noted for the restart: ", written);
        return;
    }
    log::info("exit request: noted for the restart: connected=", record.connected, " tun=", record.tun,
              " proxy taken over=", record.proxyTakenOver);
}

// Whether this start connects because the copy before it was connected when the
// installer asked it to quit; `leaveProxy` set when that connect must leave the system
// proxy to the program that held it. Takes (deletes) the record in any case.
bool connectAsBeforeTheUpgrade(VPNManager& manager, std::atomic<bool>& leaveProxy) {
    const std::optional<RestartRecord> record =
        takeRestartRecord(joinPath(manager.dataDir(), kRestartRecordFileName));
    if (!record) return false;
    const bool tun = manager.configCopy().TunEnabled;
    switch (restartActionFor(record, secondsSinceEpoch(), tun, manager.platform().isElevated())) {
        case RestartAction::Connect:
            log::info("start: connected before the upgrade; connecting again (", tun ? "TUN" : "system proxy", ")");
            return true;
        case RestartAction::ConnectLeavingProxy:
            log::info("start: connected before the upgrade, the system proxy another program's; connecting again, "
                      "the proxy left as it is");
            leaveProxy = true;
            return true;
        case RestartAction::TunNeedsElevation:
            // Connecting would relaunch us elevated: a UAC prompt out of nowhere.
            log::info("start: connected in TUN mode before the upgrade, not elevated now; not connecting");
            manager.ShowError(kErrReconnectTun);
            return false;
        case RestartAction::None:
            log::info("start: restart record not used (not connected then, too old, or another mode now)");
            return false;
    }
    return false;
}

// The crash guard, with its minidumps in the data folder's "crash" folder.
void guardAgainstCrashes() {
    win::CrashGuardSetup setup;
    setup.dumpFolder = win::widen(joinPath(resolveDataDir(systemPlatform()), "crash"));
    win::installCrashGuard(setup);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // First of all: nothing loaded implicitly from here on (delay-loaded or by a
    // system DLL on our behalf) may come from the current folder, which anyone who
    // hands the user a shortcut or a download folder controls.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);

    // The command line is read before the lock is taken (reading it touches nothing):
    // "--auto-connect" is what an exiting instance passes to the elevated copy of
    // itself, and that copy must wait for the exiting instance to release the lock
    // instead of giving up at once. Any other start is refused at once while another
    // instance runs, and brings that one's window forward.
    const std::vector<std::string> args = win::commandLineArguments(GetCommandLineW());
    // Every run logs, the "--restore-proxy" one included, into the one ring.
    log::open(win::logFolder(win::localAppDataFolder(), resolveDataDir(systemPlatform())));
    log::info("Orlo VPN ", programVersion(), " starting", args.empty() ? "" : " with ", joinedArguments(args),
              "; Windows ", win::windowsVersionText(), "; elevated ", systemPlatform().isElevated() ? "yes" : "no");
    if (hasRestoreProxySwitch(args)) {
        if (restoreProxyAfterEarlierRun()) ExitProcess(0);
        ExitProcess(win::kRestoreProxyDeclinedStatus);
    }
    // The installer's start of the program after an upgrade: never with the installer's
    // elevation (platform/windows/start_as_user_windows.h). Status 1: not started.
    if (const std::optional<std::string> target = startAsUserTarget(args)) {
        const win::StartRoute route = win::startAsDesktopUser(win::widen(*target));
        ExitProcess(route == win::StartRoute::NotStarted ? 1 : 0);
    }
    if (win::isWatchRun(args)) {
        ExitProcess(static_cast<UINT>(
            win::runWatcher(args, restoreProxyAfterEarlierRun, [] { return win::restoreAtLogonSet(); })));
    }
    keepStackForCrashHandler();
    const bool autoConnect = hasAutoConnectSwitch(args);
    win::SingleInstance instance =
        autoConnect ? win::createSingleInstanceMutex(win::kRelaunchLockWait) : win::createSingleInstanceMutex();
    if (!instance.ok) {
        log::info("another copy runs: this one ends");
        return 0;  // nothing read, nothing touched, no clean-up
    }

    guardAgainstCrashes();
    // Never freed: threads (quota loop, local server, tray) use it until the process ends.
    std::unique_ptr<VPNManager> manager;
    {
        // Its start-up clean-up takes turns with a "--restore-proxy" run of the same
        // log-on, which then finds this instance's lock and leaves the proxy alone.
        const win::CleanupTurn turn;
        manager = NewVPNManager(systemPlatform());
    }
    VPNManager& m = *manager;
    // Sleep and wake, and the network changing under the connection, heard in every
    // mode of the shell; the manager acts on them on threads of its own. A burst of
    // network notifications counts only when the ways out or the addresses moved.
    SystemEventsOptions dayOptions;
    dayOptions.readNetwork = win::readNetwork;
    SystemEvents dayEvents([&m] { m.SystemWoke(); }, [&m] { m.NetworkChanged(); }, std::move(dayOptions));
    const win::SystemEventsListener hearing(dayEvents);

    // The browser controls' profiles in local application data; the ones earlier
    // versions kept in the roaming data folder go (they held only our page's cache),
    // once the window is up: on AppData redirected to a network share deleting them
    // can take many seconds, and a second start meanwhile would find only the lock.
    const win::BrowserDataFolders browserData = win::browserDataFolders(win::localAppDataFolder(), m.dataDir());
    setRunFact("Browser control's profile", browserData.webView);
    win::ShellEnvironment environment;
    environment.createWebView = [folder = browserData.webView] { return createMainWebView(folder); };
    environment.browserProfileFolder = browserData.appWindow;
    environment.afterStart = [dataDir = m.dataDir(), browserData] { win::removeOldBrowserData(dataDir, browserData); };
    std::atomic<bool> leaveProxyOnce{false};
    win::AppShell shell(connectionOf(m, leaveProxyOnce), std::move(environment));
    // The tray learns of a change of the connection's state when it happens; nothing
    // polls the manager while the state stands still.
    m.setStatusListener([&shell] { shell.statusChanged(); });
    // The installer and the uninstaller ask a running copy to quit in order before they
    // touch its files: the request notes the connection for the copy started after an
    // upgrade, then runs quit (disconnect, tray removed, then the UI loop or the process
    // ended), in every mode of the shell.
    const bool reconnect = connectAsBeforeTheUpgrade(m, leaveProxyOnce);  // before a request can note a new one
    const win::ExitRequestListener exitRequests(win::kExitRequestEventName, [&m, &shell] {
        noteConnectionForRestart(m);
        shell.quit();
    });

    const VPNManager::LocalUI ui = m.StartLocalUI(shell.quitAction());
    const bool serving = ui.error.empty() && !ui.url.empty();
    if (!serving) log::error("the local control server did not start: ", ui.error);
    if (serving) shell.runWindowHost(ui.url, autoConnect || reconnect);
    log::info("shutting down");

    // Shutdown, in reverse order of start-up: the connection (system proxy off, core
    // stopped), then the lock -- last, so an elevated copy waiting for it starts only
    // once this instance has let go of the core and the proxy. A start without its
    // page says why while it still holds the lock (a second start raises the box).
    m.Disconnect();
    const int status = serving ? 0 : win::reportStartFailure(ui.error);
    log::info("ended, status ", status);
    instance.handle.reset();
    // End here rather than return: returning would run static destructors while the
    // quota loop, the local server and the tray thread may still be using what they
    // destroy.
    ExitProcess(static_cast<UINT>(status));
}
