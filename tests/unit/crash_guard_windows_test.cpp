// The crash guard, on a program that crashes for real: orlo_crash_probe.exe stands for
// a connected Orlo VPN (a company proxy remembered, the nets armed, the proxy switched
// on, a child started as the core is) and crashes in each of the ways the guard
// catches. After each crash the company proxy is back, the child is gone, the log-on
// net is removed, a minidump is there and the status says what happened.

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/text_windows.h"
#include "support/temp_dir.h"
#include "unit/win_test_support_windows.h"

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

    // Runs the probe to its end; its exit status, or -1 when it did not end in time.
    long runProbe(const std::string& crash, const std::string& setup) {
        std::wstring line = L"\"" + programFolder() + L"\\orlo_crash_probe.exe\" " + widen(crash) + L" " +
                            widen(setup) + L" \"" + scratch.path() + L"\" \"" + dumps + L"\" \"" + child + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                            &pi))
            return -2;
        CloseHandle(pi.hThread);
        long status = -1;
        if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            status = static_cast<long>(code);
        } else {
            TerminateProcess(pi.hProcess, 1);
        }
        CloseHandle(pi.hProcess);
        return status;
    }
    std::optional<RawValue> proxy(const wchar_t* name) {
        return readRaw(HKEY_CURRENT_USER, scratch.sub(L"Internet Settings"), name);
    }
    std::optional<RawValue> runOnce() { return readRaw(HKEY_CURRENT_USER, scratch.sub(L"RunOnce"), L"OrloVPN"); }

    ScratchKey scratch;
    TempDir dir;
    std::wstring child;
    std::wstring dumps;
};

struct CrashCase {
    const char* crash;
    DWORD status;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.crash; }

class EveryCrash : public CrashGuardRun, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(EveryCrash, HandsTheCompanyProxyBackEndsTheCoreRemovesTheNetAndWritesADump) {
    const CrashCase& c = GetParam();
    EXPECT_EQ(runProbe(c.crash, "connected"), static_cast<long>(c.status));
    EXPECT_EQ(proxy(L"ProxyEnable"), dwordValue(1));
    EXPECT_EQ(proxy(L"ProxyServer"), stringValue(L"proxy.corp.example:8080"));
    EXPECT_EQ(proxy(L"ProxyOverride"), stringValue(L"*.corp.example;<local>"));
    EXPECT_EQ(runOnce(), std::nullopt) << "the log-on net is still there";
    EXPECT_TRUE(waitUntil([&] { return processesAt(child) == 0; }, seconds(10))) << "the core outlived the crash";
    const std::vector<std::wstring> names = dumpsIn(dumps);
    ASSERT_EQ(names.size(), 1u);
    const std::string dump = orlo::testing::readFile(narrow(dumps + L"\\" + names[0]));
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EveryCrash,
    ::testing::Values(CrashCase{"access-violation", 0xC0000005}, CrashCase{"stack-overflow", 0xC00000FD},
                      CrashCase{"uncaught", kCrashStatusTerminate}, CrashCase{"terminate", kCrashStatusTerminate},
                      CrashCase{"abort", kCrashStatusAbort}, CrashCase{"invalid-parameter", kCrashStatusInvalidParameter},
                      CrashCase{"pure-virtual", kCrashStatusTerminate}, CrashCase{"crt-purecall", kCrashStatusPureCall}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
        std::string name = info.param.crash;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// A proxy the user pointed elsewhere while connected is the user's: left alone.
TEST_F(CrashGuardRun, AProxyTheUserChangedIsLeftAlone) {
    EXPECT_EQ(runProbe("access-violation", "changed"), 0xC0000005L);
    EXPECT_EQ(proxy(L"ProxyEnable"), dwordValue(1));
    EXPECT_EQ(proxy(L"ProxyServer"), stringValue(L"home.example:3128"));
    EXPECT_EQ(proxy(L"ProxyOverride"), stringValue(L"<local>"));
    EXPECT_EQ(runOnce(), std::nullopt);
}

// Never switched on (TUN mode, or not connected): the user's setting is not touched,
// but the core still goes.
TEST_F(CrashGuardRun, AProxyTheProgramNeverSwitchedOnIsNotTouched) {
    EXPECT_EQ(runProbe("abort", "not-connected"), static_cast<long>(kCrashStatusAbort));
    EXPECT_EQ(proxy(L"ProxyEnable"), dwordValue(1));
    EXPECT_EQ(proxy(L"ProxyServer"), stringValue(L"proxy.corp.example:8080"));
    EXPECT_EQ(proxy(L"ProxyOverride"), stringValue(L"*.corp.example;<local>"));
    EXPECT_TRUE(waitUntil([&] { return processesAt(child) == 0; }, seconds(10))) << "the core outlived the crash";
}

TEST_F(CrashGuardRun, KeepsTheNewestFiveDumps) {
    std::filesystem::create_directories(dumps);
    const std::wstring older[] = {L"OrloVPN-20200101-000001.dmp", L"OrloVPN-20200101-000002.dmp",
                                  L"OrloVPN-20200101-000003.dmp", L"OrloVPN-20200101-000004.dmp",
                                  L"OrloVPN-20200101-000005.dmp", L"OrloVPN-20200101-000006.dmp"};
    for (const auto& name : older) orlo::testing::writeFile(narrow(dumps + L"\\" + name), "MDMP old");
    orlo::testing::writeFile(narrow(dumps + L"\\notes.txt"), "not a dump");

    EXPECT_EQ(runProbe("abort", "connected"), static_cast<long>(kCrashStatusAbort));
    const std::vector<std::wstring> names = dumpsIn(dumps);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], L"OrloVPN-20200101-000003.dmp");
    EXPECT_EQ(names[3], L"OrloVPN-20200101-000006.dmp");
    EXPECT_GT(names[4], older[5]) << "the new dump is the newest";
    EXPECT_TRUE(std::filesystem::exists(dumps + L"\\notes.txt"));
}

TEST(CrashDumpName, IsTheLocalTimeToTheSecond) {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 3;
    t.wDay = 7;
    t.wHour = 9;
    t.wMinute = 5;
    t.wSecond = 42;
    EXPECT_EQ(crashDumpName(t), L"OrloVPN-20260307-090542.dmp");
}

}  // namespace
}  // namespace orlo::win
