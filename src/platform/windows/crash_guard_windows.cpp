#include "platform/windows/crash_guard_windows.h"

#include <dbghelp.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cwchar>
#include <exception>
#include <string_view>
#include <system_error>

#include "platform/windows/registry_windows.h"
#include "platform/windows/system_library_windows.h"
#include "util/detached_thread.h"
#include "util/log.h"

namespace orlo::win {
namespace {

constexpr wchar_t kAdvapi[] = L"advapi32.dll";
constexpr wchar_t kWininet[] = L"wininet.dll";
constexpr wchar_t kShell32[] = L"shell32.dll";

// How long a crashing thread waits for the guard's thread before it ends the process
// itself (the work takes well under a second; a dump stuck on a heap the crash left
// locked must not keep a frozen program around).
constexpr DWORD kWorkLimitMs = 30000;
// How long the guard lets a proxy write of the program's own finish first.
constexpr int kWriteWaitSteps = 200;  // x 10 ms
// How long it waits for an ended process to be gone.
constexpr DWORD kProcessEndMs = 5000;
// The stack the steps that may need much of it (WinINet, the minidump) are left out
// without, when the crashing thread does the work itself.
constexpr std::size_t kStackForHeavySteps = 48 * 1024;

constexpr int kProcessSlots = 8;
// Room for a value the guard reads: the program's own values are far shorter, and a
// longer one is not the program's.
constexpr DWORD kReadBytes = 1024;
// "OrloVPN-yyyymmdd-hhmmss.dmp", and "OrloVPN-yyyymmdd-hhmmss-N.dmp" on a clash.
constexpr std::size_t kDumpNameLength = 27;
constexpr std::size_t kDumpNameMax = kDumpNameLength + 2;
constexpr int kMaxClash = 9;
constexpr int kMaxDumpsSeen = 64;
constexpr std::size_t kPathChars = MAX_PATH * 2;

using QueryFn = decltype(&::RegQueryValueExW);
using SetFn = decltype(&::RegSetValueExW);
using DeleteFn = decltype(&::RegDeleteValueW);
using SetOptionFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
using NotifyIconFn = BOOL(WINAPI*)(DWORD, NOTIFYICONDATAW*);
using WriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                  PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// What handing the proxy back needs, prepared at a switch-on.
struct HandBackPlan {
    std::optional<ProxySetting> remembered;
    std::string ourServer;  // "127.0.0.1:<port>"
};

// A value as the guard reads it, into a buffer of its own.
struct Found {
    enum { absent, value, tooLong, unreadable } state = absent;
    DWORD type = 0;
    BYTE bytes[kReadBytes];
    DWORD size = 0;
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// A dump found in the crash folder, for the pruning.
struct DumpSeen {
    wchar_t name[kDumpNameMax + 1];
    FILETIME written;
};

// Everything the guard works with. Made once and never destroyed: the guard may run
// while (or after) the program's statics are torn down. The buffers of the work live
// here, not on a stack: the one crash that runs the work is the only user, and the
// thread that runs it may have little stack left.
struct Guard {
    CrashGuardSetup setup;  // written once, before any handler is installed
    WriteDumpFn writeDump = nullptr;
    QueryFn query = nullptr;
    SetFn set = nullptr;
    DeleteFn remove = nullptr;
    std::atomic<SetOptionFn> setOption{nullptr};
    std::atomic<NotifyIconFn> notifyIcon{nullptr};
    HANDLE crashEvent = nullptr;    // set by the crashing thread for the guard's thread
    HANDLE doneEvent = nullptr;     // set by the guard's thread when the work is done
    HANDLE readyEvent = nullptr;    // set by the guard's thread once it waits
    HANDLE workerHandle = nullptr;  // the guard's thread, signalled when it has ended
    std::atomic<DWORD> workerThread{0};
    std::atomic<bool> installed{false};

    // The hand-back plan, in two slots: crashGuardArm fills the one not published last
    // and then publishes it, so the slot the guard reads is never being rewritten
    // (arms are serialised by the caller's switch lock, and none starts once crashing).
    HandBackPlan plans[2];
    std::atomic<int> published{-1};  // -1: nothing of the proxy is ours
    int lastFilled = 1;
    std::atomic<HKEY> internetSettings{nullptr};
    std::atomic<HKEY> runOnce{nullptr};

    std::atomic<bool> crashing{false};
    std::atomic<DWORD> writingThread{0};
    std::atomic<HANDLE> processes[kProcessSlots] = {};
    std::atomic<HWND> trayWindow{nullptr};
    std::atomic<UINT> trayId{0};

    // The crash, for the guard's thread (published by SetEvent).
    DWORD code = 0;
    std::atomic<DWORD> crashThread{0};
    EXCEPTION_POINTERS* pointers = nullptr;

    // The work's buffers.
    Found found[2];
    NOTIFYICONDATAW icon{};
    wchar_t path[kPathChars];
    DumpSeen dumps[kMaxDumpsSeen];
    WIN32_FIND_DATAW findData;
    char line[256];
};

Guard& guard() {
    static Guard* const g = new Guard;
    return *g;
}

// --- Writing without the heap --------------------------------------------------------

// Appends `text` to `out` (capacity `size`, kept NUL-terminated); false when it does not fit.
template <typename Char>
bool append(Char* out, std::size_t size, const Char* text) {
    std::size_t have = 0;
    while (out[have]) ++have;
    std::size_t add = 0;
    while (text[add]) ++add;
    if (have + add + 1 > size) return false;
    for (std::size_t i = 0; i <= add; ++i) out[have + i] = text[i];
    return true;
}

void putDigits(wchar_t* at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    }
}

// A number as text, in decimal or as 0x and eight hexadecimal digits.
void appendNumber(char* out, std::size_t size, unsigned long value, bool hex) {
    char digits[16] = {};
    int n = 0;
    if (hex) {
        for (int i = 7; i >= 0; --i) digits[n++] = "0123456789ABCDEF"[(value >> (4 * i)) & 0xF];
        append(out, size, "0x");
    } else {
        char reversed[16];
        int r = 0;
        do {
            reversed[r++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && r < 15);
        while (r) digits[n++] = reversed[--r];
    }
    digits[n] = '\0';
    append(out, size, digits);
}

void formatDumpName(const SYSTEMTIME& t, int clash, wchar_t (&out)[kDumpNameMax + 1]) {
    std::wmemcpy(out, L"OrloVPN-", 8);
    putDigits(out + 8, t.wYear, 4);
    putDigits(out + 12, t.wMonth, 2);
    putDigits(out + 14, t.wDay, 2);
    out[16] = L'-';
    putDigits(out + 17, t.wHour, 2);
    putDigits(out + 19, t.wMinute, 2);
    putDigits(out + 21, t.wSecond, 2);
    std::size_t at = 23;
    if (clash > 1) {
        out[at++] = L'-';
        out[at++] = static_cast<wchar_t>(L'0' + clash % 10);
    }
    std::wmemcpy(out + at, L".dmp", 5);
}

bool isDumpName(const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    if ((length != kDumpNameLength && length != kDumpNameMax) || std::wcsncmp(name, L"OrloVPN-", 8) != 0) return false;
    for (std::size_t i = 8; i < 23; ++i) {
        const bool digit = name[i] >= L'0' && name[i] <= L'9';
        if (i == 16 ? name[i] != L'-' : !digit) return false;
    }
    if (length == kDumpNameMax && (name[23] != L'-' || name[24] < L'2' || name[24] > L'9')) return false;
    return std::wcscmp(name + length - 4, L".dmp") == 0;
}

// How much of this thread's stack is left below this frame.
std::size_t stackLeft() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    const auto here = reinterpret_cast<ULONG_PTR>(&low);
    return here > low ? here - low : 0;
}

// --- The hand-back ---------------------------------------------------------------------

void readValue(const Guard& g, HKEY key, const wchar_t* name, Found& out) {
    out.size = sizeof out.bytes;
    const LSTATUS rc = g.query(key, name, nullptr, &out.type, out.bytes, &out.size);
    out.state = rc == ERROR_SUCCESS          ? Found::value
                : rc == ERROR_FILE_NOT_FOUND ? Found::absent
                : rc == ERROR_MORE_DATA      ? Found::tooLong
                                             : Found::unreadable;
    if (out.state != Found::value) out.size = 0;
}

void writeSetting(const Guard& g, HKEY key, const ProxySetting& setting) {
    for (const ProxyValue which : kRestoreOrder) {
        const std::optional<StoredValue>& value = which == ProxyValue::enable   ? setting.enable
                                                  : which == ProxyValue::server ? setting.server
                                                                                : setting.bypass;
        const wchar_t* name = proxyValueName(which);
        if (value)
            g.set(key, name, 0, value->type, reinterpret_cast<const BYTE*>(value->bytes.data()),
                  static_cast<DWORD>(value->bytes.size()));
        else
            g.remove(key, name);
    }
}

// What a hand-back would do with the setting as it is now; switchOff when it cannot
// be read (a setting that cannot be read cannot be told apart from ours).
ProxyHandBack decide(Guard& g, HKEY key, const HandBackPlan& plan) {
    Found& enable = g.found[0];
    Found& server = g.found[1];
    readValue(g, key, proxyValueName(ProxyValue::enable), enable);
    readValue(g, key, proxyValueName(ProxyValue::server), server);
    if (enable.state == Found::unreadable || server.state == Found::unreadable) return ProxyHandBack::switchOff;
    return handBackDecision(rawTextIs(server.type, server.view(), plan.ourServer),
                            rawNumber(enable.type, enable.view()) == 1u, plan.remembered.has_value());
}

// What the hand-back did, for the log line and the steps after it.
struct HandBack {
    const char* action = "nothing of ours";
    bool wrote = false;    // WinINet is to be told
    bool settled = true;   // the setting is no longer the program's: the log-on net may go
};

// As a disconnect does it (manager/system_proxy.h), from the plan of the last switch-on.
HandBack handBackProxy(Guard& g) {
    HandBack result;
    const int slot = g.published.load();
    if (slot < 0) return result;
    const HKEY key = g.internetSettings.load();
    if (!key || !g.query || !g.set || !g.remove) {
        result.action = "setting out of reach";
        result.settled = false;
        return result;
    }
    const HandBackPlan& plan = g.plans[slot];
    const ProxyHandBack action = decide(g, key, plan);
    if (action == ProxyHandBack::leave) {
        result.action = "left as the user set it";
        return result;
    }
    if (action == ProxyHandBack::restore) {
        writeSetting(g, key, *plan.remembered);
        result.action = "the user's setting put back";
    } else {
        const DWORD off = 0;
        g.set(key, proxyValueName(ProxyValue::enable), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
        result.action = "switched off";
    }
    result.wrote = true;
    // Read again: a write that did not take leaves the setting ours, and the log-on
    // net in place for the next log-on to try again.
    result.settled = decide(g, key, plan) == ProxyHandBack::leave;
    return result;
}

int endProcesses(Guard& g) {
    int ended = 0;
    for (auto& slot : g.processes) {
        if (const HANDLE process = slot.load(); process && TerminateProcess(process, 1)) ++ended;
    }
    for (auto& slot : g.processes) {
        if (const HANDLE process = slot.load()) WaitForSingleObject(process, kProcessEndMs);
    }
    return ended;
}

// The tray's icon goes first: the process ends with it still registered otherwise, and
// the notification area keeps a ghost of it until the mouse passes over it.
void deleteTrayIcon(Guard& g) {
    const HWND window = g.trayWindow.load();
    const NotifyIconFn notify = g.notifyIcon.load();
    if (!window || !notify) return;
    g.icon.cbSize = sizeof g.icon;
    g.icon.hWnd = window;
    g.icon.uID = g.trayId.load();
    notify(NIM_DELETE, &g.icon);
}

void tellWinInet(const Guard& g) {
    if (const SetOptionFn setOption = g.setOption.load()) {
        setOption(nullptr, kInternetOptionSettingsChanged, nullptr, 0);
        setOption(nullptr, kInternetOptionRefresh, nullptr, 0);
    }
}

// One line in the program's log: what crashed and what was done about it.
void logCrash(Guard& g, const HandBack& handBack, int ended, bool netRemoved) {
    char* line = g.line;
    line[0] = '\0';
    const std::size_t size = sizeof g.line;
    append(line, size, "crash guard: ");
    appendNumber(line, size, g.code, true);
    append(line, size, " on thread ");
    appendNumber(line, size, g.crashThread.load(), false);
    append(line, size, "; proxy: ");
    append(line, size, handBack.action);
    append(line, size, "; processes ended: ");
    appendNumber(line, size, static_cast<unsigned long>(ended), false);
    append(line, size, netRemoved ? "; log-on net removed" : "; log-on net kept");
    log::writeFromCrash(log::Level::Error, line);
}

// --- The minidump ------------------------------------------------------------------------

// `folder`\`name` into g.path; false when it does not fit.
bool pathOf(Guard& g, const wchar_t* folder, const wchar_t* name) {
    g.path[0] = L'\0';
    return append(g.path, kPathChars, folder) && append(g.path, kPathChars, L"\\") &&
           append(g.path, kPathChars, name);
}

bool olderThan(const FILETIME& a, const FILETIME& b) { return CompareFileTime(&a, &b) < 0; }

// Deletes all but the newest kCrashDumpsKept dumps in `folder`, by the time they were
// written (a name tells the clock at that moment, and the clock may have been moved
// back since). The dump just written, `kept`, stays in any case.
void pruneDumps(Guard& g, const wchar_t* folder, const wchar_t* kept) {
    int count = 0;
    if (!pathOf(g, folder, L"OrloVPN-*.dmp")) return;
    const HANDLE find = FindFirstFileW(g.path, &g.findData);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (count < kMaxDumpsSeen && isDumpName(g.findData.cFileName) && std::wcscmp(g.findData.cFileName, kept) != 0) {
            std::wmemcpy(g.dumps[count].name, g.findData.cFileName, std::wcslen(g.findData.cFileName) + 1);
            g.dumps[count].written = g.findData.ftLastWriteTime;
            ++count;
        }
    } while (FindNextFileW(find, &g.findData));
    FindClose(find);
    // Oldest first.
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && olderThan(g.dumps[j].written, g.dumps[j - 1].written); --j) {
            const DumpSeen swap = g.dumps[j];
            g.dumps[j] = g.dumps[j - 1];
            g.dumps[j - 1] = swap;
        }
    }
    for (int i = 0; i + (kCrashDumpsKept - 1) < count; ++i) {
        if (pathOf(g, folder, g.dumps[i].name)) DeleteFileW(g.path);
    }
}

void writeDump(Guard& g) {
    const wchar_t* folder = g.setup.dumpFolder.c_str();
    if (!g.writeDump || !*folder) return;
    CreateDirectoryW(folder, nullptr);  // there already, or made now
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t name[kDumpNameMax + 1];
    HANDLE file = INVALID_HANDLE_VALUE;
    // Never over another file: two crashes in one second (or a clock moved back) get
    // a name of their own.
    for (int clash = 1; clash <= kMaxClash && file == INVALID_HANDLE_VALUE; ++clash) {
        formatDumpName(now, clash, name);
        if (!pathOf(g, folder, name)) return;
        file = CreateFileW(g.path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return;
    }
    if (file == INVALID_HANDLE_VALUE) return;
    MINIDUMP_EXCEPTION_INFORMATION exception{g.crashThread.load(), g.pointers, FALSE};
    g.writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, g.pointers ? &exception : nullptr,
                nullptr, nullptr);
    CloseHandle(file);
    pruneDumps(g, folder, name);
}

// --- The work, and who does it -------------------------------------------------------

void doTheWork(Guard& g) {
    // A proxy write of the program's own under way on another thread finishes first,
    // so the hand-back lands after it. One on the crashing thread never will.
    for (int i = 0; i < kWriteWaitSteps; ++i) {
        const DWORD writer = g.writingThread.load();
        if (writer == 0 || writer == g.crashThread.load()) break;
        Sleep(10);
    }
    deleteTrayIcon(g);
    const HandBack handBack = handBackProxy(g);
    const int ended = endProcesses(g);
    const HKEY runOnce = g.runOnce.load();
    const bool removeNet = handBack.settled && runOnce && g.remove;
    if (removeNet) g.remove(runOnce, kRunValueName);
    logCrash(g, handBack, ended, removeNet);
    // The steps that may need the heap, and much stack. The guard's own thread has
    // both to spare; a crashing thread that does the work itself may not.
    if (GetCurrentThreadId() != g.workerThread.load() && stackLeft() < kStackForHeavySteps) {
        log::writeFromCrash(log::Level::Error, "crash guard: too little stack left for WinINet and the minidump");
        return;
    }
    if (handBack.wrote) tellWinInet(g);
    writeDump(g);
}

void guardThread() {
    Guard& g = guard();
    // A handle of its own to this thread, which a crashing thread waits on besides the
    // work: ExitProcess ends this thread before the DLLs' detach code runs.
    g.workerHandle = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    g.workerThread.store(GetCurrentThreadId());
    SetEvent(g.readyEvent);
    WaitForSingleObject(g.crashEvent, INFINITE);
    doTheWork(g);
    SetEvent(g.doneEvent);
    TerminateProcess(GetCurrentProcess(), g.code);
}

// The filter's whole path: hand the crash over, then wait. It runs on whatever stack
// the crashing thread has left -- after a stack overflow, only what the system keeps
// back of it -- so it keeps nothing of size in its frame.
[[noreturn]] void crash(DWORD code, EXCEPTION_POINTERS* pointers) {
    Guard& g = guard();
    const DWORD self = GetCurrentThreadId();
    if (g.crashing.exchange(true)) {
        // A second crash. Inside the guard's own work: end now. Elsewhere: the first
        // crash ends the process; this thread waits for that.
        if (self == g.workerThread.load() || self == g.crashThread.load()) TerminateProcess(GetCurrentProcess(), code);
        for (;;) Sleep(INFINITE);
    }
    g.code = code;
    g.pointers = pointers;
    g.crashThread.store(self);
    const DWORD worker = g.workerThread.load();
    bool done = false;
    if (worker != 0 && worker != self && g.crashEvent && g.workerHandle) {
        SetEvent(g.crashEvent);
        const HANDLE waits[2] = {g.doneEvent, g.workerHandle};
        // The work done, or the time up (the guard's thread stuck on a lock the crash
        // holds: the process ends without the rest); or the guard's thread gone without
        // doing it, and then it is done here.
        const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, kWorkLimitMs);
        done = waited == WAIT_OBJECT_0 || waited == WAIT_TIMEOUT;
    }
    if (!done) doTheWork(g);
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

// The paths that have no exception of their own get one made here, so the dump shows
// the thread where it stood. They run on a stack of normal depth: only these carry the
// record and the context.
[[noreturn]] __attribute__((noinline)) void crashWithoutException(DWORD code) {
    CONTEXT context{};
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS own{&record, &context};
    RtlCaptureContext(&context);
    record.ExceptionCode = code;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    crash(code, &own);
}

// --- The handlers ----------------------------------------------------------------------

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : kCrashStatusAbort;
    crash(code, pointers);
}

void onTerminate() { crashWithoutException(kCrashStatusTerminate); }

void onAbort(int) { crashWithoutException(kCrashStatusAbort); }

void __cdecl onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
    crashWithoutException(kCrashStatusInvalidParameter);
}

void __cdecl onPureCall() { crashWithoutException(kCrashStatusPureCall); }

// The C runtime's own setters, from msvcrt.dll (already loaded: the program imports
// it), so that its checks call our handlers. Windows' msvcrt.dll has exported them
// since Vista; Wine's does not (its checks then only log, and its _purecall ends the
// process at once). MinGW's runtime keeps handlers of its own, which its own code
// calls: both are set.
void installRuntimeHandlers() {
    using SetInvalid = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
    using SetPure = _purecall_handler(__cdecl*)(_purecall_handler);
    const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    const auto setInvalid =
        crt ? reinterpret_cast<SetInvalid>(reinterpret_cast<void*>(GetProcAddress(crt, "_set_invalid_parameter_handler")))
            : nullptr;
    const auto setPure =
        crt ? reinterpret_cast<SetPure>(reinterpret_cast<void*>(GetProcAddress(crt, "_set_purecall_handler"))) : nullptr;
    if (setInvalid) setInvalid(onInvalidParameter);
    _set_invalid_parameter_handler(onInvalidParameter);
    if (setPure) setPure(onPureCall);
    _set_purecall_handler(onPureCall);
}

// The filter, the terminate handler and the SIGABRT handler, set (again). Any module
// loaded since may have put its own in their place; each one found so is logged.
void setHandlers(bool logReplaced) {
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(onUnhandledException);
    const std::terminate_handler terminate = std::set_terminate(onTerminate);
    const auto abortHandler = signal(SIGABRT, onAbort);
    if (!logReplaced) return;
    if (filter != onUnhandledException) log::warn("crash guard: the unhandled-exception filter had been replaced; set again");
    if (terminate != onTerminate) log::warn("crash guard: the terminate handler had been replaced; set again");
    if (abortHandler != onAbort) log::warn("crash guard: the SIGABRT handler had been replaced; set again");
}

// A key kept open for the rest of the process (the guard writes through it).
void keepKeyOpen(std::atomic<HKEY>& slot, HKEY root, const std::wstring& subkey, REGSAM access) {
    if (slot.load() || subkey.empty()) return;
    if (RegKey key = RegKey::create(root, subkey, access)) slot.store(key.release());
}

}  // namespace

std::wstring crashDumpName(const SYSTEMTIME& time, int clash) {
    wchar_t name[kDumpNameMax + 1];
    formatDumpName(time, clash, name);
    return name;
}

bool installCrashGuard(const CrashGuardSetup& setup) {
    Guard& g = guard();
    if (g.installed.exchange(true)) return g.workerThread.load() != 0;
    g.setup = setup;
    // From the system folder, now: never through the import table, never in the crash.
    if (const HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        g.writeDump = reinterpret_cast<WriteDumpFn>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
        // A minidump needs no symbols. dbghelp is made ready for this process now, with
        // symbols loaded only on demand (Windows' default): Wine's MiniDumpWriteDump
        // would otherwise do it itself and read the debug information of every module
        // while it writes the dump, which takes it half a minute.
        using SetOptionsFn = DWORD(WINAPI*)(DWORD);
        if (const auto setOptions =
                reinterpret_cast<SetOptionsFn>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymSetOptions"))))
            setOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
        using InitializeFn = BOOL(WINAPI*)(HANDLE, PCWSTR, BOOL);
        if (const auto initialize =
                reinterpret_cast<InitializeFn>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymInitializeW"))))
            initialize(GetCurrentProcess(), nullptr, FALSE);
    }
    g.query = ORLO_SYSTEM_FN(kAdvapi, RegQueryValueExW);
    g.set = ORLO_SYSTEM_FN(kAdvapi, RegSetValueExW);
    g.remove = ORLO_SYSTEM_FN(kAdvapi, RegDeleteValueW);
    g.crashEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g.doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g.readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool started = false;
    if (g.crashEvent && g.doneEvent && g.readyEvent) {
        try {
            startDetached(guardThread);
            // A crash right after this call is handled by the thread, not inline.
            started = WaitForSingleObject(g.readyEvent, 10000) == WAIT_OBJECT_0;
        } catch (const std::system_error&) {
        }
    }
    setHandlers(false);
    installRuntimeHandlers();
    return started;
}

void crashGuardArm(const std::optional<ProxySetting>& remembered, int port) {
    Guard& g = guard();
    if (g.crashing.load()) return;
    if (g.installed.load()) setHandlers(true);
    keepKeyOpen(g.internetSettings, g.setup.root, g.setup.internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
    keepKeyOpen(g.runOnce, g.setup.root, g.setup.runOnceKey, KEY_SET_VALUE);
    if (!g.setOption.load())
        g.setOption.store(g.setup.setInternetOption ? g.setup.setInternetOption
                                                    : systemFunction<SetOptionFn>(kWininet, "InternetSetOptionW"));
    const int slot = g.lastFilled ^ 1;
    g.plans[slot] = HandBackPlan{remembered, ownProxyServer(port)};
    g.lastFilled = slot;
    g.published.store(slot);
}

void crashGuardDisarm() { guard().published.store(-1); }

void crashGuardTrayIcon(HWND window, UINT id) {
    Guard& g = guard();
    if (window && !g.notifyIcon.load()) {
        // Bound now, never in the crash.
        g.notifyIcon.store(g.setup.notifyIcon ? g.setup.notifyIcon
                                              : systemFunction<NotifyIconFn>(kShell32, "Shell_NotifyIconW"));
    }
    g.trayWindow.store(nullptr);  // never a window with another's id
    g.trayId.store(id);
    g.trayWindow.store(window);
}

CrashGuardWrite::CrashGuardWrite() {
    Guard& g = guard();
    // Announced before the test, and the guard announces the crash before it looks:
    // either this write is refused, or the guard sees it and waits for it.
    g.writingThread.store(GetCurrentThreadId());
    if (g.crashing.load()) {
        g.writingThread.store(0);
        return;
    }
    allowed_ = true;
}

CrashGuardWrite::~CrashGuardWrite() {
    if (allowed_) guard().writingThread.store(0);
}

CrashGuardEndsProcess::CrashGuardEndsProcess(HANDLE process) {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own, PROCESS_TERMINATE | SYNCHRONIZE,
                         FALSE, 0))
        return;
    Guard& g = guard();
    for (int i = 0; i < kProcessSlots; ++i) {
        HANDLE empty = nullptr;
        if (g.processes[i].compare_exchange_strong(empty, own)) {
            slot_ = i;
            return;
        }
    }
    CloseHandle(own);  // no room: this one outlives a crash
}

CrashGuardEndsProcess::~CrashGuardEndsProcess() {
    if (slot_ < 0) return;
    Guard& g = guard();
    const HANDLE own = g.processes[slot_].exchange(nullptr);
    // Once crashing, the guard may be using it: the process ends soon anyway.
    if (own && !g.crashing.load()) CloseHandle(own);
}

}  // namespace orlo::win
