#pragma once
// Sizes of the main window in device-independent pixels (DIPs), and where it goes.
//
// The program is per-monitor DPI aware (its manifest), so Windows does not scale its
// windows: every size it passes is in physical pixels. The browser control, though,
// scales the page to the monitor (1 CSS pixel = dpi/96 physical pixels). A window
// meant to show the page at 420 x 650 CSS pixels therefore needs a client area of
// 420 x 650 DIPs, i.e. 630 x 975 physical pixels at 150 %.

#include <windows.h>

namespace orlo::win {

inline constexpr UINT kDefaultDpi = 96;

// `dips` at `dpi`, rounded to the nearest pixel.
int scaleForDpi(int dips, UINT dpi);

// The DPI of the primary monitor (where the main window opens), else the system DPI.
UINT primaryMonitorDpi();

// The DPI of the monitor a window is on.
UINT windowDpi(HWND window);

// The outer size a window of `style` needs around a client area of `client`
// (physical pixels) with the frame drawn for `dpi`.
SIZE outerSizeForClient(SIZE client, DWORD style, UINT dpi);

// The window rectangle of a window of `outer` size centred on `screen` (left and top
// rounded down) and then kept inside `workArea`: a window larger than the work area
// is cut to it, and one that would stick out is moved in.
RECT centredWithin(SIZE outer, const RECT& screen, const RECT& workArea);

// A rectangle's width and height.
inline LONG widthOf(const RECT& r) {
    return r.right - r.left;
}
inline LONG heightOf(const RECT& r) {
    return r.bottom - r.top;
}

// The primary monitor's full rectangle and its work area (without the taskbar).
RECT primaryScreen();
RECT primaryWorkArea();
// The work area of the monitor a window is on.
RECT workAreaOf(HWND window);

}  // namespace orlo::win
