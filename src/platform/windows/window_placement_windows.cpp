/*
 * Computes window sizes and positions in physical pixels. A caller scales DIPs with a monitor's
 * DPI, adds the frame to get the outer size, then centres that on a screen and fits it to the work
 * area. DPI functions that older Windows versions lack are looked up at run time, each with an
 * older call as its fallback.
 */
#include "platform/windows/window_placement_windows.h"

#include <shellscalingapi.h>

#include <algorithm>

#include "platform/windows/system_library_windows.h"

namespace orlo::win {
namespace {

constexpr wchar_t kUser32[] = L"user32.dll";

// Rounds towards minus infinity, where plain division rounds towards zero: -5 gives -3, not -2.
// The value is negative when the window is larger than the screen.
int floorHalf(int v) {
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

LONG width(const RECT& r) {
    return r.right - r.left;
}

LONG height(const RECT& r) {
    return r.bottom - r.top;
}

// One axis of centredWithin: the start and length of the window along it.
void placeAxis(LONG size, LONG screenStart, LONG screenLength, LONG areaStart, LONG areaEnd, LONG& start,
               LONG& length) {
    length = std::min<LONG>(size, areaEnd - areaStart);
    // Centres the full size, not the cut length. With size 1020 on a screen of 0 to 1080 and an
    // area of 0 to 1040, start is 30, and the next line moves it to 20.
    start = screenStart + floorHalf(screenLength - size);
    start = std::min<LONG>(start, areaEnd - length);
    start = std::max<LONG>(start, areaStart);
}

RECT monitorRect(HMONITOR monitor, bool workArea) {
    MONITORINFO info{};
    // GetMonitorInfoW fails unless the size is set first.
    info.cbSize = sizeof info;
    if (monitor && GetMonitorInfoW(monitor, &info)) return workArea ? info.rcWork : info.rcMonitor;
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

HMONITOR primaryMonitor() {
    return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
}

}  // namespace

int scaleForDpi(int dips, UINT dpi) {
    // MulDiv multiplies in 64 bits and rounds halves up: 5 DIPs at 144 DPI are 7.5, so 8.
    return MulDiv(dips, static_cast<int>(dpi), static_cast<int>(kDefaultDpi));
}

UINT primaryMonitorDpi() {
    // Windows 8.1 and later give each monitor's own DPI; before, there is one.
    if (const auto forMonitor = ORLO_SYSTEM_FN(L"shcore.dll", GetDpiForMonitor)) {
        UINT x = 0, y = 0;
        if (SUCCEEDED(forMonitor(primaryMonitor(), MDT_EFFECTIVE_DPI, &x, &y)) && x) return x;
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

UINT windowDpi(HWND window) {
    if (const auto forWindow = ORLO_SYSTEM_FN(kUser32, GetDpiForWindow)) {
        if (const UINT dpi = forWindow(window)) return dpi;
    }
    return primaryMonitorDpi();
}

SIZE outerSizeForClient(SIZE client, DWORD style, UINT dpi) {
    // Starts at the origin; the frame pushes left and top below zero, so the size comes from the
    // differences.
    RECT r{0, 0, client.cx, client.cy};
    // The frame's thickness depends on the DPI (Windows 10 1607 and later can say for
    // any DPI; before, only for the system's).
    const auto adjustForDpi = ORLO_SYSTEM_FN(kUser32, AdjustWindowRectExForDpi);
    if (!(adjustForDpi && adjustForDpi(&r, style, FALSE, 0, dpi))) AdjustWindowRectEx(&r, style, FALSE, 0);
    return SIZE{width(r), height(r)};
}

RECT centredWithin(SIZE outer, const RECT& screen, const RECT& workArea) {
    RECT r{};
    LONG w = 0, h = 0;
    placeAxis(outer.cx, screen.left, width(screen), workArea.left, workArea.right, r.left, w);
    placeAxis(outer.cy, screen.top, height(screen), workArea.top, workArea.bottom, r.top, h);
    r.right = r.left + w;
    r.bottom = r.top + h;
    return r;
}

RECT primaryScreen() {
    return monitorRect(primaryMonitor(), false);
}

RECT primaryWorkArea() {
    return monitorRect(primaryMonitor(), true);
}

RECT workAreaOf(HWND window) {
    // A window outside every monitor gets the primary one's work area.
    return monitorRect(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), true);
}

}  // namespace orlo::win
