// Minimises the program's main window from outside, as a click on its minimise
// button would, for the Windows idle benchmark: `minimise_window` finds the window by
// its class and prints "minimised" once it is iconic (status 0), or says what failed
// (status 1).

#include <windows.h>

#include <cstdio>

#include "platform/windows/webview_host_windows.h"

int wmain() {
    const HWND window = FindWindowW(orlo::win::kMainWindowClass, nullptr);
    if (!window) {
        std::puts("no main window");
        return 1;
    }
    ShowWindow(window, SW_MINIMIZE);
    for (int i = 0; i < 50 && !IsIconic(window); ++i) Sleep(100);
    std::puts(IsIconic(window) ? "minimised" : "not minimised");
    return IsIconic(window) ? 0 : 1;
}
