// The native Linux program: the same manager, local page server and stand-in core as
// the Windows program, for development and tests. It keeps one instance per data
// folder, prints the page URL, shows the page in a Chromium app window when a
// display is there, and shuts down in order on Ctrl+C, SIGTERM, or when that window
// closes. Exit status 0 on every path, as on Windows, but one: when the local control
// server cannot start, the reason is printed and the status is 1.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/vpn_manager.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "util/command_line.h"
#include "util/detached_thread.h"
#include "util/exit_signal.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/program_version.h"
#include "util/start_failure.h"

namespace {

using namespace orlo;

// An exclusive lock on a file in the base folder of the data folder: a second
// instance for the same data folder finds it taken. Released when the process ends.
class InstanceLock {
public:
    explicit InstanceLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ok_ = fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0;  // no lock file: run unlocked
    }
    ~InstanceLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = true;
};

std::string lockFilePath(Platform& platform) {
    std::string base = platform.appDataFolder();
    if (base.empty()) base = parentFolder(platform.executablePath());
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    return joinPath(base, "orlo-vpn.lock");
}

// Chromium or Chrome, the first that exists.
std::string findChromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// The page in an app window of its own, with a profile of its own and the switches
// that keep the browser from contacting anything but this machine.
std::unique_ptr<ChildProcess> openAppWindow(const std::string& url, const std::string& dataDir) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return nullptr;
    const std::string browser = findChromium();
    if (browser.empty()) return nullptr;
    ProcessSpec spec;
    spec.path = browser;
    spec.args = {"--app=" + url,
                 "--window-size=436,685",
                 "--user-data-dir=" + joinPath(dataDir, "chromium-profile"),
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--disable-quic",
                 "--disable-features=Translate,MediaRouter,OptimizationHints"};
    if (::geteuid() == 0) spec.args.push_back("--no-sandbox");  // Chromium refuses to run as root otherwise
    std::string error;
    return startHiddenProcess(spec, error);
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by a thread of their own (sigwait), so block them everywhere.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Platform& platform = systemPlatform();
    log::open(joinPath(resolveDataDir(platform), "logs"));
    log::info("Orlo VPN ", programVersion(), " starting");
    InstanceLock instance(lockFilePath(platform));
    if (!instance.ok()) {
        std::cerr << "Orlo VPN 已在运行" << std::endl;
        return 0;
    }

    const bool autoConnect = hasAutoConnectSwitch(std::vector<std::string>(argv + 1, argv + argc));
    std::unique_ptr<VPNManager> manager = NewVPNManager(platform);

    ExitSignal exitSignal;
    std::once_flag quitOnce;
    const QuitFn quit = [&] {
        std::call_once(quitOnce, [&] {
            manager->Disconnect();
            exitSignal.fire();
        });
    };

    startDetached([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        exitSignal.fire();
    });

    const VPNManager::LocalUI ui = manager->StartLocalUI(quit);
    if (ui.url.empty()) {
        manager->Disconnect();
        std::cerr << startFailureText(ui.error) << std::endl;
        std::_Exit(kStartFailureExitStatus);  // as below: worker threads still run
    }
    std::cout << "Orlo VPN: " << ui.url << std::endl;

    if (autoConnect) manager->Connect(quit);

    std::shared_ptr<ChildProcess> window = openAppWindow(ui.url, manager->dataDir());
    if (window) {
        startDetached([window, &exitSignal] {
            window->wait();
            exitSignal.fire();
        });
    }

    exitSignal.wait();
    log::info("shutting down");
    if (window) window->terminate();
    manager->Disconnect();
    std::cout << "Orlo VPN: 已退出" << std::endl;
    // Worker threads (quota loop, page server) end with the process.
    std::_Exit(0);
}
