#pragma once
// The window frame in the user's app theme. Windows draws the title bar itself and
// draws it light unless the window asks DWM for the dark one; the page already follows
// the theme, so without this a dark page would sit under a white caption.

#include <windows.h>

namespace orlo::win {

// The user's app theme is dark: "AppsUseLightTheme" is 0 under HKCU, key
// Software\Microsoft\Windows\CurrentVersion\Themes\Personalize. Missing or unreadable: light.
bool appsUseDarkTheme();

// The DWM window attribute that switches the title bar to dark on this Windows build:
// 20 (DWMWA_USE_IMMERSIVE_DARK_MODE) from build 18985 (Windows 10 20H1) on, 19 on
// builds 17763 to 18984 (before it was published), 0 (none) before 17763.
DWORD darkTitleBarAttribute(DWORD windowsBuild);

// The build number of the running Windows (from ntdll, which does not pretend to be an
// older version as GetVersionEx may).
DWORD windowsBuildNumber();

// Asks DWM for a dark or a light title bar on `window`. Best effort: nothing happens on
// builds that have no such attribute or without DWM.
void applyTitleBarTheme(HWND window, bool dark);

// Makes a visible window draw its title bar again now, in the colours last asked of
// DWM. Windows 10 keeps the old caption until the window's activation changes; the
// caption is redrawn by telling the window it is inactive and then what it really is
// (or the other way round), which changes neither the active window nor the focus.
void repaintCaption(HWND window);

// WM_SETTINGCHANGE's lParam names a change of the app theme ("ImmersiveColorSet").
bool isThemeChange(LPARAM settingName);

}  // namespace orlo::win
