// The baseline of the Windows idle benchmark (bench/windows_idle_bench.py): the least a
// tray program can be. One thread, one hidden top-level window, one notification-area
// icon and a message loop; nothing else runs.
//
// For a fair comparison it is built with OrloVPN.exe's own compile and link settings
// and resources (icon, manifest), and it loads the system DLLs the program has loaded
// when it sits idle in tray-only mode, so their own start-up cost (their data, their
// heaps, the Wine side of them) is on both sides. DLLs those bring in themselves
// (combase, rpcrt4, ...) follow by themselves; the benchmark prints any
// difference between the two processes' DLL lists.

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/resource_ids_windows.h"

namespace {

constexpr UINT kTrayCallback = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"OrloTrayBaselineWindow";

// What OrloVPN.exe binds from the system folder by the time it is idle in tray-only
// mode (user32, gdi32, kernel32, msvcrt and ws2_32 are imported by both).
constexpr const wchar_t* kIdleDlls[] = {
    L"advapi32.dll", L"shell32.dll", L"ole32.dll",   L"winhttp.dll", L"dbghelp.dll",
    L"bcrypt.dll",   L"crypt32.dll", L"shcore.dll",  L"uxtheme.dll",
};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    // Kept loaded until the process ends, as the program keeps them.
    for (const wchar_t* dll : kIdleDlls) LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc)) return 1;
    // A hidden top-level window, never shown, as the program's tray has.
    const HWND window = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;

    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayCallback;
    nid.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ORLO_IDI_APP), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    lstrcpynW(nid.szTip, L"Orlo VPN", ARRAYSIZE(nid.szTip));
    Shell_NotifyIconW(NIM_ADD, &nid);

    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    Shell_NotifyIconW(NIM_DELETE, &nid);
    return 0;
}
