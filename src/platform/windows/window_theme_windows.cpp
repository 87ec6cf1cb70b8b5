#include "platform/windows/window_theme_windows.h"

#include <dwmapi.h>

#include "platform/windows/registry_windows.h"
#include "platform/windows/system_library_windows.h"

namespace orlo::win {
namespace {

constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// RtlGetVersion's record (RTL_OSVERSIONINFOW), declared here: ntdll has no import
// library in this build and its header is not part of the SDK's user-mode set.
struct OsVersionInfo {
    ULONG size;
    ULONG major;
    ULONG minor;
    ULONG build;
    ULONG platform;
    WCHAR servicePack[128];
};
using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfo*);

}  // namespace

bool appsUseDarkTheme() {
    const RegKey key = RegKey::open(HKEY_CURRENT_USER, kPersonalizeKey, KEY_QUERY_VALUE);
    const auto light = key.readInteger(L"AppsUseLightTheme");
    return light && *light == 0;
}

DWORD darkTitleBarAttribute(DWORD windowsBuild) {
    if (windowsBuild >= 18985) return 20;
    if (windowsBuild >= 17763) return 19;
    return 0;
}

DWORD windowsBuildNumber() {
    static const DWORD build = [] {
        const auto getVersion = systemFunction<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
        OsVersionInfo info{};
        info.size = sizeof info;
        return getVersion && getVersion(&info) == 0 ? static_cast<DWORD>(info.build) : DWORD{0};
    }();
    return build;
}

void applyTitleBarTheme(HWND window, bool dark) {
    const DWORD attribute = darkTitleBarAttribute(windowsBuildNumber());
    if (!attribute) return;
    const auto setAttribute = ORLO_SYSTEM_FN(L"dwmapi.dll", DwmSetWindowAttribute);
    if (!setAttribute) return;
    const BOOL value = dark ? TRUE : FALSE;
    setAttribute(window, attribute, &value, sizeof value);
}

void repaintCaption(HWND window) {
    if (!window || !IsWindowVisible(window)) return;  // it draws in the new colours when shown
    // WM_NCACTIVATE only draws the caption as active or inactive (DefWindowProc); it
    // is sent, not posted, so the pair is over before anything else runs.
    const BOOL active = GetActiveWindow() == window;
    SendMessageW(window, WM_NCACTIVATE, !active, 0);
    SendMessageW(window, WM_NCACTIVATE, active, 0);
    RedrawWindow(window, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
}

bool isThemeChange(LPARAM settingName) {
    const auto* name = reinterpret_cast<const wchar_t*>(settingName);
    return name && lstrcmpW(name, L"ImmersiveColorSet") == 0;
}

}  // namespace orlo::win
