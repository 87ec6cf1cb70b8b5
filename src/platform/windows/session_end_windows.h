#pragma once
// A hidden window that hears what Windows tells every top-level window of the
// session: the end of the log-on, and sleep and wake.
//
// The end of the log-on: Windows asks every top-level window before a log-off or
// shutdown (WM_QUERYENDSESSION) and then tells it the session really ends
// (WM_ENDSESSION); the process may be ended as soon as its windows have returned from
// that message. Modes of the shell without a tray (the app-window mode) keep one of
// these on the main thread, whose message loop must run.
//
// Sleep and wake: WM_POWERBROADCAST reaches every top-level window, hidden ones
// included (a message-only window gets none): PBT_APMSUSPEND before the system sleeps
// (it waits about two seconds for the answers), PBT_APMRESUMEAUTOMATIC and, when a
// user is there, PBT_APMRESUMESUSPEND after it wakes. The program keeps one window of
// this kind for them, in every mode of the shell, on a thread of its own
// (platform/windows/system_events_windows.h); its handlers only hand the event on.

#include <windows.h>

#include <functional>

namespace orlo::win {

inline constexpr wchar_t kSessionWindowClass[] = L"OrloVPNSessionWindow";

// What the window does with sleep and wake; either may be empty. Each runs inside the
// window procedure and must return at once (record the event, wake a worker).
struct PowerHandlers {
    std::function<void()> suspending;  // PBT_APMSUSPEND
    std::function<void()> resumed;     // PBT_APMRESUMEAUTOMATIC or PBT_APMRESUMESUSPEND
};

class SessionEndWatcher {
public:
    // `onSessionEnd` runs on this thread when the session ends (not when a log-off is
    // merely proposed, nor when it is cancelled); it may be empty.
    explicit SessionEndWatcher(std::function<void()> onSessionEnd, PowerHandlers power = {});
    ~SessionEndWatcher();
    SessionEndWatcher(const SessionEndWatcher&) = delete;
    SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

    HWND window() const { return hwnd_; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    std::function<void()> onSessionEnd_;
    PowerHandlers power_;
    HWND hwnd_ = nullptr;
};

// Waits until `process` has ended, running this thread's messages meanwhile (so the
// watcher above hears the end of the session). A failed wait returns at once.
void waitWhileRunningMessages(HANDLE process);

}  // namespace orlo::win
