#pragma once
// The notification-area icon with its three-item menu. The icon, its hidden owner
// window (class "OrloVPNTrayWindow") and their message loop live on a thread of their
// own. The controller knows nothing of the connection: the shell hands it callbacks,
// and a query of the connection's state that the tray thread asks whenever it is told
// of a change (statusChanged) to show it: the icon (greyed while not connected), the
// tooltip, and a balloon when a connect fails or the connection drops while the user
// is not looking at the window. Nothing else wakes the tray thread: no timer runs
// while the state stands still.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/windows/tray_icon_windows.h"
#include "platform/windows/tray_status_windows.h"

namespace orlo::win {

// Our own copies of the four Windows structures the tray passes to the system, in
// their published 64-bit layouts (checked against the SDK's at compile time).
struct pointW {
    LONG x;
    LONG y;
};
struct msgW {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    pointW pt;
    DWORD lPrivate;
};
struct wndClassExW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};
struct notifyIconDataW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uTimeoutOrVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};

inline constexpr wchar_t kTrayWindowClass[] = L"OrloVPNTrayWindow";
inline constexpr UINT kTrayCallbackMessage = 0x8001;  // WM_APP + 1
inline constexpr UINT kTrayStatusMessage = 0x8002;    // WM_APP + 2: the state changed, ask it
inline constexpr UINT_PTR kTrayAddTimer = 2;          // WM_TIMER id of the next try to add the icon
inline constexpr UINT kMenuShow = 1001;
inline constexpr UINT kMenuToggle = 1002;
inline constexpr UINT kMenuExit = 1003;

// One entry of the tray menu as it is appended (id 0 and no text for the separator).
struct TrayMenuEntry {
    UINT id;
    std::wstring text;
    UINT flags;  // MF_STRING (0) or MF_SEPARATOR (0x0800)
};

// Shell_NotifyIconW's signature with our structure copy.
using NotifyIconFn = std::function<BOOL(DWORD message, notifyIconDataW* data)>;

// How the tray shows the connection's state, and its seams.
struct TrayOptions {
    // The connection's state, asked on the tray thread when the tray starts and after
    // each statusChanged(). Absent: the icon stays the application icon and the
    // tooltip "Orlo VPN".
    std::function<TrayStatus()> status;
    // Whether the user is looking at the control page's window; a balloon is shown
    // only when this answers false. Absent: never in front.
    std::function<bool()> windowInFront;
    // The system's Shell_NotifyIconW when empty. Called from the tray thread and from
    // whichever thread calls Stop.
    NotifyIconFn notifyIcon;
    // The icon to show while connected (and to grey otherwise); the executable's
    // application icon when null. The caller keeps it alive for the tray's life.
    HICON icon = nullptr;
    // A failed add of the icon is tried again after addRetryFirst, then after twice
    // the last wait each time, at most addRetryLongest apart, for as long as the tray
    // runs (see nextAddRetry).
    std::chrono::milliseconds addRetryFirst{1000};
    std::chrono::milliseconds addRetryLongest{60000};
};

// The wait before the next try to add the icon, after waiting `previous` before the
// last one (zero: no try has failed yet): first, then doubled, never above longest.
std::chrono::milliseconds nextAddRetry(std::chrono::milliseconds previous, std::chrono::milliseconds first,
                                       std::chrono::milliseconds longest);

class TrayController {
public:
    using Query = std::function<bool()>;
    using Action = std::function<void()>;

    // Any callback may be empty. onSessionEnd runs when Windows ends the log-on
    // (WM_ENDSESSION); it must finish what has to happen before the process is ended.
    TrayController(Query isConnected, Action onShow, Action onToggle, Action onExit, Action onSessionEnd = {},
                   TrayOptions options = {});
    TrayController(const TrayController&) = delete;
    TrayController& operator=(const TrayController&) = delete;

    // The connection's state has changed: the tray thread asks it and shows it. Any
    // thread; it only posts a message. Before the window exists it does nothing: the
    // tray thread asks the state once its window is there.
    void statusChanged();

    // Removes the icon and ends the tray thread. Any thread, also from inside a
    // callback; a second call does nothing. Called before the tray thread has made its
    // window, it is remembered: the thread then ends without showing the icon. Called
    // while the tray thread adds the icon, it waits for that add and then deletes it:
    // when it returns, no icon of ours is left (the process may end right after).
    void Stop();

    // The body of the tray thread (StartTray runs it): window, icon, message loop.
    void run();
    // Builds, shows and destroys the menu; runs the chosen item's callback.
    void showMenu(HWND window);

    // The menu's entries, item 1002's text following isConnected at this moment.
    std::vector<TrayMenuEntry> menuEntries() const;
    // Runs the callback of a chosen menu id; unknown ids and absent callbacks do nothing.
    // A toggle that asked for a connect is remembered for the next look at the state (see
    // TrayStatusWatch). Any thread.
    void dispatchMenuChoice(UINT id);

    // The hidden window, 0 until the tray thread has created it.
    // (Sequentially consistent, as Stop and run rely on seeing each other's writes.)
    HWND hwnd() const { return hwnd_.load(); }
    // True once the tray thread has left its message loop (or failed to start).
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL notify(DWORD message, notifyIconDataW* data) const;
    // Tray thread: adds the icon, or schedules the next try when the shell refuses.
    void addIcon();
    void retryAddLater();
    void deleteIcon();
    void loadIcons(HINSTANCE module);
    // Tray thread: the state's icon and tooltip into nid.
    void showConnection(TrayConnection connection, bool proxyTakenOver);
    TrayStatus readStatus() const;
    // Tray thread, once the icon is added: asks for the state, shows it, and shows a
    // balloon when one is due.
    void showStatus();
    void showBalloon(const std::string& text);

    std::atomic<HWND> hwnd_{nullptr};
    // The icon's record as the tray thread last registered it; only that thread
    // touches it once the thread runs (Stop deletes the icon with a record of its own).
    notifyIconDataW nid{};
    const Query isConnected;
    const Action onShow;
    const Action onToggle;
    const Action onExit;
    const Action onSessionEnd;
    const TrayOptions options_;
    UINT taskbarCreated_ = 0;  // the shell's "TaskbarCreated" broadcast, 0 if unregistered
    // Tray thread: the wait before the pending retry of the add; zero when the icon is in.
    std::chrono::milliseconds addRetry_{0};
    // Tray thread only: the two icons and what the last look at the state showed.
    IconHandle ownIcon_;  // the executable's icon, when loaded here
    HICON normalIcon_ = nullptr;
    IconHandle greyedIcon_;
    TrayStatusWatch watch_;
    TrayConnection shown_ = TrayConnection::Idle;
    bool shownTakenOver_ = false;
    std::atomic<bool> connectRequested_{false};
    // Held by addIcon from its look at stopped_ to the end of its add, and by Stop from
    // setting stopped_ to the end of its delete: whichever comes second sees the first
    // done. Recursive: a Stop on the tray thread can come from a message the shell
    // sends to our window while an add waits for it (WM_ENDSESSION).
    std::recursive_mutex iconMu_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> ended_{false};
};

// Makes the controller and starts the tray thread; returns at once, before the window
// or the icon exists. The thread is never joined; it keeps the controller alive too.
std::shared_ptr<TrayController> StartTray(TrayController::Query isConnected, TrayController::Action onShow,
                                          TrayController::Action onToggle, TrayController::Action onExit,
                                          TrayController::Action onSessionEnd = {}, TrayOptions options = {});

}  // namespace orlo::win
