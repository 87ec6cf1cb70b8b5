#pragma once
// The notification-area icon with its three-item menu. The icon, its hidden owner
// window (class "OrloVPNTrayWindow") and their message loop live on a thread of their
// own. The controller knows nothing of the connection: the shell hands it callbacks.

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
inline constexpr UINT kMenuShow = 1001;
inline constexpr UINT kMenuToggle = 1002;
inline constexpr UINT kMenuExit = 1003;

// One entry of the tray menu as it is appended (id 0 and no text for the separator).
struct TrayMenuEntry {
    UINT id;
    std::wstring text;
    UINT flags;  // MF_STRING (0) or MF_SEPARATOR (0x0800)
};

class TrayController {
public:
    using Query = std::function<bool()>;
    using Action = std::function<void()>;

    // Any callback may be empty. onSessionEnd runs when Windows ends the log-on
    // (WM_ENDSESSION); it must finish what has to happen before the process is ended.
    TrayController(Query isConnected, Action onShow, Action onToggle, Action onExit, Action onSessionEnd = {});
    TrayController(const TrayController&) = delete;
    TrayController& operator=(const TrayController&) = delete;

    // Removes the icon and ends the tray thread. Any thread, also from inside a
    // callback; a second call does nothing. Called before the tray thread has made its
    // window, it is remembered: the thread then ends without showing the icon.
    void Stop();

    // The body of the tray thread (StartTray runs it): window, icon, message loop.
    void run();
    // Builds, shows and destroys the menu; runs the chosen item's callback.
    void showMenu(HWND window);

    // The menu's entries, item 1002's text following isConnected at this moment.
    std::vector<TrayMenuEntry> menuEntries() const;
    // Runs the callback of a chosen menu id; unknown ids and absent callbacks do nothing.
    void dispatchMenuChoice(UINT id) const;

    // The hidden window, 0 until the tray thread has created it.
    // (Sequentially consistent, as Stop and run rely on seeing each other's writes.)
    HWND hwnd() const { return hwnd_.load(); }
    // True once the tray thread has left its message loop (or failed to start).
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void addIcon();
    void deleteIcon();

    std::atomic<HWND> hwnd_{nullptr};
    notifyIconDataW nid{};  // written by the tray thread before hwnd_ is published
    const Query isConnected;
    const Action onShow;
    const Action onToggle;
    const Action onExit;
    const Action onSessionEnd;
    UINT taskbarCreated_ = 0;  // the shell's "TaskbarCreated" broadcast, 0 if unregistered
    std::atomic<bool> stopped_{false};
    std::atomic<bool> ended_{false};
};

// Makes the controller and starts the tray thread; returns at once, before the window
// or the icon exists. The thread is never joined; it keeps the controller alive too.
std::shared_ptr<TrayController> StartTray(TrayController::Query isConnected, TrayController::Action onShow,
                                          TrayController::Action onToggle, TrayController::Action onExit,
                                          TrayController::Action onSessionEnd = {});

}  // namespace orlo::win
