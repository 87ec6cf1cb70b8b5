/*
 * Keeps one registry value whose command runs the program with its restore switch at log-on.
 * Writing, deleting and testing each open the key afresh with just the access they need; when that
 * fails, the first two do nothing and the test answers false.
 */
#include "platform/windows/run_once_windows.h"

#include "platform/windows/registry_windows.h"
#include "platform/windows/text_windows.h"
#include "util/command_line.h"

namespace orlo::win {

std::wstring restoreProxyCommand(const std::wstring& exePath) {
    return L"\"" + exePath + L"\" " + widen(kRestoreProxySwitch);
}

void setRestoreAtLogon(const std::string& exePath, const RunOnceTarget& target) {
    const RegKey key = RegKey::create(target.root, target.subkey, KEY_SET_VALUE);
    if (key) key.writeString(kRunValueName, restoreProxyCommand(widen(exePath)));
}

void clearRestoreAtLogon(const RunOnceTarget& target) {
    // Opened, not created: there is nothing to remove from a key that is not there.
    const RegKey key = RegKey::open(target.root, target.subkey, KEY_SET_VALUE);
    if (key) key.deleteValue(kRunValueName);
}

bool restoreAtLogonSet(const RunOnceTarget& target) {
    const RegKey key = RegKey::open(target.root, target.subkey, KEY_QUERY_VALUE);
    // A read that fails counts as not set, the same as a missing value.
    return key && key.readRaw(kRunValueName).outcome == RegKey::RawRead::Outcome::value;
}

}  // namespace orlo::win
