// A program that stands for a connected Orlo VPN and then crashes, for the crash
// guard's tests (tests/unit/crash_guard_windows_test.cpp).
//
//   orlo_crash_probe CRASH SETUP KEY DUMPS CHILD
//
// KEY is a scratch key under HKCU that holds "Internet Settings" and "RunOnce"; DUMPS
// the minidumps' folder; CHILD a program the probe starts as the program starts its
// core (the stand-in program: the probe waits for its "<CHILD>.args" record). The
// probe installs the crash guard for those places, with the log in the folder "log"
// beside DUMPS, publishes a tray icon, does what SETUP says, prints "ready" and
// crashes as CRASH says:
//
//   SETUP  connected      a company proxy remembered, the nets armed (RunOnce value,
//                         guard), the proxy switched on, as a connect does
//          changed        the same, then the user points the proxy elsewhere
//          bypass-edited  the same, then the user edits the bypass list (unticks
//                         "local addresses")
//          nothing-remembered
//                         the nets armed with nothing remembered (a user without a
//                         proxy whose setting could not be saved), the proxy switched on
//          bypass-edited-nothing-remembered
//                         the same, then the user edits the bypass list
//          not-connected  the user's own proxy and no switch-on at all (as in TUN mode)
//          writing        connected, and another thread is half-way through a switch-on
//                         (its server written, the rest not yet) when the crash comes;
//                         it finishes 500 ms after the crash began, and the process
//                         stays until it has (WinINet's recorder waits for it): a guard
//                         that wrote before the write finished would see its hand-back
//                         written over
//          replaced       connected, then foreign handlers put in the guard's place (an
//                         unhandled-exception filter, a terminate handler and a SIGABRT
//                         handler that end the process with status 77, as a module
//                         loaded later might), then a second switch-on arms the guard
//
//   CRASH  access-violation  a write to address 0 on a thread of its own
//          uncaught          an exception that leaves a thread entry (std::terminate)
//          terminate         std::terminate()
//          abort             abort()
//          invalid-parameter the C runtime's check of strcpy_s's buffer
//          pure-virtual      the C++ runtime's pure-virtual call (__cxa_pure_virtual)
//          crt-purecall      the C runtime's own _purecall
//          stack-overflow    unbounded recursion
//          small-stack       the installed filter called with a stack overflow's code on
//                            a thread that has only 1 KB of stack left (Wine cannot
//                            show the filter on the last pages of an overflowed stack;
//                            Windows runs it on what it keeps back of that stack)
//          small-stack-alone the same, after every other thread has been ended (the
//                            guard's own with them)
//          during-exit       every other thread ended, as ExitProcess ends them before
//                            the DLLs' detach code runs, then a write to address 0
//
// The two C runtime crashes print "crt path: runtime" before the runtime's own check
// runs and "crt path: substituted" where the probe calls the guard's handler itself
// because the runtime did not (Wine's msvcrt has no setters for them).
//
// What the guard calls is recorded, one line each, in the file "record.txt" beside
// DUMPS: "icon <message> <id> server=<ProxyServer now>" when it deletes the tray icon,
// "wininet <option> core=<running|ended> net=<present|absent> dumps=<n>" when it tells
// WinINet.
//
// Status 2 for bad use; otherwise whatever the guard ends it with.

#include <windows.h>
#include <tlhelp32.h>

#include <cxxabi.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/run_once_windows.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "util/log.h"

namespace {

using namespace orlo;

// What the small-stack crashes leave of the thread's stack. For the filter's path, 1 KB:
// about what Windows' guard region still holds once the exception's dispatch has put
// its record and context on it (a thread that has not asked for more). For the work
// done on that stack (the guard's thread gone), 16 KB: room for the hand-back, not for
// the minidump.
constexpr std::size_t kStackLeft = 1024;
constexpr std::size_t kStackLeftAlone = 16 * 1024;
constexpr DWORD kForeignStatus = 77;

ProxySetting companyProxy() {
    return ProxySetting{regDword(1), regText("proxy.corp.example:8080"), regText("*.corp.example;<local>")};
}

volatile int sink = 0;

// What the recorders need, set before the crash.
std::wstring g_record;
std::wstring g_key;
std::wstring g_child;
std::wstring g_dumps;

void record(const std::string& line) {
    const HANDLE file = CreateFileW(g_record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

bool childRunning() {
    bool running = false;
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok && !running; ok = Process32NextW(snap, &entry)) {
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        running = QueryFullProcessImageNameW(process, 0, image, &size) && _wcsicmp(image, g_child.c_str()) == 0 &&
                  WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
    }
    CloseHandle(snap);
    return running;
}

std::string valueText(const std::wstring& subkey, const wchar_t* name) {
    wchar_t text[512] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return "(absent)";
    return win::narrow(text);
}

int dumpsWritten() {
    int n = 0;
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((g_dumps + L"\\*.dmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do {
        ++n;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return n;
}

BOOL WINAPI recordNotifyIcon(DWORD message, NOTIFYICONDATAW* data) {
    record("icon " + std::to_string(message) + " " + std::to_string(data->uID) +
           " server=" + valueText(g_key + L"\\Internet Settings", L"ProxyServer"));
    return TRUE;
}

// The "writing" setup's switch-on: set once the crash has begun, and once the switch-on
// has written its last value.
HANDLE g_crashBegun = nullptr;
HANDLE g_writeDone = nullptr;

BOOL WINAPI recordSetOption(void*, DWORD option, void*, DWORD) {
    // The hand-back is written by now. The switch-on under way must have finished
    // before it (the guard waits for it); if it has not, the process is kept until it
    // does, so that a hand-back written too early shows, written over.
    if (g_writeDone) WaitForSingleObject(g_writeDone, 10000);
    const bool net = valueText(g_key + L"\\RunOnce", win::kRunValueName) != "(absent)";
    record("wininet " + std::to_string(option) + " core=" + (childRunning() ? "running" : "ended") +
           " net=" + (net ? "present" : "absent") + " dumps=" + std::to_string(dumpsWritten()));
    return TRUE;
}

// Ends every thread of this process but the calling one, as ExitProcess does first.
void endOtherThreads() {
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId()) continue;
        if (const HANDLE thread = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ThreadID)) {
            TerminateThread(thread, 0);
            WaitForSingleObject(thread, 5000);
            CloseHandle(thread);
        }
    }
    CloseHandle(snap);
}

// --- The stack overflow's seam ---------------------------------------------------------

// What the small-stack crash hands the filter: made before the descent, far from the
// stack's end.
LPTOP_LEVEL_EXCEPTION_FILTER g_filter = nullptr;
EXCEPTION_RECORD g_overflowRecord{};
CONTEXT g_overflowContext{};
EXCEPTION_POINTERS g_overflowPointers{&g_overflowRecord, &g_overflowContext};
ULONG_PTR g_stackFloor = 0;
bool g_alone = false;

// The lowest address of this thread's stack that can be used: above the pages the
// system keeps inaccessible or as guard pages at the end of the reservation.
ULONG_PTR usableFloor() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    ULONG_PTR at = low;
    MEMORY_BASIC_INFORMATION info{};
    while (at < high && VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info)) {
        const bool usable = info.State == MEM_COMMIT && !(info.Protect & (PAGE_GUARD | PAGE_NOACCESS));
        if (usable) return at;
        at = reinterpret_cast<ULONG_PTR>(info.BaseAddress) + info.RegionSize;
    }
    return high;
}

__attribute__((noinline)) void callFilter() {
    if (g_alone) endOtherThreads();
    g_filter(&g_overflowPointers);
}

// Goes deeper in small steps until only kStackLeft is left above the floor, then calls
// the filter there.
__attribute__((noinline)) void descend() {
    volatile char frame[256];
    frame[0] = static_cast<char>(sink);
    const auto here = reinterpret_cast<ULONG_PTR>(&frame[0]);
    if (here - g_stackFloor <= (g_alone ? kStackLeftAlone : kStackLeft) + sizeof frame) {
        callFilter();
        return;
    }
    descend();
    frame[1] = frame[0];
}

DWORD WINAPI smallStackThread(void*) {
    g_stackFloor = usableFloor();
    descend();
    return 0;
}

[[noreturn]] void crashOnASmallStack(bool alone) {
    g_filter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(g_filter);
    RtlCaptureContext(&g_overflowContext);
    g_overflowRecord.ExceptionCode = EXCEPTION_STACK_OVERFLOW;
    g_overflowRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    g_overflowRecord.ExceptionAddress = reinterpret_cast<void*>(g_overflowContext.Rip);
    g_alone = alone;
    // A small reserve, so the descent is short.
    const HANDLE thread = CreateThread(nullptr, 256 * 1024, smallStackThread, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread) WaitForSingleObject(thread, INFINITE);
    // The thread is gone: the filter returned, or the thread died of a second overflow
    // (Wine ends a thread that has no room left for an exception). The guard's thread
    // may still be at work; it ends the process when done.
    Sleep(30000);
    std::fprintf(stderr, "orlo_crash_probe: the guard did not end the process\n");
    std::exit(5);
}

// --- Foreign handlers ------------------------------------------------------------------

LONG WINAPI foreignFilter(EXCEPTION_POINTERS*) {
    TerminateProcess(GetCurrentProcess(), kForeignStatus);
    return EXCEPTION_EXECUTE_HANDLER;
}
void foreignTerminate() { TerminateProcess(GetCurrentProcess(), kForeignStatus); }
void foreignAbort(int) { TerminateProcess(GetCurrentProcess(), kForeignStatus); }

// --- The crashes ---------------------------------------------------------------------------

// Deeper until the stack runs out (`sink` is 0; the compiler cannot know).
int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == -1 - sink) return 0;
    return recurse(depth + 1) + frame[0];
}

// Waits (at most 20 s) for the child's record of its start, which the stand-in
// program writes once its window shows.
void childUp() {
    const std::wstring record = g_child + L".args";
    for (int i = 0; i < 2000 && GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
}

[[noreturn]] void waitForever() {
    for (;;) Sleep(INFINITE);
}

void sayPath(const char* path) {
    std::printf("crt path: %s\n", path);
    std::fflush(stdout);
}

int crash(const std::string& how) {
    if (how == "access-violation") {
        std::thread([] { *reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(sink)) = 1; }).detach();
        waitForever();
    }
    if (how == "uncaught") {
        std::thread([] { throw std::runtime_error("nobody catches this"); }).detach();
        waitForever();
    }
    if (how == "terminate") std::terminate();
    if (how == "abort") std::abort();
    // Windows' msvcrt.dll calls the handlers the guard set with its own setters. Wine's
    // msvcrt.dll has no such setters, so under Wine its checks pass with a log line and
    // its _purecall ends the process at once: there the probe calls the handler the
    // guard registered with the runtime, the way msvcrt.dll would, and says so.
    const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    const bool crtTakesHandlers = crt && GetProcAddress(crt, "_set_purecall_handler");
    if (how == "invalid-parameter") {
        char small[2];
        sayPath("runtime");
        strcpy_s(small, sizeof small, "too long for it");
        sayPath("substituted");
        if (const _invalid_parameter_handler handler = _get_invalid_parameter_handler())
            handler(L"strcpy_s", L"crash", L"crash_probe_windows.cpp", __LINE__, 0);
        return 4;
    }
    if (how == "pure-virtual") {
        // Where the C++ runtime points a pure function in the table of virtual
        // functions: what a call of one (from a constructor, say) ends up in.
        abi::__cxa_pure_virtual();
    }
    if (how == "crt-purecall") {
        if (crtTakesHandlers) {
            sayPath("runtime");
            using PureCall = int(__cdecl*)();
            reinterpret_cast<PureCall>(reinterpret_cast<void*>(GetProcAddress(crt, "_purecall")))();
        } else {
            sayPath("substituted");
            const _purecall_handler handler = _set_purecall_handler(nullptr);
            _set_purecall_handler(handler);
            if (handler) handler();
        }
        return 4;
    }
    if (how == "stack-overflow") return recurse(sink);
    if (how == "small-stack") crashOnASmallStack(false);
    if (how == "small-stack-alone") crashOnASmallStack(true);
    if (how == "during-exit") {
        endOtherThreads();
        *reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(sink)) = 1;
        return 4;
    }
    return 2;
}

// Sees the crash first, before any filter: the switch-on's pause is counted from it.
LONG WINAPI noteCrashBegun(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) SetEvent(g_crashBegun);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The user's switch-on, paused after its first write: the server is the program's,
// the rest not yet written, when the crash comes. It goes on 500 ms after the crash
// began (well within the time the guard waits for a write; long after a guard that
// does not wait has written its hand-back).
void switchOnHalfWay(win::ProxySettingsTarget proxy, HANDLE halfWay) {
    g_crashBegun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_writeDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AddVectoredExceptionHandler(1, noteCrashBegun);
    proxy.afterWrite = [halfWay](win::ProxyValue written) {
        if (written != win::ProxyValue::server) return;
        SetEvent(halfWay);
        WaitForSingleObject(g_crashBegun, 10000);
        Sleep(500);
    };
    std::thread([proxy] {
        {
            const win::CrashGuardWrite write;
            if (write) win::applySystemProxy(proxy, true, 17890);
        }
        SetEvent(g_writeDone);
    }).detach();
    WaitForSingleObject(halfWay, INFINITE);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: orlo_crash_probe CRASH SETUP KEY DUMPS CHILD\n");
        return 2;
    }
    const std::string how = win::narrow(argv[1]);
    const std::string setup = win::narrow(argv[2]);
    g_key = argv[3];
    g_dumps = argv[4];
    g_child = argv[5];
    const std::wstring folder = g_dumps.substr(0, g_dumps.find_last_of(L'\\'));
    g_record = folder + L"\\record.txt";
    log::open(win::narrow(folder + L"\\log"));

    win::CrashGuardSetup guard;
    guard.internetSettingsKey = g_key + L"\\Internet Settings";
    guard.runOnceKey = g_key + L"\\RunOnce";
    guard.dumpFolder = g_dumps;
    guard.notifyIcon = recordNotifyIcon;
    guard.setInternetOption = recordSetOption;
    win::installCrashGuard(guard);
    win::crashGuardTrayIcon(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x4711)), 1);

    win::ProxySettingsTarget proxy;
    proxy.subkey = guard.internetSettingsKey;
    proxy.notify = [](DWORD) {};
    win::restoreProxySetting(proxy, companyProxy());
    const bool remembered = setup.find("nothing-remembered") == std::string::npos;
    if (setup == "not-connected") {
        // The user's own proxy, never switched.
    } else if (setup == "connected" || setup == "changed" || setup == "bypass-edited" || setup == "writing" ||
               setup == "replaced" || setup == "nothing-remembered" || setup == "bypass-edited-nothing-remembered") {
        if (!remembered) win::restoreProxySetting(proxy, ProxySetting{});
        win::setRestoreAtLogon("C:\\probe\\OrloVPN.exe", win::RunOnceTarget{HKEY_CURRENT_USER, guard.runOnceKey});
        win::crashGuardArm(remembered ? std::optional<ProxySetting>(companyProxy()) : std::nullopt, 17890);
        win::applySystemProxy(proxy, true, 17890);
        if (setup == "changed")
            win::restoreProxySetting(proxy, ProxySetting{regDword(1), regText("home.example:3128"), regText("<local>")});
        if (setup.rfind("bypass-edited", 0) == 0)
            win::restoreProxySetting(proxy, ProxySetting{regDword(1), regText("127.0.0.1:17890"), regText("*.mine")});
        if (setup == "replaced") {
            SetUnhandledExceptionFilter(foreignFilter);
            std::set_terminate(foreignTerminate);
            signal(SIGABRT, foreignAbort);
            win::crashGuardArm(companyProxy(), 17890);  // the next switch-on
        }
    } else {
        return 2;
    }

    ProcessSpec child;
    child.path = win::narrow(g_child);
    child.endWithProgram = true;
    std::string error;
    const auto core = startHiddenProcess(child, error);
    if (!core) {
        std::fprintf(stderr, "orlo_crash_probe: cannot start %s: %s\n", child.path.c_str(), error.c_str());
        return 3;
    }
    // The crash comes once the child is up, as a core runs long before a crash. A
    // program ended while it starts up can, under Wine, leave a process it was starting
    // suspended for good: the child's first window starts the desktop (explorer.exe)
    // when none runs, and resumes it only after creating it. That process holds the
    // test run's output stream open, which every Wine process inherits.
    childUp();
    if (setup == "writing") {
        // The company proxy back, as after a disconnect, then a new switch-on.
        win::restoreProxySetting(proxy, companyProxy());
        const HANDLE halfWay = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        switchOnHalfWay(proxy, halfWay);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return crash(how);
}
