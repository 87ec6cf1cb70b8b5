#pragma once
// Windows integration: system proxy, launch at login, elevation, single instance,
// bringing a window forward. Best effort: every function answers with a plain value
// or nothing, and never reports an error text.

#include <string>

#include <windows.h>

namespace orlo::win {

void applySystemProxy(bool enable, int port);
void cleanupStaleSystemProxy(int port);
bool getLaunchAtLogin();
void setLaunchAtLogin(bool enabled, const std::string& exePath);
bool isElevated();
bool relaunchAsAdmin(const std::string& exePath, const std::string& arguments);

struct SingleInstance {
    HANDLE handle = nullptr;
    bool ok = false;
};
SingleInstance createSingleInstanceMutex();
void showNativeWindow(HWND window);

// Opens a URL in the default browser: rundll32 url.dll,FileProtocolHandler URL.
void openInDefaultBrowser(const std::string& url);

}  // namespace orlo::win
