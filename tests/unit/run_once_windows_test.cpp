// The log-on safety net's value in a scratch RunOnce key.

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/windows/run_once_windows.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;

// The first path has no space and is quoted all the same. The second would be split after
// "D:\Orlo" without its quotes. The non-ASCII folder name must come through unchanged.
TEST(RunOnceNet, TheCommandIsTheQuotedPathAndTheSwitch) {
    EXPECT_EQ(restoreProxyCommand(L"C:\\Users\\李雷\\AppData\\Local\\Programs\\OrloVPN\\OrloVPN.exe"),
              L"\"C:\\Users\\李雷\\AppData\\Local\\Programs\\OrloVPN\\OrloVPN.exe\" --restore-proxy");
    EXPECT_EQ(restoreProxyCommand(L"D:\\Orlo VPN\\OrloVPN.exe"), L"\"D:\\Orlo VPN\\OrloVPN.exe\" --restore-proxy");
}

TEST(RunOnceNet, IsWrittenAsAStringAndRemovedWithoutTouchingOtherValues) {
    ScratchKey scratch;
    const RunOnceTarget target{HKEY_CURRENT_USER, scratch.sub(L"RunOnce")};
    // Removing from a key that is not there creates nothing.
    clearRestoreAtLogon(target);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, target.subkey));

    // A neighbour under another name, there to show at the end that clearing removes one value and
    // not the whole key.
    writeRaw(HKEY_CURRENT_USER, target.subkey, L"SomethingElse", stringValue(L"other.exe"));
    setRestoreAtLogon("C:\\Program Files\\Orlo VPN\\OrloVPN.exe", target);
    EXPECT_EQ(readRaw(HKEY_CURRENT_USER, target.subkey, L"OrloVPN"),
              stringValue(L"\"C:\\Program Files\\Orlo VPN\\OrloVPN.exe\" --restore-proxy"));
    // Value names are unique within a registry key, so the second call overwrites the first and a
    // single clear is enough to leave nothing under "OrloVPN".
    setRestoreAtLogon("C:\\Program Files\\Orlo VPN\\OrloVPN.exe", target);  // twice: one value
    clearRestoreAtLogon(target);
    EXPECT_EQ(readRaw(HKEY_CURRENT_USER, target.subkey, L"OrloVPN"), std::nullopt);
    EXPECT_EQ(readRaw(HKEY_CURRENT_USER, target.subkey, L"SomethingElse"), stringValue(L"other.exe"));
}

}  // namespace
}  // namespace orlo::win
