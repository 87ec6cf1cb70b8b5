#pragma once
// The log-on safety net: while the system proxy is the program's, the current user's
// RunOnce key holds "OrloVPN" = "<path of OrloVPN.exe>" --restore-proxy. Windows
// deletes a RunOnce value and runs its command once, at the next log-on. A program
// that was ended from outside (Task Manager, a power cut) cannot put the user's proxy
// back, and after a restart nothing serves 127.0.0.1:17890 any more: the next log-on
// then hands the proxy back (platform/windows/restore_proxy_windows.h) even when the
// user does not start Orlo VPN. The value is removed whenever the proxy is handed back.

#include <windows.h>

#include <string>

#include "platform/windows/win_sys_windows.h"

namespace orlo::win {

inline constexpr wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Where the value lives; tests use a scratch key.
struct RunOnceTarget {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring subkey = kRunOnceKey;
};

// The value's command for the executable at `exePath`: the path in double quotes,
// then " --restore-proxy".
std::wstring restoreProxyCommand(const std::wstring& exePath);

// Writes the value (REG_SZ), creating the key when it is missing.
void setRestoreAtLogon(const std::string& exePath, const RunOnceTarget& target = {});
// Deletes the value; a missing value or key is left as it is.
void clearRestoreAtLogon(const RunOnceTarget& target = {});
// Whether the value is there (the proxy was not handed back since it was written).
bool restoreAtLogonSet(const RunOnceTarget& target = {});

}  // namespace orlo::win
