#pragma once
// The page's own background and muted text colours, light and dark, so the window
// looks like the page while the page is not there yet, and the browser control starts
// in the page's background.

#include <windows.h>

namespace orlo::win {

inline constexpr COLORREF kLightBackground = RGB(0xf4, 0xf6, 0xfb);
inline constexpr COLORREF kLightText = RGB(0x6b, 0x72, 0x80);
inline constexpr COLORREF kDarkBackground = RGB(0x11, 0x18, 0x27);
inline constexpr COLORREF kDarkText = RGB(0x9c, 0xa3, 0xaf);

inline COLORREF pageBackground(bool dark) {
    return dark ? kDarkBackground : kLightBackground;
}

}  // namespace orlo::win
