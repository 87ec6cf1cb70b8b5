#pragma once
// The "--restore-proxy" run that the log-on safety net starts
// (platform/windows/run_once_windows.h), and the order it keeps with the program.
//
// It shows nothing (no window, tray, page or core) and ends within seconds. When a
// copy of Orlo VPN already runs in this log-on it does nothing: that copy owns the
// proxy. Otherwise it does what every start of the program does first -- hands the
// user's proxy back if the values are still the program's own, ends a core left
// running -- and ends with status 0. The installer and the uninstaller run it too.
//
// It must never undo a proxy that a running copy has switched on, also when both
// start at the same log-on (a start-at-login copy and the net). Both take the named
// mutex below for their clean-up: the program after it holds its single-instance lock
// and until its own clean-up is done, this run for its test and its clean-up. So
// either this run cleans up first and the program connects after, or it finds the
// program's lock and leaves everything alone.

#include <windows.h>

#include <chrono>
#include <functional>

#include "platform/windows/handle_windows.h"
#include "platform/windows/win_sys_windows.h"

namespace orlo::win {

inline constexpr wchar_t kProxyCleanupMutexName[] = L"Local\\OrloVPN_ProxyCleanup";

// The exit status of a "--restore-proxy" run that left everything alone because a copy
// of the program runs (or holds the clean-up turn): the proxy and the log-on value are
// that copy's, and the installer and the uninstaller keep the value then. 0 when it
// cleaned up.
inline constexpr UINT kRestoreProxyDeclinedStatus = 2;

// Holds the clean-up mutex while it lives: waits for it up to `limit` (a clean-up
// takes a second or two). Without it -- the wait ran out, or the holder runs
// elevated and this process may not open it -- held() is false.
class CleanupTurn {
public:
    explicit CleanupTurn(const wchar_t* mutexName = kProxyCleanupMutexName,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
    ~CleanupTurn();
    CleanupTurn(const CleanupTurn&) = delete;
    CleanupTurn& operator=(const CleanupTurn&) = delete;
    bool held() const { return held_; }

private:
    UniqueHandle mutex_;
    bool held_ = false;
};

// Whether a copy of the program runs in this log-on: its single-instance lock exists
// (looked at without creating it, which would keep a starting copy out).
bool programRunning(const wchar_t* instanceMutexName = kSingleInstanceMutexName);

// The "--restore-proxy" run: `cleanUp` (the start-up clean-up), in the clean-up turn,
// unless a copy of the program runs or the turn cannot be had (then whoever holds it
// cleans up). True when `cleanUp` ran.
bool restoreProxyUnlessRunning(const std::function<void()>& cleanUp,
                               const wchar_t* cleanupMutexName = kProxyCleanupMutexName,
                               const wchar_t* instanceMutexName = kSingleInstanceMutexName);

}  // namespace orlo::win
