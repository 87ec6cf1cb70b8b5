/*
 * Turns window messages about log-off, sleep and wake into callbacks through a hidden top-level
 * window. The constructor passes `this` along at creation; the window procedure stores it in the
 * window and finds the callbacks through it. They run only while the creating thread handles its
 * messages, which waitWhileRunningMessages does during its wait.
 */
#include "platform/windows/session_end_windows.h"

namespace orlo::win {

namespace {

// An exception must not unwind out of a window procedure into the system code that called it, so
// it is swallowed here.
void runGuarded(const std::function<void()>& f) {
    if (!f) return;
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

SessionEndWatcher::SessionEndWatcher(std::function<void()> onSessionEnd, PowerHandlers power)
    : onSessionEnd_(std::move(onSessionEnd)), power_(std::move(power)) {
    const HINSTANCE module = GetModuleHandleW(nullptr);
    // The class is registered once per process and later watchers reuse this result, a failure
    // included; hwnd_ then stays null and no message arrives.
    static const bool registered = [module] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &SessionEndWatcher::windowProc;
        wc.hInstance = module;
        wc.lpszClassName = kSessionWindowClass;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return;
    // A top-level window that is never shown: message-only windows get no session
    // messages.
    hwnd_ = CreateWindowExW(0, kSessionWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, module, this);
}

SessionEndWatcher::~SessionEndWatcher() {
    if (hwnd_) {
        // DestroyWindow still sends messages to windowProc; with the pointer cleared first they
        // find no half-destroyed watcher.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

LRESULT CALLBACK SessionEndWatcher::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<SessionEndWatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;  // never hold up a log-off
        case WM_ENDSESSION:
            if (wParam && self) runGuarded(self->onSessionEnd_);
            return 0;
        case WM_POWERBROADCAST:
            if (self && wParam == PBT_APMSUSPEND) runGuarded(self->power_.suspending);
            if (self && (wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND))
                runGuarded(self->power_.resumed);
            return TRUE;  // never deny a suspend
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

void waitWhileRunningMessages(HANDLE process) {
    for (;;) {
        // MWMO_INPUTAVAILABLE also ends the wait for messages already seen but still queued, which
        // would otherwise sit until new input came.
        const DWORD rc = MsgWaitForMultipleObjectsEx(1, &process, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (rc != WAIT_OBJECT_0 + 1) return;  // the process ended, or the wait failed
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

}  // namespace orlo::win
