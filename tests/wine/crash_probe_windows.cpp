// A program that stands for a connected Orlo VPN and then crashes, for the crash
// guard's tests (tests/unit/crash_guard_windows_test.cpp).
//
//   orlo_crash_probe CRASH SETUP KEY DUMPS CHILD
//
// KEY is a scratch key under HKCU that holds "Internet Settings" and "RunOnce"; DUMPS
// the minidumps' folder; CHILD a program the probe starts as the program starts its
// core. The probe installs the crash guard for those places, does what SETUP says,
// prints "ready" and crashes as CRASH says:
//
//   SETUP  connected      a company proxy remembered, the nets armed (RunOnce value,
//                         guard), the proxy switched on, as a connect does
//          changed        the same, then the user points the proxy elsewhere
//          not-connected  the user's own proxy and no switch-on at all (as in TUN mode)
//
//   CRASH  access-violation  a write to address 0 on a thread of its own
//          uncaught          an exception that leaves a thread entry (std::terminate)
//          terminate         std::terminate()
//          abort             abort()
//          invalid-parameter the C runtime's check of strcpy_s's buffer
//          pure-virtual      the C++ runtime's pure-virtual call (__cxa_pure_virtual)
//          crt-purecall      the C runtime's own _purecall
//          stack-overflow    unbounded recursion
//
// Status 2 for bad use; otherwise whatever the guard ends it with.

#include <windows.h>

#include <cxxabi.h>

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

namespace {

using namespace orlo;

ProxySetting companyProxy() {
    return ProxySetting{regDword(1), regText("proxy.corp.example:8080"), regText("*.corp.example;<local>")};
}

volatile int sink = 0;

// Deeper until the stack runs out (`sink` is 0; the compiler cannot know).
int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == -1 - sink) return 0;
    return recurse(depth + 1) + frame[0];
}

[[noreturn]] void waitForever() {
    for (;;) Sleep(INFINITE);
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
    // guard registered with the runtime, the way msvcrt.dll would.
    const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    const bool crtTakesHandlers = crt && GetProcAddress(crt, "_set_purecall_handler");
    if (how == "invalid-parameter") {
        char small[2];
        strcpy_s(small, sizeof small, "too long for it");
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
            using PureCall = int(__cdecl*)();
            reinterpret_cast<PureCall>(reinterpret_cast<void*>(GetProcAddress(crt, "_purecall")))();
        } else {
            const _purecall_handler handler = _set_purecall_handler(nullptr);
            _set_purecall_handler(handler);
            if (handler) handler();
        }
        return 4;
    }
    if (how == "stack-overflow") return recurse(sink);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: orlo_crash_probe CRASH SETUP KEY DUMPS CHILD\n");
        return 2;
    }
    const std::string how = win::narrow(argv[1]);
    const std::string setup = win::narrow(argv[2]);
    const std::wstring key = argv[3];

    win::CrashGuardSetup guard;
    guard.internetSettingsKey = key + L"\\Internet Settings";
    guard.runOnceKey = key + L"\\RunOnce";
    guard.dumpFolder = argv[4];
    win::installCrashGuard(guard);

    win::ProxySettingsTarget proxy;
    proxy.subkey = guard.internetSettingsKey;
    proxy.notify = [](DWORD) {};
    win::restoreProxySetting(proxy, companyProxy());
    if (setup == "connected" || setup == "changed") {
        win::setRestoreAtLogon("C:\\probe\\OrloVPN.exe", win::RunOnceTarget{HKEY_CURRENT_USER, guard.runOnceKey});
        win::crashGuardArm(companyProxy(), 17890);
        win::applySystemProxy(proxy, true, 17890);
        if (setup == "changed") {
            win::restoreProxySetting(proxy, ProxySetting{regDword(1), regText("home.example:3128"), regText("<local>")});
        }
    } else if (setup != "not-connected") {
        return 2;
    }

    ProcessSpec child;
    child.path = win::narrow(argv[5]);
    child.endWithProgram = true;
    std::string error;
    const auto core = startHiddenProcess(child, error);
    if (!core) {
        std::fprintf(stderr, "orlo_crash_probe: cannot start %s: %s\n", child.path.c_str(), error.c_str());
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return crash(how);
}
