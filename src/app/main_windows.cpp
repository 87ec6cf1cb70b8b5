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
// running copy made it leave everything alone). Started with "--watch" (by the program
// itself, at its first switch-on), it is the watcher
// (platform/windows/program_watcher_windows.h).

#include <windows.h>

#include <memory>
#include <string>

#include "manager/vpn_manager.h"
#include "platform/platform.h"
#include "platform/windows/app_shell_windows.h"
#include "platform/windows/browser_data_windows.h"
#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/exit_request_windows.h"
#include "platform/windows/program_watcher_windows.h"
#include "platform/windows/restore_proxy_windows.h"
#include "platform/windows/run_once_windows.h"
#include "platform/windows/start_failure_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/webview_host_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/command_line.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/stack_guarantee.h"

namespace {

using namespace orlo;

// What the tray shows of the manager's state (asked whenever the manager reports a change).
win::TrayStatus trayStatusOf(VPNManager& manager) {
    VPNManager::ConnectionStatus s = manager.connectionStatus();
    const auto connection = s.isConnected ? win::TrayConnection::Connected
                            : s.isBusy    ? win::TrayConnection::Starting
                                          : win::TrayConnection::Idle;
    return win::TrayStatus{connection, std::move(s.errorMessage)};
}

// What the shell may do with the manager; it never sees the manager itself.
win::ConnectionControl connectionOf(VPNManager& manager) {
    return win::ConnectionControl{
        [&manager] { return manager.connected(); },
        [&manager](const win::QuitAction& quit) { manager.Connect(quit); },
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
    return win::restoreProxyUnlessRunning([&platform] {
        SystemProxy proxy(platform, joinPath(resolveDataDir(platform), kSavedProxyFileName));
        cleanUpAfterEarlierRun(platform, proxy);
    });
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
    if (hasRestoreProxySwitch(args)) {
        if (restoreProxyAfterEarlierRun()) ExitProcess(0);
        log::info("restore-proxy: a copy of the program runs; its proxy is left alone");
        ExitProcess(win::kRestoreProxyDeclinedStatus);
    }
    if (win::isWatchRun(args)) {
        ExitProcess(static_cast<UINT>(
            win::runWatcher(args, restoreProxyAfterEarlierRun, [] { return win::restoreAtLogonSet(); })));
    }
    keepStackForCrashHandler();
    const bool autoConnect = hasAutoConnectSwitch(args);
    win::SingleInstance instance =
        autoConnect ? win::createSingleInstanceMutex(win::kRelaunchLockWait) : win::createSingleInstanceMutex();
    if (!instance.ok) return 0;  // nothing read, nothing touched, no clean-up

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

    // The browser controls' profiles in local application data; the ones earlier
    // versions kept in the roaming data folder go (they held only our page's cache).
    const win::BrowserDataFolders browserData = win::browserDataFolders(win::localAppDataFolder(), m.dataDir());
    win::removeOldBrowserData(m.dataDir(), browserData);
    win::ShellEnvironment environment;
    environment.createWebView = [folder = browserData.webView] { return createMainWebView(folder); };
    environment.browserProfileFolder = browserData.appWindow;
    win::AppShell shell(connectionOf(m), std::move(environment));
    // The tray learns of a change of the connection's state when it happens; nothing
    // polls the manager while the state stands still.
    m.setStatusListener([&shell] { shell.statusChanged(); });
    // The installer and the uninstaller ask a running copy to quit in order before they
    // touch its files: the request runs quit (disconnect, tray removed, then the UI loop
    // or the process ended), in every mode of the shell.
    const win::ExitRequestListener exitRequests(win::kExitRequestEventName, shell.quitAction());

    const VPNManager::LocalUI ui = m.StartLocalUI(shell.quitAction());
    const bool serving = ui.error.empty() && !ui.url.empty();
    if (serving) shell.runWindowHost(ui.url, autoConnect);

    // Shutdown, in reverse order of start-up: the connection (system proxy off, core
    // stopped), then the lock -- last, so an elevated copy waiting for it starts only
    // once this instance has let go of the core and the proxy. A start without its
    // page says why while it still holds the lock (a second start raises the box).
    m.Disconnect();
    const int status = serving ? 0 : win::reportStartFailure(ui.error);
    instance.handle.reset();
    // End here rather than return: returning would run static destructors while the
    // quota loop, the local server and the tray thread may still be using what they
    // destroy.
    ExitProcess(static_cast<UINT>(status));
}
