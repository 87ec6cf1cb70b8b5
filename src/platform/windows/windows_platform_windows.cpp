// The Platform of the Windows program: forwards to the Windows integration
// functions and to the hidden-process helpers.

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/account_elevation_windows.h"
#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/diagnostics_windows.h"
#include "platform/windows/program_watcher_windows.h"
#include "platform/windows/proxy_watch_windows.h"
#include "platform/windows/run_once_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/log.h"

namespace orlo {
namespace {

// BCryptGenRandom bound from the system folder's bcrypt.dll on first use, so no
// copy of the library beside the program or in the current folder is ever loaded.
bool systemRandom(unsigned char* out, std::size_t n) {
    using GenRandom = LONG(WINAPI*)(void*, unsigned char*, ULONG, ULONG);
    static const GenRandom gen = [] {
        HMODULE lib = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return lib ? reinterpret_cast<GenRandom>(reinterpret_cast<void*>(GetProcAddress(lib, "BCryptGenRandom")))
                   : nullptr;
    }();
    constexpr ULONG kUseSystemPreferredRng = 0x00000002;
    return gen && gen(nullptr, out, static_cast<ULONG>(n), kUseSystemPreferredRng) >= 0;
}

class WindowsPlatform final : public Platform {
public:
    std::string executablePath() override {
        std::vector<wchar_t> buf(MAX_PATH);
        for (;;) {
            const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
            if (n == 0) return {};
            if (n < buf.size()) return win::narrow(std::wstring(buf.data(), n));
            if (buf.size() >= 32768) return {};
            buf.resize(buf.size() * 2);
        }
    }
    std::string appDataFolder() override {
        const DWORD n = GetEnvironmentVariableW(L"AppData", nullptr, 0);
        if (n == 0) return {};
        std::wstring value(n, L'\0');
        const DWORD got = GetEnvironmentVariableW(L"AppData", value.data(), n);
        value.resize(got);
        return win::narrow(value);
    }
    bool randomBytes(unsigned char* out, std::size_t n) override { return systemRandom(out, n); }
    std::optional<ProxySetting> readSystemProxy() override { return win::readProxySetting(); }
    // Every write of the proxy setting and of the log-on net tells the crash guard,
    // which lets it finish before it hands the proxy back, and refuses it once the
    // program is crashing.
    void applySystemProxy(bool enable, int port) override {
        if (const win::CrashGuardWrite write; write) win::applySystemProxy(enable, port);
    }
    std::unique_ptr<SystemProxyWatch> watchSystemProxy(std::function<void()> changed) override {
        return std::make_unique<win::RegistryProxyWatch>(HKEY_CURRENT_USER, win::kInternetSettingsKey,
                                                         std::move(changed));
    }
    void restoreSystemProxy(const ProxySetting& setting) override {
        if (const win::CrashGuardWrite write; write) win::restoreProxySetting(setting);
    }
    void armProxySafetyNets(const std::optional<ProxySetting>& remembered, int port) override {
        {
            const win::CrashGuardWrite write;
            if (!write) return;
            win::setRestoreAtLogon(executablePath());
            win::crashGuardArm(remembered, port);
        }
        startWatcherOnce();
    }
    void disarmProxySafetyNets() override {
        const win::CrashGuardWrite write;
        if (!write) return;
        win::crashGuardDisarm();
        win::clearRestoreAtLogon();
    }
    bool getLaunchAtLogin() override { return win::getLaunchAtLogin(); }
    void setLaunchAtLogin(bool enabled, const std::string& exePath) override {
        win::setLaunchAtLogin(enabled, exePath);
    }
    bool isElevated() override { return win::isElevated(); }
    bool canElevate() override { return win::canElevate(); }
    bool relaunchAsAdmin(const std::string& exePath, const std::string& args) override {
        return win::relaunchAsAdmin(exePath, args);
    }
    std::unique_ptr<ChildProcess> startHidden(const ProcessSpec& spec, std::string& error) override {
        return startHiddenProcess(spec, error);
    }
    void killOrphanCore() override {
        if (const int ended = killProcessesByImageName("brevane-core.exe"); ended > 0)
            log::info("leftover cores ended: ", ended);
    }
    void openUrl(const std::string& url) override { win::openInDefaultBrowser(url); }
    std::vector<std::pair<std::string, std::string>> systemFacts() override { return win::windowsSystemFacts(); }
    std::string exportFolder() override { return win::exportFolder(); }
    bool openFolder(const std::string& folder) override { return win::openInExplorer(folder); }
    void showFile(const std::string& file) override { win::selectInExplorer(file); }

private:
    // The watcher (platform/windows/program_watcher_windows.h), at the first switch-on
    // of the run; once started, it watches until the program ends.
    void startWatcherOnce() {
        if (watcherStarted_.exchange(true)) return;
        if (const DWORD error = win::startWatcher(win::widen(executablePath())); error != 0) {
            watcherStarted_ = false;  // tried again at the next switch-on
            log::warn("watcher: cannot start: error ", error);
        } else {
            log::info("watcher started");
        }
    }
    std::atomic<bool> watcherStarted_{false};
};

}  // namespace

Platform& systemPlatform() {
    static WindowsPlatform platform;
    return platform;
}

}  // namespace orlo
