#pragma once
// The first fallback of the window host: Microsoft Edge or Google Chrome showing the
// control page as an app window.

#include <chrono>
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

// Starts `browser` with the five arguments "--app=<pageUrl>", "--window-size=436,685",
// "--user-data-dir=<profileFolder>", "--no-first-run" and "--no-default-browser-check",
// shown normally. Returns the process, or an empty handle when it could not be started.
//
// The window size is in device-independent pixels (the browser scales it to the
// monitor), the outer size around a client area of about 420 x 650: the same page size
// as our own window. The profile folder of its own is what makes the started process
// the browser of that window: a Chromium browser handed a command line while another
// process of the same profile runs (Edge usually does, kept in the background by its
// start-up boost) passes the request to that process and exits at once, and the
// program, which waits for the process it started, would take that for the window
// being closed. A new profile would greet the user with the browser's first-run pages
// and ask to become the default browser; the last two arguments open it straight on
// the page.
UniqueHandle startAppWindowBrowser(const std::string& browser, const std::string& pageUrl,
                                   const std::string& profileFolder);

// Closes the app window of a browser started above: asks its windows to close, and
// ends the process if it is still running after `grace`.
void closeAppWindowBrowser(HANDLE process, std::chrono::milliseconds grace);

}  // namespace orlo::win
