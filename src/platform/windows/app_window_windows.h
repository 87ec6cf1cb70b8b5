#pragma once
// The first fallback of the window host: Microsoft Edge or Google Chrome showing the
// control page as an app window.

#include <string>

#include "platform/windows/handle_windows.h"

namespace orlo::win {

// The first of the four candidate paths that exists (file or folder), in this order:
//   %ProgramFiles(x86)%\Microsoft\Edge\Application\msedge.exe
//   %ProgramFiles%\Microsoft\Edge\Application\msedge.exe
//   %ProgramFiles%\Google\Chrome\Application\chrome.exe
//   %LocalAppData%\Google\Chrome\Application\chrome.exe
// Empty when none does. A candidate whose variable is unset or empty is skipped: the
// bare tail would be a path relative to the current folder, which anyone may control.
std::string findChromiumAppBrowser();

// Starts `browser` with exactly the two arguments "--app=<pageUrl>" and
// "--window-size=436,685", shown normally. Returns the process, or an empty handle
// when it could not be started.
UniqueHandle startAppWindowBrowser(const std::string& browser, const std::string& pageUrl);

}  // namespace orlo::win
