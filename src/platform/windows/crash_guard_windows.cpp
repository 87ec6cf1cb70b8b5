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

namespace orlo::win {
namespace {

constexpr wchar_t kAdvapi[] = L"advapi32.dll";
constexpr wchar_t kWininet[] = L"wininet.dll";

// How long a crashing thread waits for the guard's thread before it ends the process
// itself (the work takes well under a second; a dump stuck on a heap the crash left
// locked must not keep a frozen program around).
constexpr DWORD kWorkLimitMs = 30000;
// How long the guard lets a proxy write of the program's own finish first.
constexpr int kWriteWaitSteps = 200;  // x 10 ms
// How long it waits for an ended process to be gone.
constexpr DWORD kProcessEndMs = 5000;

constexpr int kProcessSlots = 8;
// Room for a value the guard reads: the program's own values are far shorter, and a
// longer one is not the program's.
constexpr DWORD kReadBytes = 1024;
// "OrloVPN-yyyymmdd-hhmmss.dmp"
constexpr std::size_t kDumpNameLength = 27;
constexpr int kMaxDumpsSeen = 64;

using QueryFn = decltype(&::RegQueryValueExW);
using SetFn = decltype(&::RegSetValueExW);
using DeleteFn = decltype(&::RegDeleteValueW);
using SetOptionFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
using WriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                  PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// What handing the proxy back needs, prepared at a switch-on.
struct HandBackPlan {
    std::optional<ProxySetting> remembered;
    std::string ourServer;  // "127.0.0.1:<port>"
};

// Everything the guard works with. Made once and never destroyed: the guard may run
// while (or after) the program's statics are torn down.
struct Guard {
    CrashGuardSetup setup;  // written once, before any handler is installed
    WriteDumpFn writeDump = nullptr;
    QueryFn query = nullptr;
    SetFn set = nullptr;
    DeleteFn remove = nullptr;
    std::atomic<SetOptionFn> setOption{nullptr};
    HANDLE crashEvent = nullptr;  // set by the crashing thread for the guard's thread
    HANDLE doneEvent = nullptr;   // set by the guard's thread when the work is done
    HANDLE readyEvent = nullptr;  // set by the guard's thread once it waits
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

    // The crash, for the guard's thread (published by SetEvent).
    DWORD code = 0;
    std::atomic<DWORD> crashThread{0};
    EXCEPTION_POINTERS* pointers = nullptr;
};

Guard& guard() {
    static Guard* const g = new Guard;
    return *g;
}

// --- Writing without the heap --------------------------------------------------------

// Appends `text` to `out` (capacity `size`, kept NUL-terminated); false when it does not fit.
bool append(wchar_t* out, std::size_t size, const wchar_t* text) {
    const std::size_t have = std::wcslen(out);
    const std::size_t add = std::wcslen(text);
    if (have + add + 1 > size) return false;
    std::wmemcpy(out + have, text, add + 1);
    return true;
}

void putDigits(wchar_t* at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    }
}

void formatDumpName(const SYSTEMTIME& t, wchar_t (&out)[kDumpNameLength + 1]) {
    std::wmemcpy(out, L"OrloVPN-", 8);
    putDigits(out + 8, t.wYear, 4);
    putDigits(out + 12, t.wMonth, 2);
    putDigits(out + 14, t.wDay, 2);
    out[16] = L'-';
    putDigits(out + 17, t.wHour, 2);
    putDigits(out + 19, t.wMinute, 2);
    putDigits(out + 21, t.wSecond, 2);
    std::wmemcpy(out + 23, L".dmp", 5);
}

bool isDumpName(const wchar_t* name) {
    if (std::wcslen(name) != kDumpNameLength || std::wcsncmp(name, L"OrloVPN-", 8) != 0) return false;
    for (std::size_t i = 8; i < 23; ++i) {
        const bool digit = name[i] >= L'0' && name[i] <= L'9';
        if (i == 16 ? name[i] != L'-' : !digit) return false;
    }
    return std::wcscmp(name + 23, L".dmp") == 0;
}

// --- The hand-back ---------------------------------------------------------------------

struct Found {
    enum { absent, value, tooLong, unreadable } state = absent;
    DWORD type = 0;
    BYTE bytes[kReadBytes];
    DWORD size = 0;
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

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

// As a disconnect does it (manager/system_proxy.h), from the plan of the last switch-on.
void handBackProxy(const Guard& g) {
    const int slot = g.published.load();
    const HKEY key = g.internetSettings.load();
    if (slot < 0 || !key || !g.query || !g.set || !g.remove) return;
    const HandBackPlan& plan = g.plans[slot];
    Found enable;
    Found server;
    Found bypass;
    readValue(g, key, proxyValueName(ProxyValue::enable), enable);
    readValue(g, key, proxyValueName(ProxyValue::server), server);
    readValue(g, key, proxyValueName(ProxyValue::bypass), bypass);
    ProxyHandBack action = ProxyHandBack::switchOff;  // a setting that cannot be read: off
    if (enable.state != Found::unreadable && server.state != Found::unreadable &&
        bypass.state != Found::unreadable) {
        action = handBackDecision(rawTextIs(server.type, server.view(), plan.ourServer),
                                  rawTextIs(bypass.type, bypass.view(), kProxyBypassList),
                                  rawNumber(enable.type, enable.view()) == 1u, plan.remembered.has_value());
    }
    if (action == ProxyHandBack::leave) return;
    if (action == ProxyHandBack::restore) {
        writeSetting(g, key, *plan.remembered);
    } else {
        const DWORD off = 0;
        g.set(key, proxyValueName(ProxyValue::enable), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    }
    if (const SetOptionFn setOption = g.setOption.load()) {
        setOption(nullptr, kInternetOptionSettingsChanged, nullptr, 0);
        setOption(nullptr, kInternetOptionRefresh, nullptr, 0);
    }
}

void endProcesses(Guard& g) {
    for (auto& slot : g.processes) {
        if (const HANDLE process = slot.load()) TerminateProcess(process, 1);
    }
    for (auto& slot : g.processes) {
        if (const HANDLE process = slot.load()) WaitForSingleObject(process, kProcessEndMs);
    }
}

// --- The minidump ------------------------------------------------------------------------

// Deletes all but the newest kCrashDumpsKept dumps in `folder` (names sort by time).
void pruneDumps(const wchar_t* folder) {
    wchar_t pattern[MAX_PATH * 2] = {};
    if (!append(pattern, std::size(pattern), folder) || !append(pattern, std::size(pattern), L"\\OrloVPN-*.dmp"))
        return;
    static wchar_t names[kMaxDumpsSeen][kDumpNameLength + 1];  // only the guard's one run uses it
    int count = 0;
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (count < kMaxDumpsSeen && isDumpName(found.cFileName)) std::wmemcpy(names[count++], found.cFileName, kDumpNameLength + 1);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    // Oldest first.
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && std::wcscmp(names[j - 1], names[j]) > 0; --j) {
            wchar_t swap[kDumpNameLength + 1];
            std::wmemcpy(swap, names[j], kDumpNameLength + 1);
            std::wmemcpy(names[j], names[j - 1], kDumpNameLength + 1);
            std::wmemcpy(names[j - 1], swap, kDumpNameLength + 1);
        }
    }
    for (int i = 0; i + kCrashDumpsKept < count; ++i) {
        wchar_t path[MAX_PATH * 2] = {};
        if (append(path, std::size(path), folder) && append(path, std::size(path), L"\\") &&
            append(path, std::size(path), names[i]))
            DeleteFileW(path);
    }
}

void writeDump(const Guard& g) {
    const wchar_t* folder = g.setup.dumpFolder.c_str();
    if (!g.writeDump || !*folder) return;
    CreateDirectoryW(folder, nullptr);  // there already, or made now
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t name[kDumpNameLength + 1];
    formatDumpName(now, name);
    wchar_t path[MAX_PATH * 2] = {};
    if (!append(path, std::size(path), folder) || !append(path, std::size(path), L"\\") ||
        !append(path, std::size(path), name))
        return;
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    MINIDUMP_EXCEPTION_INFORMATION exception{g.crashThread.load(), g.pointers, FALSE};
    g.writeDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                MiniDumpNormal, g.pointers ? &exception : nullptr,
                nullptr, nullptr);
    CloseHandle(file);
    pruneDumps(folder);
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
    handBackProxy(g);
    endProcesses(g);
    if (const HKEY runOnce = g.runOnce.load(); runOnce && g.remove) g.remove(runOnce, kRunValueName);
    writeDump(g);
}

void guardThread() {
    Guard& g = guard();
    g.workerThread.store(GetCurrentThreadId());
    SetEvent(g.readyEvent);
    WaitForSingleObject(g.crashEvent, INFINITE);
    doTheWork(g);
    SetEvent(g.doneEvent);
    TerminateProcess(GetCurrentProcess(), g.code);
}

[[noreturn]] void crash(DWORD code, EXCEPTION_POINTERS* pointers) {
    Guard& g = guard();
    const DWORD self = GetCurrentThreadId();
    if (g.crashing.exchange(true)) {
        // A second crash. Inside the guard's own work: end now. Elsewhere: the first
        // crash ends the process; this thread waits for that.
        if (self == g.workerThread.load() || self == g.crashThread.load()) TerminateProcess(GetCurrentProcess(), code);
        for (;;) Sleep(INFINITE);
    }
    // Paths without an exception of their own get one made here, so the dump shows
    // this thread where it stood.
    CONTEXT context{};
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS own{&record, &context};
    if (!pointers) {
        RtlCaptureContext(&context);
        record.ExceptionCode = code;
        record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
        pointers = &own;
    }
    g.code = code;
    g.pointers = pointers;
    g.crashThread.store(self);
    const DWORD worker = g.workerThread.load();
    if (worker != 0 && worker != self && g.crashEvent) {
        SetEvent(g.crashEvent);
        WaitForSingleObject(g.doneEvent, kWorkLimitMs);
    } else {
        doTheWork(g);
    }
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

// --- The handlers ----------------------------------------------------------------------

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : kCrashStatusAbort;
    crash(code, pointers);
}

void onTerminate() { crash(kCrashStatusTerminate, nullptr); }

void onAbort(int) { crash(kCrashStatusAbort, nullptr); }

void __cdecl onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
    crash(kCrashStatusInvalidParameter, nullptr);
}

void __cdecl onPureCall() { crash(kCrashStatusPureCall, nullptr); }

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

// A key kept open for the rest of the process (the guard writes through it).
void keepKeyOpen(std::atomic<HKEY>& slot, HKEY root, const std::wstring& subkey, REGSAM access) {
    if (slot.load() || subkey.empty()) return;
    if (RegKey key = RegKey::create(root, subkey, access)) slot.store(key.release());
}

}  // namespace

std::wstring crashDumpName(const SYSTEMTIME& time) {
    wchar_t name[kDumpNameLength + 1];
    formatDumpName(time, name);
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
    SetUnhandledExceptionFilter(onUnhandledException);
    std::set_terminate(onTerminate);
    signal(SIGABRT, onAbort);
    installRuntimeHandlers();
    return started;
}

void crashGuardArm(const std::optional<ProxySetting>& remembered, int port) {
    Guard& g = guard();
    if (g.crashing.load()) return;
    keepKeyOpen(g.internetSettings, g.setup.root, g.setup.internetSettingsKey, KEY_QUERY_VALUE | KEY_SET_VALUE);
    keepKeyOpen(g.runOnce, g.setup.root, g.setup.runOnceKey, KEY_SET_VALUE);
    if (!g.setOption.load())
        g.setOption.store(systemFunction<SetOptionFn>(kWininet, "InternetSetOptionW"));
    const int slot = g.lastFilled ^ 1;
    g.plans[slot] = HandBackPlan{remembered, ownProxyServer(port)};
    g.lastFilled = slot;
    g.published.store(slot);
}

void crashGuardDisarm() { guard().published.store(-1); }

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
