// The Platform of the native Linux program. It exists so the whole program and its
// tests run on the development machines: the desktop's proxy settings are left
// alone (there is no one system proxy on Linux desktops), launch at login is an XDG
// autostart entry, and there is no elevated relaunch.

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "util/paths.h"

namespace orlo {
namespace {

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// ~/.config/autostart/orlo-vpn.desktop, or empty when there is no home folder.
std::string autostartEntryPath() {
    std::string base = envOrEmpty("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::string home = envOrEmpty("HOME");
        if (home.empty()) return {};
        base = home + "/.config";
    }
    return base + "/autostart/orlo-vpn.desktop";
}

// Quotes a path for the Exec key of a desktop entry.
std::string desktopExecQuote(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The XDG download folder ("XDG_DOWNLOAD_DIR" in the environment or in
// user-dirs.dirs) when it exists, else the home folder; empty without a home.
std::string downloadFolder() {
    const std::string home = envOrEmpty("HOME");
    std::string folder = envOrEmpty("XDG_DOWNLOAD_DIR");
    if (folder.empty() && !home.empty()) {
        std::string config = envOrEmpty("XDG_CONFIG_HOME");
        if (config.empty()) config = home + "/.config";
        std::ifstream dirs(config + "/user-dirs.dirs");
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
        for (std::string line; std::getline(dirs, line);) {
            if (line.rfind(kKey, 0) != 0 || line.size() < kKey.size() + 1 || line.back() != '"') continue;
            folder = line.substr(kKey.size(), line.size() - kKey.size() - 1);
            if (folder.rfind("$HOME", 0) == 0) folder = home + folder.substr(5);
        }
    }
    std::error_code ec;
    if (!folder.empty() && folder[0] == '/' && std::filesystem::is_directory(folder, ec)) return folder;
    return home;
}

class PosixPlatform final : public Platform {
public:
    std::string executablePath() override {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : p.string();
    }
    // AppData when set (as on Windows, which also lets tests move the data folder),
    // else the XDG configuration folder.
    std::string appDataFolder() override {
        std::string v = envOrEmpty("AppData");
        if (!v.empty()) return v;
        v = envOrEmpty("XDG_CONFIG_HOME");
        if (!v.empty()) return v;
        const std::string home = envOrEmpty("HOME");
        return home.empty() ? std::string() : home + "/.config";
    }
    bool randomBytes(unsigned char* out, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = getrandom(out + done, n - done, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    std::optional<ProxySetting> readSystemProxy() override { return std::nullopt; }
    void applySystemProxy(bool, int) override {}
    void restoreSystemProxy(const ProxySetting&) override {}
    // No system proxy here, so no net is needed for it; the core ends with the
    // program however it ends (ProcessSpec::endWithProgram).
    void armProxySafetyNets(const std::optional<ProxySetting>&, int) override {}
    void disarmProxySafetyNets() override {}
    // Asked at every poll of the state: the entry's place is worked out once (the
    // environment it comes from does not change while the program runs), the entry
    // itself is looked for every time.
    bool getLaunchAtLogin() override {
        std::error_code ec;
        return !autostartEntry_.empty() && std::filesystem::is_regular_file(autostartEntry_, ec);
    }
    void setLaunchAtLogin(bool enabled, const std::string& exePath) override {
        const std::filesystem::path& path = autostartEntry_;
        if (path.empty()) return;
        std::error_code ec;
        if (!enabled) {
            std::filesystem::remove(path, ec);
            return;
        }
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=Orlo VPN\nExec=" << desktopExecQuote(exePath) << "\n";
    }
    bool isElevated() override { return geteuid() == 0; }
    // No elevated relaunch here (below), so no account is refused one up front.
    bool canElevate() override { return true; }
    bool relaunchAsAdmin(const std::string&, const std::string&) override { return false; }
    std::unique_ptr<ChildProcess> startHidden(const ProcessSpec& spec, std::string& error) override {
        return startHiddenProcess(spec, error);
    }
    // Only the core beside this program, run by this user (see process_kill_posix.cpp).
    void killOrphanCore() override {
        const std::string exe = executablePath();
        if (!exe.empty()) killProcessesOfExecutable(joinPath(parentFolder(exe), "brevane-core"));
    }
    void openUrl(const std::string& url) override;

    std::vector<std::pair<std::string, std::string>> systemFacts() override {
        std::vector<std::pair<std::string, std::string>> facts;
        struct utsname name {};
        if (::uname(&name) == 0)
            facts.emplace_back("System", std::string(name.sysname) + " " + name.release + " " + name.machine);
        return facts;
    }
    std::string exportFolder() override { return downloadFolder(); }
    // No file manager is started: the page shows the folder's path.
    bool openFolder(const std::string&) override { return false; }
    void showFile(const std::string&) override {}

private:
    const std::filesystem::path autostartEntry_{autostartEntryPath()};
};

// xdg-open, started detached; the outcome is not waited for.
void PosixPlatform::openUrl(const std::string& url) {
    ProcessSpec spec;
    spec.path = "/usr/bin/xdg-open";
    spec.args = {url};
    std::string error;
    startHiddenProcess(spec, error);
}

}  // namespace

Platform& systemPlatform() {
    static PosixPlatform platform;
    return platform;
}

}  // namespace orlo
