#pragma once
// Windows integration: system proxy, launch at login, elevation, single instance,
// bringing a window forward, opening a URL. Best effort: every function answers with
// a plain value or nothing, never reports an error text, and is safe from any thread
// (showNativeWindow on the window's own thread). Every system DLL is bound on first
// use from the system folder (platform/windows/system_library_windows.h).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <windows.h>

#include "platform/proxy_setting.h"
#include "platform/windows/handle_windows.h"

namespace orlo::win {

// --- Names the program fixes ----------------------------------------------------------
inline constexpr wchar_t kInternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValueName[] = L"OrloVPN";
inline constexpr wchar_t kSingleInstanceMutexName[] = L"Local\\OrloVPN_SingleInstance";
inline constexpr wchar_t kMainWindowTitle[] = L"Orlo VPN";

// WinINet options sent after every change of the proxy values, in this order.
inline constexpr DWORD kInternetOptionSettingsChanged = 39;
inline constexpr DWORD kInternetOptionRefresh = 37;

// --- System proxy -----------------------------------------------------------------------
// The primitives of the Platform (platform/platform.h); manager/system_proxy.h decides
// when each is used and what is put back.
//
// The values are written one at a time, and a program can be ended between any two
// writes. The orders below make sure that no moment has ProxyEnable 1 with a server
// that is not the one meant (the user's old, switched-off server switched on, say),
// and that a setting cut short always still carries the program's server -- so it is
// never taken for the user's own and remembered in place of the user's real one.
enum class ProxyValue { enable, server, bypass };
// "ProxyEnable", "ProxyServer", "ProxyOverride".
const wchar_t* proxyValueName(ProxyValue value);
// Switching on: the server and the list first, ProxyEnable 1 last.
inline constexpr ProxyValue kSwitchOnOrder[] = {ProxyValue::server, ProxyValue::bypass, ProxyValue::enable};
// Putting a setting back: its ProxyEnable first (the program's server is switched off,
// or stays on until the user's own is in place), the server last.
inline constexpr ProxyValue kRestoreOrder[] = {ProxyValue::enable, ProxyValue::bypass, ProxyValue::server};

// enable: ProxyServer="127.0.0.1:<port>", ProxyOverride=bypass list, ProxyEnable=1;
// otherwise ProxyEnable=0 only. Then WinINet is told, both ways.
void applySystemProxy(bool enable, int port);
// The three values as stored; a missing key is a setting with every value absent;
// nothing when the key or a value cannot be read.
std::optional<ProxySetting> readProxySetting();
// Writes the three values back with their own types and bytes, deleting the absent
// ones (in kRestoreOrder), then tells WinINet.
void restoreProxySetting(const ProxySetting& setting);

// Where the proxy functions write and whom they tell. The defaults are the user's
// Internet Settings key and WinINet; tests point them at a scratch key and a recorder.
struct ProxySettingsTarget {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring subkey = kInternetSettingsKey;
    // Receives each WinINet option in turn; empty: InternetSetOptionW(null, option, null, 0).
    std::function<void(DWORD option)> notify;
    // Called after each single value has been written or deleted (tests look at the
    // key between two writes); empty: nothing.
    std::function<void(ProxyValue written)> afterWrite;
};
void applySystemProxy(const ProxySettingsTarget& target, bool enable, int port);
std::optional<ProxySetting> readProxySetting(const ProxySettingsTarget& target);
void restoreProxySetting(const ProxySettingsTarget& target, const ProxySetting& setting);

// --- Launch at login --------------------------------------------------------------------
// The Run value "OrloVPN" exists as a string and is not blank.
bool getLaunchAtLogin();
// On: writes "OrloVPN" = "\"<exePath>\"" (REG_SZ). Off: deletes the value.
void setLaunchAtLogin(bool enabled, const std::string& exePath);

// --- Elevation ------------------------------------------------------------------------
bool isElevated();
// ShellExecuteW "runas" of exePath with `arguments` (no parameter string at all when
// empty), in exePath's folder. True when Windows accepted the start.
bool relaunchAsAdmin(const std::string& exePath, const std::string& arguments);

// --- Single instance --------------------------------------------------------------------
struct SingleInstance {
    UniqueHandle handle;  // the lock; keep it open while the program runs (may be empty)
    bool ok = false;      // true: this process is the instance
};
// Takes the lock "Local\OrloVPN_SingleInstance". When another process holds it, the
// window titled "Orlo VPN" is restored and brought to the front, and ok is false.
SingleInstance createSingleInstanceMutex();
// The same, but while the lock is held by someone else it keeps trying for up to
// `waitForRelease` before giving up as above. The elevated copy that an exiting
// instance starts with "--auto-connect" uses this to get past the lock that instance
// still holds while it disconnects and shuts down.
SingleInstance createSingleInstanceMutex(std::chrono::milliseconds waitForRelease);
// The general form behind both, with the names as parameters (tests use their own).
SingleInstance acquireInstanceLock(const wchar_t* mutexName, const wchar_t* windowTitle,
                                   std::chrono::milliseconds waitForRelease,
                                   std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));

// Restores (if minimised), shows (if hidden) and raises `window`; null does nothing.
void showNativeWindow(HWND window);

// --- Desktop ------------------------------------------------------------------------------
// Opens a URL in the default browser: <system folder>\rundll32.exe
// url.dll,FileProtocolHandler URL, without a console and without waiting.
void openInDefaultBrowser(const std::string& url);

}  // namespace orlo::win
