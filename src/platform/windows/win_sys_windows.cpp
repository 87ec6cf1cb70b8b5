// PLACEHOLDER until the Windows integration lands: keeps the build linking.
#include "platform/windows/win_sys_windows.h"
namespace orlo::win {
void applySystemProxy(bool, int) {}
void cleanupStaleSystemProxy(int) {}
bool getLaunchAtLogin() { return false; }
void setLaunchAtLogin(bool, const std::string&) {}
bool isElevated() { return false; }
bool relaunchAsAdmin(const std::string&, const std::string&) { return false; }
SingleInstance createSingleInstanceMutex() { return {nullptr, true}; }
void showNativeWindow(HWND) {}
void openInDefaultBrowser(const std::string&) {}
}  // namespace orlo::win
