#pragma once
// The crash guard: whatever kills the program from inside -- an access violation or
// any other unhandled exception on any thread, std::terminate, abort, the C runtime's
// invalid-parameter and pure-virtual-call handlers -- the user's network is handed
// back before the process ends. The guard
//   1. hands the system proxy back exactly as a disconnect would (the user's own
//      values when the setting is still the program's; nothing when it is not, or
//      when the program never switched it on, as in TUN mode),
//   2. ends the processes registered with it (the core),
//   3. removes the log-on safety net (platform/windows/run_once_windows.h),
//   4. writes a minidump <data folder>\crash\OrloVPN-<yyyymmdd-hhmmss>.dmp, keeping
//      the newest five,
//   5. ends the process with a non-zero status: the exception's code, or the
//      status named below.
//
// It runs in a broken process: the crashing thread may hold any lock (the manager's,
// the heap's, the loader's) and may have no stack left. So the work is done by a
// thread started at installation that only waits, and it takes no lock of the
// program's: what it needs is prepared at each switch-on (the values to put back, the
// open registry keys, the processes to end) where it reads them through atomics, and
// every system function it calls is bound beforehand (dbghelp.dll from System32 at
// installation, never through the import table). Reading and writing values of the
// size the program writes, through keys already open, needs no heap; telling WinINet
// and the minidump (file names become NT paths) may. They come last, and the crashing
// thread waits for the work a bounded time, so a heap left locked costs them and
// nothing else: the registry already holds the user's setting by then.

#include <windows.h>

#include <optional>
#include <string>

#include "platform/proxy_setting.h"
#include "platform/windows/run_once_windows.h"
#include "platform/windows/win_sys_windows.h"

namespace orlo::win {

// Exit statuses of the paths that have no exception code of their own.
inline constexpr DWORD kCrashStatusTerminate = 3;                 // std::terminate, as abort() ends
inline constexpr DWORD kCrashStatusAbort = 3;                     // abort()
inline constexpr DWORD kCrashStatusInvalidParameter = 0xC0000417;  // STATUS_INVALID_CRUNTIME_PARAMETER
inline constexpr DWORD kCrashStatusPureCall = 3;                   // as the C runtime's own _purecall ends

// Minidumps kept in the crash folder; older ones are deleted by the next crash.
inline constexpr int kCrashDumpsKept = 5;

// Where the guard writes; tests point it at scratch keys and folders.
struct CrashGuardSetup {
    HKEY root = HKEY_CURRENT_USER;
    std::wstring internetSettingsKey = kInternetSettingsKey;
    std::wstring runOnceKey = kRunOnceKey;
    // The minidumps' folder, created when the first one is written; empty: no dumps.
    std::wstring dumpFolder;
};

// Installs the handlers and starts the guard's thread. The first call wins; false
// when the thread could not be started (the handlers then do the work themselves).
bool installCrashGuard(const CrashGuardSetup& setup);

// Before each switch-on: what handing the proxy back puts back (nothing: a switch-off
// alone). Opens the keys the guard writes, binds what it calls.
void crashGuardArm(const std::optional<ProxySetting>& remembered, int port);
// After each hand-back: nothing of the proxy is the program's any more.
void crashGuardDisarm();

// Held around each write of the program's own to the proxy setting and the log-on
// net. It tells the guard that a write is under way (the guard lets it finish before
// it writes itself), and once the program is crashing it refuses the write: the
// guard's hand-back is the last word. Not nested.
class CrashGuardWrite {
public:
    CrashGuardWrite();
    ~CrashGuardWrite();
    CrashGuardWrite(const CrashGuardWrite&) = delete;
    CrashGuardWrite& operator=(const CrashGuardWrite&) = delete;
    explicit operator bool() const { return allowed_; }

private:
    bool allowed_ = false;
};

// A process the guard ends when the program crashes (the core), for as long as this
// object lives. Keeps a handle of its own; at most a few at once (more: not ended).
class CrashGuardEndsProcess {
public:
    explicit CrashGuardEndsProcess(HANDLE process);
    ~CrashGuardEndsProcess();
    CrashGuardEndsProcess(const CrashGuardEndsProcess&) = delete;
    CrashGuardEndsProcess& operator=(const CrashGuardEndsProcess&) = delete;

private:
    int slot_ = -1;
};

// The minidump's file name for a local time: "OrloVPN-yyyymmdd-hhmmss.dmp".
std::wstring crashDumpName(const SYSTEMTIME& time);

}  // namespace orlo::win
