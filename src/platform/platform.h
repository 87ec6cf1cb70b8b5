#pragma once
// The one way the portable core reaches the operating system. Windows, POSIX and the
// tests' recording fake each implement it; nothing else in the core includes an OS
// header. Every call is best effort and safe from any thread unless it says otherwise.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/proxy_setting.h"

namespace orlo {

// A child process started by the platform. Owning the object does not keep the
// process alive; destroying it releases the handle only.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Ends the process forcefully. Harmless when it has already ended.
    virtual void terminate() = 0;
    // Blocks until the process has ended. Any number of threads may wait at once.
    virtual void wait() = 0;
    // Waits at most `timeout`; true when the process has ended.
    virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
    // For the log: the system's id of the process (0 when unknown), and its exit
    // status once it has ended (a POSIX signal as 128 + its number; nothing before
    // it ended, or when unknown).
    virtual long long id() const { return 0; }
    virtual std::optional<long long> exitStatus() { return std::nullopt; }
};

// A watch of the current user's proxy setting (Platform::watchSystemProxy). Destroying
// it ends the watch; a notification in progress finishes first, and none comes after.
class SystemProxyWatch {
public:
    virtual ~SystemProxyWatch() = default;
};

struct ProcessSpec {
    std::string path;               // full path of the executable
    std::vector<std::string> args;  // arguments after the program name
    std::string logPath;            // stdout and stderr go here; empty: discarded
    // The process must not outlive this program when it dies unexpectedly (the core).
    // POSIX: it is ended whenever this program ends, however it ends. Windows: the
    // crash guard ends it (platform/windows/crash_guard_windows.h); a program ended
    // from outside leaves it running, and with it the proxy the user's browsers use.
    bool endWithProgram = false;
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- Folders and identity -------------------------------------------------
    // Full path of the running executable; empty when it cannot be determined.
    virtual std::string executablePath() = 0;
    // The user's roaming application-data folder (AppData); empty when undefined.
    virtual std::string appDataFolder() = 0;
    // Fills `out` from the operating system's cryptographic random source.
    virtual bool randomBytes(unsigned char* out, std::size_t n) = 0;

    // --- System proxy -----------------------------------------------------------
    // The primitives under manager/system_proxy.h, which decides when each is used.
    // The current user's proxy setting as stored; nothing when this platform has no
    // such setting or it cannot be read (a missing key is a setting with every value
    // absent).
    virtual std::optional<ProxySetting> readSystemProxy() = 0;
    // On: ProxyEnable 1, ProxyServer "127.0.0.1:<port>", ProxyOverride the bypass list.
    // Off: ProxyEnable 0 alone. Then the system is told that the setting changed.
    virtual void applySystemProxy(bool enable, int port) = 0;
    // Puts `setting` back as it was read: each present value with its own type and
    // bytes, each absent one deleted; then the system is told.
    virtual void restoreSystemProxy(const ProxySetting& setting) = 0;
    // The safety nets for a run that ends while the proxy is the program's. Armed just
    // before each switch-on, with what handing the proxy back would put back then
    // (nothing: a switch-off alone); disarmed once the proxy has been handed back.
    // Windows keeps the log-on net (platform/windows/run_once_windows.h) and has the
    // crash guard ready to hand the proxy back; elsewhere there is nothing to do.
    virtual void armProxySafetyNets(const std::optional<ProxySetting>& remembered, int port) = 0;
    virtual void disarmProxySafetyNets() = 0;
    // Calls `changed` after every change of the proxy setting, whoever made it (this
    // program included), on a thread of the watch's own, until the watch is destroyed;
    // the callback reads the setting itself. Windows waits for the registry to say
    // so; nothing polls. Null where there is no setting to watch (the default).
    virtual std::unique_ptr<SystemProxyWatch> watchSystemProxy(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }

    // --- Launch at login ------------------------------------------------------
    virtual bool getLaunchAtLogin() = 0;
    virtual void setLaunchAtLogin(bool enabled, const std::string& exePath) = 0;

    // --- Elevation ------------------------------------------------------------
    virtual bool isElevated() = 0;
    // Whether this account can run the program elevated at all: an administrator,
    // elevated or not. A standard account answers false: the consent prompt would ask
    // for another account's password and the elevated copy would run as that account.
    virtual bool canElevate() = 0;
    // True when the elevated copy was launched.
    virtual bool relaunchAsAdmin(const std::string& exePath, const std::string& args) = 0;

    // --- The proxy core ----------------------------------------------------------
    // Starts a program hidden (no window) with both output streams to spec.logPath.
    // On failure returns null and sets `error` to the platform's description.
    virtual std::unique_ptr<ChildProcess> startHidden(const ProcessSpec& spec,
                                                      std::string& error) = 0;
    // Kills every process of the core's image name and waits for the kill to finish.
    virtual void killOrphanCore() = 0;

    // --- Desktop ----------------------------------------------------------------
    // Opens a URL in the user's default browser; does not wait.
    virtual void openUrl(const std::string& url) = 0;

    // --- Diagnostics --------------------------------------------------------------
    // The defaults have nothing to tell or show (the benchmarks' platforms).
    // What a helper needs to know of the machine, as name and text pairs for the
    // diagnostics' system.txt: the system's version, the program's log-on values,
    // the browser control's runtime. Nothing secret.
    virtual std::vector<std::pair<std::string, std::string>> systemFacts() { return {}; }
    // The folder a diagnostics export goes into (Windows: Downloads, else the
    // desktop); empty when there is none.
    virtual std::string exportFolder() { return {}; }
    // Shows `folder` in the file manager; false where the platform shows none (the
    // page then shows the path).
    virtual bool openFolder(const std::string& folder) { return false; }
    // Shows the file manager at `file`'s folder with the file selected, where there is one.
    virtual void showFile(const std::string& file) {}
};

// The platform of the running program (Windows or POSIX), made on first use.
Platform& systemPlatform();

}  // namespace orlo
