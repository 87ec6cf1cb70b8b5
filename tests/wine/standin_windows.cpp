// A stand-in program for tests under Wine: placed where the shell looks for Edge or
// Chrome, or started through relaunchAsAdmin, it records how it was started, shows a
// window as a browser would, and stays alive for as long as the test wants or until
// its window is closed.
//
//   <own path>.args  its arguments (after the program name), one per line, UTF-8,
//                    followed by a line "cwd=<current folder>"; written whole at once
//   <own path>.hold  while this file exists the program keeps running (at most 120 s)
//   <own path>.exit  written when it ends: "closed" (its window got WM_CLOSE),
//                    "released" (the hold file went away) or "timeout"
//
// The window: class "OrloVPNStandinWindow", title "stand-in browser", visible.
// Exit status 0.

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring ownPath() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return std::wstring(buf, n);
}

void writeWhole(const std::wstring& path, const std::string& bytes) {
    const std::wstring temp = path + L".tmp";
    HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool windowClosed = false;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        windowClosed = true;
        DestroyWindow(window);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND showWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrloVPNStandinWindow";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"stand-in browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 200,
                           120, nullptr, nullptr, wc.hInstance, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring self = ownPath();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string record;
    for (int i = 1; argv && i < argc; ++i) record += utf8(argv[i]) + "\n";
    if (argv) LocalFree(argv);
    wchar_t cwd[32768];
    const DWORD n = GetCurrentDirectoryW(32768, cwd);
    record += "cwd=" + utf8(std::wstring(cwd, n)) + "\n";
    showWindow();  // first, so that a test that sees the record finds the window
    writeWhole(self + L".args", record);

    const std::wstring hold = self + L".hold";
    const char* reason = "timeout";
    for (int i = 0; i < 2400; ++i) {
        if (GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES) {
            reason = "released";
            break;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (windowClosed) {
            reason = "closed";
            break;
        }
    }
    writeWhole(self + L".exit", std::string(reason) + "\n");
    return 0;
}
