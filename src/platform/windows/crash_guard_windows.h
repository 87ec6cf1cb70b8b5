#pragma once
// The crash guard: whatever kills the program from inside -- an access violation or
// any other unhandled exception on any thread, std::terminate, abort, the C runtime's
// invalid-parameter and pure-virtual-call handlers -- the user's network is handed
// back before the process ends. The guard
//   1. deletes the tray's icon, so none is left behind in the notification area,
//   2. writes the user's proxy setting back exactly as a disconnect would (the user's
//      own values when the setting is still the program's; nothing when it is not, or
//      when the program never switched it on, as in TUN mode),
//   3. ends the processes registered with it (the core),
//   4. removes the log-on safety net (platform/windows/run_once_windows.h), once the
//      setting it finds afterwards is no longer the program's (a write that failed
//      leaves the net for the next log-on),
//   5. writes one line to the program's log (util/log.h, writeFromCrash),
//   6. tells WinINet that the setting changed,
//   7. writes a minidump <data folder>\crash\OrloVPN-<yyyymmdd-hhmmss>.dmp (a suffix
//      "-2" ... when that name is taken; never over another file), keeping the newest
//      five by their time of writing,
//   8. ends the process with a non-zero status: the exception's code, or the
//      status named below.
//
// It runs in a broken process: the crashing thread may hold any lock (the manager's,
// the heap's, the loader's) and may have almost no stack left (a stack overflow runs
// the filter on what the system keeps back of the overflowed stack). So the filter
// does no more than hand the crash to a thread started at installation that only
// waits, and wait for it; that thread takes no lock of the program's: what it needs is
// prepared at each switch-on (the values to put back, the open registry keys, the
// processes to end) where it reads them through atomics, and every system function it
// calls is bound beforehand (dbghelp.dll from System32 at installation, never through
// the import table). Steps 1-5 need no heap (values of the size the program writes,
// read and written through keys already open, into buffers of the guard's own); telling
// WinINet and the minidump (file names become NT paths) may. They come last, and the
// crashing thread waits for the work a bounded time, so a heap left locked costs them
// and nothing else: the registry already holds the user's setting by then.
//
// When that thread is gone -- ExitProcess ends every other thread before the DLLs'
// detach code runs, and a crash there finds none -- the crashing thread sees it end
// (it waits on the thread as well as on the work) and does the work itself, leaving
// out WinINet and the minidump when little of its stack is left. Every thread of the
// program keeps room on its stack for this (util/stack_guarantee.h).
//
// Modules loaded later (the web view's, shell extensions, input methods) can replace
// the filter and the handlers; each switch-on sets them again and logs one it found
// replaced.

#include <windows.h>
#include <shellapi.h>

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
    // What deletes the tray's icon: shell32's Shell_NotifyIconW when null (tests
    // record the call instead).
    BOOL(WINAPI* notifyIcon)(DWORD message, NOTIFYICONDATAW* data) = nullptr;
    // What tells WinINet: wininet.dll's InternetSetOptionW when null.
    BOOL(WINAPI* setInternetOption)(void* internet, DWORD option, void* buffer, DWORD length) = nullptr;
};

// Installs the handlers and starts the guard's thread. The first call wins; false
// when the thread could not be started (the handlers then do the work themselves).
bool installCrashGuard(const CrashGuardSetup& setup);

// Before each switch-on: what handing the proxy back puts back (nothing: a switch-off
// alone). Opens the keys the guard writes, binds what it calls.
void crashGuardArm(const std::optional<ProxySetting>& remembered, int port);
// After each hand-back: nothing of the proxy is the program's any more.
void crashGuardDisarm();

// The tray's icon (its window and id), published by the tray once the icon is added
// and withdrawn (null) when the tray deletes it. Any thread; no lock.
void crashGuardTrayIcon(HWND window, UINT id);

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

// The minidump's file name for a local time: "OrloVPN-yyyymmdd-hhmmss.dmp", and with
// `clash` > 1 (that name taken) "OrloVPN-yyyymmdd-hhmmss-<clash>.dmp".
std::wstring crashDumpName(const SYSTEMTIME& time, int clash = 1);

}  // namespace orlo::win
