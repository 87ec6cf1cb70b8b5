#pragma once
// A hidden window that hears Windows end the log-on. Windows asks every top-level
// window before a log-off or shutdown (WM_QUERYENDSESSION) and then tells it the
// session really ends (WM_ENDSESSION); the process may be ended as soon as its windows
// have returned from that message. Modes of the shell without a tray (the app-window
// mode) keep one of these on the main thread, whose message loop must run.

#include <windows.h>

#include <functional>

namespace orlo::win {

inline constexpr wchar_t kSessionWindowClass[] = L"OrloVPNSessionWindow";

class SessionEndWatcher {
public:
    // `onSessionEnd` runs on this thread when the session ends (not when a log-off is
    // merely proposed, nor when it is cancelled).
    explicit SessionEndWatcher(std::function<void()> onSessionEnd);
    ~SessionEndWatcher();
    SessionEndWatcher(const SessionEndWatcher&) = delete;
    SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

    HWND window() const { return hwnd_; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    std::function<void()> onSessionEnd_;
    HWND hwnd_ = nullptr;
};

// Waits until `process` has ended, running this thread's messages meanwhile (so the
// watcher above hears the end of the session). A failed wait returns at once.
void waitWhileRunningMessages(HANDLE process);

}  // namespace orlo::win
