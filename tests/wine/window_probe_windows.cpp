// Opens the program's main window as the program does, without a browser control,
// measures it, and prints one line:
//
//   dpi=<n> created=<w>x<h> fixed=<w>x<h> window=<left>,<top>,<right>,<bottom> work=<l>,<t>,<r>,<b>
//
// created/fixed: the client area right after creation and after the fixed-size step
// (physical pixels); window: the outer rectangle after creation; work: the primary
// monitor's work area. Wine reads the display's DPI (LogPixels) when a process starts,
// so the host tests run this once per display scale. It carries the program's manifest:
// on real Windows that makes it per-monitor DPI aware, so it sizes in physical pixels
// as the program does (Wine 8 ignores the awareness and gives every process the
// display's DPI unscaled, which comes to the same for one monitor).
// Exit status 0, or 1 when the window could not be made.

#include <windows.h>

#include <cstdio>

#include "platform/windows/webview_host_windows.h"
#include "platform/windows/window_placement_windows.h"

int wmain() {
    orlo::win::WebViewOptions options;
    options.title = L"Orlo VPN window probe";
    const auto view = orlo::win::WebView::openWindow(options);
    if (!view) return 1;
    RECT created{}, window{}, fixed{};
    GetClientRect(view->window(), &created);
    GetWindowRect(view->window(), &window);
    view->setFixedSize(options.width, options.height);
    GetClientRect(view->window(), &fixed);
    const RECT work = orlo::win::primaryWorkArea();
    std::printf("dpi=%u created=%ldx%ld fixed=%ldx%ld window=%ld,%ld,%ld,%ld work=%ld,%ld,%ld,%ld\n",
                orlo::win::windowDpi(view->window()), created.right, created.bottom, fixed.right, fixed.bottom,
                window.left, window.top, window.right, window.bottom, work.left, work.top, work.right, work.bottom);
    std::fflush(stdout);
    return 0;
}
