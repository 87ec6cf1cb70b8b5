// The crash guard, on a program that crashes for real: orlo_crash_probe.exe stands for
// a connected Orlo VPN (a company proxy remembered, the nets armed, the proxy switched
// on, a child started as the core is, a tray icon) and crashes in each of the ways the
// guard catches. After each crash the company proxy is back, the child is gone, the
// log-on net is removed, the tray icon was deleted first, WinINet was told once the
// registry was settled and before the dump, and the status says what happened.

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/text_windows.h"
#include "support/temp_dir.h"
#include "unit/win_test_support_windows.h"
#include "util/detached_thread.h"
#include "util/log.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;
using orlo::testing::TempDir;
using std::chrono::seconds;

// How many processes run the image at `path`.
int processesAt(const std::wstring& path) {
    int n = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        if (QueryFullProcessImageNameW(process, 0, image, &size) && _wcsicmp(image, path.c_str()) == 0) ++n;
        CloseHandle(process);
    }
    CloseHandle(snap);
    return n;
}

std::vector<std::wstring> dumpsIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::wstring name = entry.path().filename().wstring();
        if (name.rfind(L"OrloVPN-", 0) == 0 && entry.path().extension() == L".dmp") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A time `seconds` after `t`, as a calendar time.
SYSTEMTIME later(const SYSTEMTIME& t, long long seconds) {
    FILETIME file;
    SystemTimeToFileTime(&t, &file);
    ULARGE_INTEGER n{{file.dwLowDateTime, file.dwHighDateTime}};
    n.QuadPart += static_cast<unsigned long long>(seconds * 10000000LL);
    file = FILETIME{n.LowPart, n.HighPart};
    SYSTEMTIME out;
    FileTimeToSystemTime(&file, &out);
    return out;
}

void setWritten(const std::wstring& path, int year, int day) {
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = 1;
    t.wDay = static_cast<WORD>(day);
    FILETIME written;
    SystemTimeToFileTime(&t, &written);
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
}

// What a probe run left: its exit status (-1 when it did not end in time) and what it
// printed.
struct ProbeRun {
    long status = -1;
    std::string output;
};

class CrashGuardRun : public ::testing::Test {
protected:
    CrashGuardRun() {
        // The child: the stand-in program, which runs while its ".hold" file exists.
        child = widen(dir.file("core.exe"));
        CopyFileW(standinPath().c_str(), child.c_str(), FALSE);
        orlo::testing::writeFile(dir.file("core.exe.hold"), "");
        dumps = widen(dir.file("crash"));
    }
    ~CrashGuardRun() override { std::filesystem::remove(child + L".hold"); }

    ProbeRun runProbe(const std::string& crash, const std::string& setup) {
        ProbeRun run;
        std::wstring line = L"\"" + programFolder() + L"\\orlo_crash_probe.exe\" " + widen(crash) + L" " +
                            widen(setup) + L" \"" + scratch.path() + L"\" \"" + dumps + L"\" \"" + child + L"\"";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const std::wstring outputPath = widen(dir.file("probe-output.txt"));
        HANDLE output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = output;
        si.hStdError = output;
        PROCESS_INFORMATION pi{};
        const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                            nullptr, &si, &pi);
        CloseHandle(output);
        if (!started) {
            run.status = -2;
            return run;
        }
        CloseHandle(pi.hThread);
        if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            run.status = static_cast<long>(code);
        } else {
            TerminateProcess(pi.hProcess, 1);
        }
        CloseHandle(pi.hProcess);
        run.output = orlo::testing::readFile(narrow(outputPath));
        return run;
    }
    std::optional<RawValue> proxy(const wchar_t* name) {
        return readRaw(HKEY_CURRENT_USER, scratch.sub(L"Internet Settings"), name);
    }
    std::optional<RawValue> runOnce() { return readRaw(HKEY_CURRENT_USER, scratch.sub(L"RunOnce"), L"OrloVPN"); }
    // What the probe recorded of the guard's calls, in order.
    std::vector<std::string> record() {
        const std::string path = dir.file("record.txt");
        return orlo::testing::fileExists(path) ? linesOf(orlo::testing::readFile(path)) : std::vector<std::string>{};
    }
    std::string logText() { return log::readText(dir.file("log\\OrloVPN.log")); }

    ScratchKey scratch;
    TempDir dir;
    std::wstring child;
    std::wstring dumps;
};

const RawValue kCompanyServer = stringValue(L"proxy.corp.example:8080");
const RawValue kCompanyBypass = stringValue(L"*.corp.example;<local>");
const RawValue kOurServer = stringValue(L"127.0.0.1:17890");
const RawValue kOurBypass = stringValue(
    L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>");

// --- Every way of crashing ----------------------------------------------------------------

struct CrashCase {
    const char* crash;
    DWORD status;  // written as the number itself: a crash must never end with 0
    bool dump;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.crash; }

class EveryCrash : public CrashGuardRun, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(EveryCrash, HandsTheCompanyProxyBackEndsTheCoreRemovesTheNetAndWritesADump) {
    const CrashCase& c = GetParam();
    const ProbeRun run = runProbe(c.crash, "connected");
    EXPECT_EQ(run.status, static_cast<long>(c.status)) << run.output;
    EXPECT_EQ(proxy(L"ProxyEnable"), dwordValue(1));
    EXPECT_EQ(proxy(L"ProxyServer"), kCompanyServer);
    EXPECT_EQ(proxy(L"ProxyOverride"), kCompanyBypass);
    EXPECT_EQ(runOnce(), std::nullopt) << "the log-on net is still there";
    EXPECT_TRUE(waitUntil([&] { return processesAt(child) == 0; }, seconds(10))) << "the core outlived the crash";
    const std::vector<std::string> calls = record();
    ASSERT_FALSE(calls.empty()) << "the guard called nothing";
    EXPECT_EQ(calls.front(), "icon 2 1 server=127.0.0.1:17890") << "the tray icon was not deleted first";
    const std::vector<std::wstring> names = dumpsIn(dumps);
    if (c.dump) {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(orlo::testing::readFile(narrow(dumps + L"\\" + names[0])).substr(0, 4), "MDMP");
    } else {
        EXPECT_TRUE(names.empty());
        EXPECT_NE(logText().find("too little stack left"), std::string::npos) << logText();
    }
    EXPECT_NE(logText().find("crash guard: 0x"), std::string::npos) << "no line in the program's log";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EveryCrash,
    ::testing::Values(CrashCase{"access-violation", 0xC0000005, true}, CrashCase{"stack-overflow", 0xC00000FD, true},
                      CrashCase{"uncaught", 3, true}, CrashCase{"terminate", 3, true}, CrashCase{"abort", 3, true},
                      CrashCase{"invalid-parameter", 0xC0000417, true}, CrashCase{"pure-virtual", 3, true},
                      CrashCase{"crt-purecall", 3, true},
                      // The filter's path on what is left of an overflowed stack: 1 KB.
                      CrashCase{"small-stack", 0xC00000FD, true},
                      // The same with the guard's thread gone: the work done on that
                      // stack, without WinINet and the minidump.
                      CrashCase{"small-stack-alone", 0xC00000FD, false},
                      // A crash after ExitProcess has ended the guard's thread.
                      CrashCase{"during-exit", 0xC0000005, true}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
        std::string name = info.param.crash;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Wine's msvcrt.dll has no setters for the invalid-parameter and pure-call handlers, so
// there the probe calls the guard's handler itself. The path taken is recorded, and on
// Windows (whose msvcrt.dll has them) it must be the runtime's own.
TEST_F(CrashGuardRun, TheRuntimeChecksTakeTheRuntimesOwnPathWhereTheRuntimeHasTheSetters) {
    const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    const bool runtimeHasSetters = crt && GetProcAddress(crt, "_set_purecall_handler");
    const std::string expected = runtimeHasSetters ? "runtime" : "substituted";
    for (const char* crash : {"invalid-parameter", "crt-purecall"}) {
        const ProbeRun run = runProbe(crash, "connected");
        std::string path;
        for (const std::string& line : linesOf(run.output))
            if (line.rfind("crt path: ", 0) == 0) path = line.substr(10);
        RecordProperty(std::string(crash) + "_path", path);
        std::printf("[ crt path ] %s: %s%s\n", crash, path.c_str(),
                    runtimeHasSetters ? "" : " (this msvcrt.dll has no handler setters: the probe calls the handler)");
        EXPECT_EQ(path, expected) << crash << ": " << run.output;
        EXPECT_EQ(proxy(L"ProxyServer"), kCompanyServer) << crash;
    }
}

// --- What is left afterwards, by what the crash found ---------------------------------------

struct AfterCase {
    const char* setup;
    std::optional<RawValue> enable;
    std::optional<RawValue> server;
    std::optional<RawValue> bypass;
    const char* serverAtIcon;  // ProxyServer when the tray icon went: the first step
    bool toldWinInet;          // something was written
};

void PrintTo(const AfterCase& c, std::ostream* os) { *os << c.setup; }

class WhatIsLeft : public CrashGuardRun, public ::testing::WithParamInterface<AfterCase> {};

TEST_P(WhatIsLeft, AfterACrash) {
    const AfterCase& c = GetParam();
    const ProbeRun run = runProbe("access-violation", c.setup);
    EXPECT_EQ(run.status, 0xC0000005L) << run.output;
    EXPECT_EQ(proxy(L"ProxyEnable"), c.enable);
    EXPECT_EQ(proxy(L"ProxyServer"), c.server);
    EXPECT_EQ(proxy(L"ProxyOverride"), c.bypass);
    EXPECT_EQ(runOnce(), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return processesAt(child) == 0; }, seconds(10))) << "the core outlived the crash";

    // The order of the work: the icon first; WinINet only once the registry holds the
    // user's setting, the core has ended and the log-on net is gone, before the dump.
    std::vector<std::string> expected{std::string("icon 2 1 server=") + c.serverAtIcon};
    if (c.toldWinInet) {
        expected.push_back("wininet 39 core=ended net=absent dumps=0");
        expected.push_back("wininet 37 core=ended net=absent dumps=0");
    }
    EXPECT_EQ(record(), expected);
    EXPECT_EQ(dumpsIn(dumps).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Setups, WhatIsLeft,
    ::testing::Values(
        AfterCase{"connected", dwordValue(1), kCompanyServer, kCompanyBypass, "127.0.0.1:17890", true},
        // Another proxy typed into the system's dialog: the user's, left alone.
        AfterCase{"changed", dwordValue(1), stringValue(L"home.example:3128"), stringValue(L"<local>"),
                  "home.example:3128", false},
        // The server ours, the list edited: still the program's; the company proxy back.
        AfterCase{"bypass-edited", dwordValue(1), kCompanyServer, kCompanyBypass, "127.0.0.1:17890", true},
        // Nothing remembered: switched off, the rest as it was.
        AfterCase{"nothing-remembered", dwordValue(0), kOurServer, kOurBypass, "127.0.0.1:17890", true},
        AfterCase{"bypass-edited-nothing-remembered", dwordValue(0), kOurServer, stringValue(L"*.mine"),
                  "127.0.0.1:17890", true},
        // Never switched on (TUN mode, or not connected): not touched.
        AfterCase{"not-connected", dwordValue(1), kCompanyServer, kCompanyBypass, "proxy.corp.example:8080", false},
        // A switch-on half-way when the crash came: the guard lets it finish, then
        // hands the proxy back.
        AfterCase{"writing", dwordValue(1), kCompanyServer, kCompanyBypass, "127.0.0.1:17890", true}),
    [](const ::testing::TestParamInfo<AfterCase>& info) {
        std::string name = info.param.setup;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// --- Handlers put in the guard's place ------------------------------------------------------

class ReplacedHandlers : public CrashGuardRun, public ::testing::WithParamInterface<CrashCase> {};

// A module loaded after start-up put its own filter and handlers in the guard's place
// (they end the process with status 77); the next switch-on sets the guard's again.
TEST_P(ReplacedHandlers, AreSetAgainAtTheNextSwitchOn) {
    const CrashCase& c = GetParam();
    const ProbeRun run = runProbe(c.crash, "replaced");
    EXPECT_EQ(run.status, static_cast<long>(c.status)) << run.output;
    EXPECT_EQ(proxy(L"ProxyServer"), kCompanyServer);
    EXPECT_EQ(runOnce(), std::nullopt);
    const std::string log = logText();
    EXPECT_NE(log.find("the unhandled-exception filter had been replaced"), std::string::npos) << log;
    EXPECT_NE(log.find("the terminate handler had been replaced"), std::string::npos) << log;
    EXPECT_NE(log.find("the SIGABRT handler had been replaced"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedHandlers,
                         ::testing::Values(CrashCase{"access-violation", 0xC0000005, true},
                                           CrashCase{"terminate", 3, true}, CrashCase{"abort", 3, true}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             std::string name = info.param.crash;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// --- The minidumps --------------------------------------------------------------------------

// Kept by the time they were written, not by their names: after the clock was moved
// back, the newest dump's name sorts before older ones. The old dumps here were
// written in the opposite order of their names, so a pruning by name deletes others.
TEST_F(CrashGuardRun, KeepsTheNewestFiveDumpsByTheTimeTheyWereWritten) {
    std::filesystem::create_directories(dumps);
    std::vector<std::wstring> older;  // the last written first
    for (int i = 1; i <= 6; ++i) {
        older.push_back(L"OrloVPN-20991231-00000" + std::to_wstring(i) + L".dmp");
        orlo::testing::writeFile(narrow(dumps + L"\\" + older.back()), "MDMP old");
        setWritten(dumps + L"\\" + older.back(), 2020, 7 - i);
    }
    orlo::testing::writeFile(narrow(dumps + L"\\notes.txt"), "not a dump");

    EXPECT_EQ(runProbe("abort", "connected").status, 3L);
    const std::vector<std::wstring> names = dumpsIn(dumps);
    ASSERT_EQ(names.size(), 5u);
    std::vector<std::wstring> mine;
    for (const auto& name : names)
        if (std::find(older.begin(), older.end(), name) == older.end()) mine.push_back(name);
    ASSERT_EQ(mine.size(), 1u) << "the new dump is gone";
    EXPECT_EQ(orlo::testing::readFile(narrow(dumps + L"\\" + mine[0])).substr(0, 4), "MDMP");
    // The four written last of the old ones.
    for (int i = 0; i < 4; ++i) EXPECT_NE(std::find(names.begin(), names.end(), older[i]), names.end()) << narrow(older[i]);
    EXPECT_TRUE(std::filesystem::exists(dumps + L"\\notes.txt"));
}

// A dump never replaces another file: two crashes in one second (or a clock moved
// back onto an earlier dump's second) each keep their own.
TEST_F(CrashGuardRun, NeverWritesOverAnotherDump) {
    std::filesystem::create_directories(dumps);
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::set<std::wstring> taken;
    // Every second the probe may crash in.
    for (long long s = -2; s <= 40; ++s) {
        const std::wstring name = crashDumpName(later(now, s));
        taken.insert(name);
        orlo::testing::writeFile(narrow(dumps + L"\\" + name), "taken");
        setWritten(dumps + L"\\" + name, 2020, 1);
    }

    EXPECT_EQ(runProbe("abort", "connected").status, 3L);
    int written = 0;
    for (const auto& name : dumpsIn(dumps)) {
        const std::string bytes = orlo::testing::readFile(narrow(dumps + L"\\" + name));
        if (taken.count(name)) {
            // Not EXPECT_EQ: a dump written over it would be printed whole.
            EXPECT_TRUE(bytes == "taken") << narrow(name) << " was written over: it begins " << bytes.substr(0, 4);
        } else {
            ++written;
            EXPECT_EQ(bytes.substr(0, 4), "MDMP");
            EXPECT_EQ(name.substr(name.size() - 6), L"-2.dmp") << narrow(name);
        }
    }
    EXPECT_EQ(written, 1);
}

TEST(CrashDumpName, IsTheLocalTimeToTheSecondWithASuffixOnAClash) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 3;
    t.wDay = 7;
    t.wHour = 9;
    t.wMinute = 5;
    t.wSecond = 42;
    EXPECT_EQ(crashDumpName(t), L"OrloVPN-20260307-090542.dmp");
    EXPECT_EQ(crashDumpName(t, 2), L"OrloVPN-20260307-090542-2.dmp");
}

// --- Room on every thread's stack -------------------------------------------------------------

// The threads the program starts keep 64 KB of their stack back for the handler of a
// stack overflow (Windows runs the filter on what is kept back).
TEST(StackGuarantee, ThreadsTheProgramStartsKeepRoomForTheCrashHandler) {
    std::atomic<ULONG> kept{0};
    std::atomic<bool> done{false};
    startDetached([&] {
        ULONG size = 0;  // 0: asks without changing it
        SetThreadStackGuarantee(&size);
        kept = size;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, seconds(10)));
    EXPECT_GE(kept.load(), 64u * 1024u);
}

}  // namespace
}  // namespace orlo::win
