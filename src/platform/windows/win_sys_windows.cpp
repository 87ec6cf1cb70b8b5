// System proxy, launch at login, elevation, single instance and window raising.
// The registry is the only state: nothing here is kept in memory between calls.

#include "platform/windows/win_sys_windows.h"

#include <shellapi.h>

#include <thread>

#include "platform/windows/com_windows.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/registry_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "util/paths.h"

namespace orlo::win {
namespace {

constexpr wchar_t kUser32[] = L"user32.dll";
constexpr wchar_t kShell32[] = L"shell32.dll";
constexpr wchar_t kWininet[] = L"wininet.dll";
constexpr wchar_t kAdvapi[] = L"advapi32.dll";

constexpr REGSAM kQueryAndSet = KEY_QUERY_VALUE | KEY_SET_VALUE;  // 0x0003

constexpr wchar_t kProxyEnable[] = L"ProxyEnable";
constexpr wchar_t kProxyServer[] = L"ProxyServer";
constexpr wchar_t kProxyOverride[] = L"ProxyOverride";

// Every character with the Unicode White_Space property (all in the BMP).
constexpr wchar_t kWhiteSpace[] =
    L"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
    L"\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";

// Tells WinINet (and with it every program that follows the system setting) that the
// values changed, then to reload them. Results are ignored: nobody can act on them.
void notifySettingsChanged(const ProxySettingsTarget& target) {
    for (const DWORD option : {kInternetOptionSettingsChanged, kInternetOptionRefresh}) {
        if (target.notify) {
            target.notify(option);
            continue;
        }
        using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
        static const auto setOption = systemFunction<SetOption>(kWininet, "InternetSetOptionW");
        if (setOption) setOption(nullptr, option, nullptr, 0);
    }
}

// Restores a minimised window and brings it to the front.
void restoreAndRaise(HWND window) {
    if (const auto show = ORLO_SYSTEM_FN(kUser32, ShowWindow)) show(window, SW_RESTORE);
    if (const auto raise = ORLO_SYSTEM_FN(kUser32, SetForegroundWindow)) raise(window);
}

void bringExistingInstanceForward(const wchar_t* windowTitle) {
    const auto find = ORLO_SYSTEM_FN(kUser32, FindWindowW);
    if (!find) return;
    if (HWND window = find(nullptr, windowTitle)) restoreAndRaise(window);
}

}  // namespace

// --- System proxy -----------------------------------------------------------------------

const wchar_t* proxyValueName(ProxyValue value) {
    switch (value) {
    case ProxyValue::enable:
        return kProxyEnable;
    case ProxyValue::server:
        return kProxyServer;
    case ProxyValue::bypass:
        return kProxyOverride;
    }
    return kProxyEnable;
}

void applySystemProxy(const ProxySettingsTarget& target, bool enable, int port) {
    const RegKey key = RegKey::create(target.root, target.subkey, kQueryAndSet);
    if (!key) return;
    const auto written = [&](ProxyValue value) {
        if (target.afterWrite) target.afterWrite(value);
    };
    // A failed write does not stop the next one, nor the notifications.
    if (enable) {
        for (const ProxyValue value : kSwitchOnOrder) {
            if (value == ProxyValue::enable) key.writeDword(kProxyEnable, 1);
            else if (value == ProxyValue::server) key.writeString(kProxyServer, widen(ownProxyServer(port)));
            else key.writeString(kProxyOverride, widen(kProxyBypassList));
            written(value);
        }
    } else {
        key.writeDword(kProxyEnable, 0);
        written(ProxyValue::enable);
    }
    notifySettingsChanged(target);
}

std::optional<ProxySetting> readProxySetting(const ProxySettingsTarget& target) {
    LSTATUS status = ERROR_SUCCESS;
    const RegKey key = RegKey::open(target.root, target.subkey, KEY_QUERY_VALUE, &status);
    if (!key) {
        // A user without the key has no proxy setting: every value is absent.
        if (status == ERROR_FILE_NOT_FOUND) return ProxySetting{};
        return std::nullopt;
    }
    ProxySetting setting;
    for (auto [name, value] : {std::pair{kProxyEnable, &setting.enable}, std::pair{kProxyServer, &setting.server},
                               std::pair{kProxyOverride, &setting.bypass}}) {
        const RegKey::RawRead read = key.readRaw(name);
        if (read.outcome == RegKey::RawRead::Outcome::failed) return std::nullopt;
        if (read.outcome == RegKey::RawRead::Outcome::value)
            *value = StoredValue{static_cast<std::uint32_t>(read.raw.type), read.raw.bytes};
    }
    return setting;
}

void restoreProxySetting(const ProxySettingsTarget& target, const ProxySetting& setting) {
    const RegKey key = RegKey::create(target.root, target.subkey, kQueryAndSet);
    if (!key) return;
    // Failed writes are ignored as when switching: the notifications still go out.
    for (const ProxyValue which : kRestoreOrder) {
        const std::optional<StoredValue>& value = which == ProxyValue::enable   ? setting.enable
                                                  : which == ProxyValue::server ? setting.server
                                                                                : setting.bypass;
        const wchar_t* name = proxyValueName(which);
        if (value) key.writeRaw(name, value->type, value->bytes);
        else key.deleteValue(name);  // absent before: absent again, not an empty text
        if (target.afterWrite) target.afterWrite(which);
    }
    notifySettingsChanged(target);
}

void applySystemProxy(bool enable, int port) {
    applySystemProxy(ProxySettingsTarget{}, enable, port);
}

std::optional<ProxySetting> readProxySetting() {
    return readProxySetting(ProxySettingsTarget{});
}

void restoreProxySetting(const ProxySetting& setting) {
    restoreProxySetting(ProxySettingsTarget{}, setting);
}

// --- Launch at login --------------------------------------------------------------------

bool getLaunchAtLogin() {
    const RegKey key = RegKey::open(HKEY_CURRENT_USER, kRunKey, KEY_QUERY_VALUE);
    if (!key) return false;
    const auto text = key.readString(kRunValueName);
    // Any non-blank entry counts, also one naming an older install's path.
    return text && text->find_first_not_of(kWhiteSpace) != std::wstring::npos;
}

void setLaunchAtLogin(bool enabled, const std::string& exePath) {
    const RegKey key = RegKey::create(HKEY_CURRENT_USER, kRunKey, KEY_SET_VALUE);
    if (!key) return;
    // The caller learns the outcome from the next getLaunchAtLogin.
    if (enabled) {
        key.writeString(kRunValueName, L"\"" + widen(exePath) + L"\"");
    } else {
        key.deleteValue(kRunValueName);
    }
}

// --- Elevation ------------------------------------------------------------------------

bool isElevated() {
    const auto query = ORLO_SYSTEM_FN(kAdvapi, GetTokenInformation);
    if (!query) return false;
    // The current process token's pseudo-handle: nothing to open or close.
    const HANDLE token = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
    DWORD elevated = 0;
    DWORD length = 0;
    if (!query(token, TokenElevation, &elevated, sizeof elevated, &length)) return false;
    return length == sizeof elevated && elevated != 0;
}

bool relaunchAsAdmin(const std::string& exePath, const std::string& arguments) {
    const auto execute = ORLO_SYSTEM_FN(kShell32, ShellExecuteW);
    if (!execute) return false;
    // The shell may hand the start to COM-based handlers; give them an apartment for
    // the call, on whichever thread asked.
    const ComApartment com;
    const std::wstring file = widen(exePath);
    const std::wstring params = widen(arguments);
    const std::wstring folder = widen(parentFolder(exePath));
    const HINSTANCE rc = execute(nullptr, L"runas", file.c_str(), params.empty() ? nullptr : params.c_str(),
                                 folder.c_str(), SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(rc) > 32;
}

// --- Single instance --------------------------------------------------------------------

SingleInstance acquireInstanceLock(const wchar_t* mutexName, const wchar_t* windowTitle,
                                   std::chrono::milliseconds waitForRelease,
                                   std::chrono::milliseconds pollInterval) {
    // Only the existence of the named object matters: it is never waited on. It
    // vanishes when the holder closes its handle or ends, which is what a waiting
    // caller polls for.
    const auto deadline = std::chrono::steady_clock::now() + waitForRelease;
    for (;;) {
        UniqueHandle handle(CreateMutexW(nullptr, FALSE, mutexName));
        const DWORD error = GetLastError();
        // ERROR_ACCESS_DENIED also means the name exists: the holder runs at a higher
        // integrity level (an elevated instance) and this process may not open it.
        const bool taken = error == ERROR_ALREADY_EXISTS || (!handle && error == ERROR_ACCESS_DENIED);
        if (!taken) return SingleInstance{std::move(handle), true};
        handle.reset();
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pollInterval);
    }
    bringExistingInstanceForward(windowTitle);
    return SingleInstance{};
}

SingleInstance createSingleInstanceMutex() {
    return acquireInstanceLock(kSingleInstanceMutexName, kMainWindowTitle, std::chrono::milliseconds(0));
}

SingleInstance createSingleInstanceMutex(std::chrono::milliseconds waitForRelease) {
    return acquireInstanceLock(kSingleInstanceMutexName, kMainWindowTitle, waitForRelease);
}

void showNativeWindow(HWND window) {
    if (!window) return;
    const auto show = ORLO_SYSTEM_FN(kUser32, ShowWindow);
    const auto raise = ORLO_SYSTEM_FN(kUser32, SetForegroundWindow);
    if (show) {
        show(window, SW_RESTORE);  // un-minimise
        show(window, SW_SHOW);     // un-hide
    }
    if (raise) raise(window);
}

// --- Desktop ------------------------------------------------------------------------------

void openInDefaultBrowser(const std::string& url) {
    // The system folder's rundll32, never one found through the search path.
    wchar_t system[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const std::wstring rundll = std::wstring(system, n) + L"\\rundll32.exe";
    std::wstring commandLine =
        quoteWindowsArgument(rundll) + L" url.dll,FileProtocolHandler " + quoteWindowsArgument(widen(url));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No console; the window state is left alone, since FileProtocolHandler hands it on
    // to the browser it starts.
    if (!CreateProcessW(rundll.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info))
        return;
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
}

}  // namespace orlo::win
