// The tray icon: a hidden window on a thread of its own, the icon registered with the
// shell, a menu built fresh on every right click, and a timer that polls the
// connection's state to show it.

#include "platform/windows/tray_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#include "platform/windows/crash_guard_windows.h"
#include "platform/windows/resource_ids_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "util/detached_thread.h"
#include "util/log.h"

namespace orlo::win {
namespace {

// Our structure copies must match the SDK's byte for byte: the system reads them.
static_assert(sizeof(pointW) == sizeof(POINT) && sizeof(pointW) == 8);
static_assert(sizeof(msgW) == sizeof(MSG) && sizeof(msgW) == 48);
static_assert(offsetof(msgW, lParam) == offsetof(MSG, lParam) && offsetof(msgW, pt) == offsetof(MSG, pt));
static_assert(sizeof(wndClassExW) == sizeof(WNDCLASSEXW) && sizeof(wndClassExW) == 80);
static_assert(offsetof(wndClassExW, lpszClassName) == offsetof(WNDCLASSEXW, lpszClassName));
static_assert(offsetof(wndClassExW, hIconSm) == offsetof(WNDCLASSEXW, hIconSm));
static_assert(sizeof(notifyIconDataW) == sizeof(NOTIFYICONDATAW) && sizeof(notifyIconDataW) == 976);
static_assert(offsetof(notifyIconDataW, hWnd) == offsetof(NOTIFYICONDATAW, hWnd));
static_assert(offsetof(notifyIconDataW, uCallbackMessage) == offsetof(NOTIFYICONDATAW, uCallbackMessage));
static_assert(offsetof(notifyIconDataW, hIcon) == offsetof(NOTIFYICONDATAW, hIcon));
static_assert(offsetof(notifyIconDataW, szTip) == offsetof(NOTIFYICONDATAW, szTip));
static_assert(offsetof(notifyIconDataW, guidItem) == offsetof(NOTIFYICONDATAW, guidItem));
static_assert(offsetof(notifyIconDataW, hBalloonIcon) == offsetof(NOTIFYICONDATAW, hBalloonIcon));

constexpr wchar_t kUser32[] = L"user32.dll";
constexpr wchar_t kShell32[] = L"shell32.dll";

constexpr DWORD kNimAdd = 0;
constexpr DWORD kNimModify = 1;
constexpr DWORD kNimDelete = 2;
constexpr UINT kNifMessageIconTip = 7;  // NIF_MESSAGE | NIF_ICON | NIF_TIP
constexpr UINT kNifIconTip = 6;         // NIF_ICON | NIF_TIP
constexpr UINT kNifInfo = 0x10;
constexpr DWORD kNiifWarning = 2;
constexpr UINT kMfString = 0;
constexpr UINT kMfSeparator = 0x0800;
constexpr UINT kTpmBottomAlignReturnCmd = 0x0120;
constexpr wchar_t kTip[] = L"Orlo VPN";

// The functions whose signatures carry our structure copies.
using RegisterClassExFn = ATOM(WINAPI*)(const wndClassExW*);
using GetMessageFn = BOOL(WINAPI*)(msgW*, HWND, UINT, UINT);
using TranslateMessageFn = BOOL(WINAPI*)(const msgW*);
using DispatchMessageFn = LRESULT(WINAPI*)(const msgW*);
using GetCursorPosFn = BOOL(WINAPI*)(pointW*);
using NotifyIconFn = BOOL(WINAPI*)(DWORD, notifyIconDataW*);  // the system's own

BOOL systemNotifyIcon(DWORD message, notifyIconDataW* data) {
    static const auto fn = systemFunction<NotifyIconFn>(kShell32, "Shell_NotifyIconW");
    return fn ? fn(message, data) : FALSE;
}

// Copies `text` into a fixed UTF-16 buffer of the record, cut to fit, NUL-terminated.
template <std::size_t N>
void copyText(WCHAR (&buffer)[N], const std::wstring& text) {
    const std::size_t n = std::min(text.size(), N - 1);
    text.copy(buffer, n);
    buffer[n] = L'\0';
}

// The controller whose window this thread runs; one tray per thread.
thread_local TrayController* currentTray = nullptr;

// A popup menu, destroyed on every way out of showMenu.
class MenuHandle {
public:
    explicit MenuHandle(HMENU menu) : menu_(menu) {}
    ~MenuHandle() {
        if (menu_) {
            if (const auto destroy = ORLO_SYSTEM_FN(kUser32, DestroyMenu)) destroy(menu_);
        }
    }
    MenuHandle(const MenuHandle&) = delete;
    MenuHandle& operator=(const MenuHandle&) = delete;
    HMENU get() const { return menu_; }

private:
    HMENU menu_;
};

// A callback must not take the tray thread down with it.
void runGuarded(const std::function<void()>& fn) {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

std::chrono::milliseconds nextAddRetry(std::chrono::milliseconds previous, std::chrono::milliseconds first,
                                       std::chrono::milliseconds longest) {
    if (previous.count() <= 0) return std::min(first, longest);
    return previous >= longest / 2 ? longest : previous * 2;
}

TrayController::TrayController(Query isConnected, Action onShow, Action onToggle, Action onExit, Action onSessionEnd,
                               TrayOptions options)
    : isConnected(std::move(isConnected)),
      onShow(std::move(onShow)),
      onToggle(std::move(onToggle)),
      onExit(std::move(onExit)),
      onSessionEnd(std::move(onSessionEnd)),
      options_(std::move(options)) {}

std::vector<TrayMenuEntry> TrayController::menuEntries() const {
    bool connected = false;
    if (isConnected) {
        try {
            connected = isConnected();
        } catch (...) {
        }
    }
    return {
        {kMenuShow, L"显示主窗口", kMfString},
        {kMenuToggle, connected ? L"断开连接" : L"立即连接", kMfString},
        {0, L"", kMfSeparator},
        {kMenuExit, L"退出 Orlo VPN", kMfString},
    };
}

void TrayController::dispatchMenuChoice(UINT id) {
    switch (id) {
        case kMenuShow: runGuarded(onShow); break;
        case kMenuToggle: {
            bool wasConnected = false;
            runGuarded([&] { wasConnected = isConnected && isConnected(); });
            runGuarded(onToggle);
            // Set after the connect was asked for, so the next look at the state sees
            // its outcome; and one more look is asked for, in case the outcome came
            // (and was shown) before the flag was set.
            if (!wasConnected) {
                connectRequested_.store(true);
                statusChanged();
            }
            break;
        }
        case kMenuExit: runGuarded(onExit); break;
        default: break;  // 0: dismissed
    }
}

void TrayController::showMenu(HWND window) {
    const auto createPopup = ORLO_SYSTEM_FN(kUser32, CreatePopupMenu);
    const auto append = ORLO_SYSTEM_FN(kUser32, AppendMenuW);
    const auto track = ORLO_SYSTEM_FN(kUser32, TrackPopupMenu);
    const auto foreground = ORLO_SYSTEM_FN(kUser32, SetForegroundWindow);
    const auto post = ORLO_SYSTEM_FN(kUser32, PostMessageW);
    static const auto cursorPos = systemFunction<GetCursorPosFn>(kUser32, "GetCursorPos");
    if (!createPopup || !append || !track) return;

    const MenuHandle menu(createPopup());
    if (!menu.get()) return;
    for (const TrayMenuEntry& e : menuEntries()) {
        append(menu.get(), e.flags, e.id, e.flags == kMfSeparator ? nullptr : e.text.c_str());
    }
    pointW cursor{};
    if (cursorPos) cursorPos(&cursor);
    // Without the window in front, the menu would not close when the user clicks
    // elsewhere.
    if (foreground) foreground(window);
    const UINT chosen = static_cast<UINT>(
        track(menu.get(), kTpmBottomAlignReturnCmd, cursor.x, cursor.y, 0, window, nullptr));
    // A message after the menu closes lets a second right click open it again at once.
    if (post) post(window, WM_NULL, 0, 0);
    dispatchMenuChoice(chosen);
}

BOOL TrayController::notify(DWORD message, notifyIconDataW* data) const {
    return options_.notifyIcon ? options_.notifyIcon(message, data) : systemNotifyIcon(message, data);
}

void TrayController::addIcon() {
    // The look at stopped_ and the add are one step against Stop's: a Stop on another
    // thread between them would delete the icon before it is there, and the add, coming
    // last, would leave it behind a process that then ends without waiting for this
    // thread (most likely at sign-in, where adds are slow and retried). Real Windows
    // keeps such an icon until the mouse passes over it.
    const std::lock_guard lock(iconMu_);
    if (stopped_.load()) return;
    // At sign-in, when start at login runs the program, Explorer may be too busy to
    // answer, and the add times out; "TaskbarCreated" will not come, the taskbar being
    // there already. A time-out can also come although the icon did arrive: an icon
    // the shell knows answers a modify.
    const bool added = notify(kNimAdd, &nid) || notify(kNimModify, &nid);
    if (stopped_.load()) {
        // Stopped on this thread while the shell held the add (a message it sent to our
        // window meanwhile): that Stop's delete came before the icon.
        deleteIcon();
        return;
    }
    if (added) {
        crashGuardTrayIcon(hwnd(), nid.uID);  // a crash deletes it before the process ends
        if (addRetry_.count() > 0) log::info("tray: icon added after retrying");
        addRetry_ = std::chrono::milliseconds(0);
        if (const auto kill = ORLO_SYSTEM_FN(kUser32, KillTimer)) kill(hwnd(), kTrayAddTimer);
        return;
    }
    retryAddLater();
}

void TrayController::retryAddLater() {
    // In tray-only mode the icon is the only way to quit: keep trying for as long as
    // the tray runs, less often the longer the shell refuses.
    addRetry_ = nextAddRetry(addRetry_, options_.addRetryFirst, options_.addRetryLongest);
    log::warn("tray: the shell did not take the icon; next try in ", addRetry_);
    if (const auto setTimer = ORLO_SYSTEM_FN(kUser32, SetTimer))
        setTimer(hwnd(), kTrayAddTimer, static_cast<UINT>(addRetry_.count()), nullptr);
}

void TrayController::deleteIcon() {
    // The shell finds the icon by window and id alone; a record of our own keeps this
    // call (made by Stop on any thread) away from nid, which the tray thread updates.
    crashGuardTrayIcon(nullptr, 0);
    notifyIconDataW record{};
    record.cbSize = sizeof record;
    record.hWnd = hwnd();
    record.uID = 1;
    notify(kNimDelete, &record);
}

void TrayController::loadIcons(HINSTANCE module) {
    normalIcon_ = options_.icon;
    if (!normalIcon_) {
        const auto loadImage = ORLO_SYSTEM_FN(kUser32, LoadImageW);
        // The notification area shows small icons at the system's scale: 16 pixels at
        // 100 %, 24 at 150 %, 32 at 200 %. Loading the icon group's image for that size
        // keeps the icon sharp where a fixed 16 x 16 would be stretched.
        const auto metrics = ORLO_SYSTEM_FN(kUser32, GetSystemMetrics);
        const int small = metrics ? metrics(SM_CXSMICON) : 0;
        const int size = small > 0 ? small : 16;
        if (loadImage)
            ownIcon_ = IconHandle(
                static_cast<HICON>(loadImage(module, MAKEINTRESOURCEW(ORLO_IDI_APP), IMAGE_ICON, size, size, 0)));
        normalIcon_ = ownIcon_.get();
    }
    greyedIcon_ = makeGreyedIcon(normalIcon_);
}

void TrayController::showConnection(TrayConnection connection, bool proxyTakenOver) {
    const bool connected = connection == TrayConnection::Connected;
    nid.hIcon = connected || !greyedIcon_.get() ? normalIcon_ : greyedIcon_.get();
    copyText(nid.szTip, trayTip(connection, proxyTakenOver));
    shown_ = connection;
    shownTakenOver_ = proxyTakenOver;
}

TrayStatus TrayController::readStatus() const {
    TrayStatus now;
    runGuarded([&] { now = options_.status(); });
    return now;
}

void TrayController::showStatus() {
    if (!options_.status) return;
    // Taken before the state is read: a connect asked for after this point is seen by
    // the next look, with the state it produced.
    const bool requested = connectRequested_.exchange(false);
    const TrayStatus now = readStatus();
    if (requested) watch_.connectRequested();
    if (now.connection != shown_ || now.proxyTakenOver != shownTakenOver_) {
        showConnection(now.connection, now.proxyTakenOver);
        notifyIconDataW change = nid;
        change.uFlags = kNifIconTip;
        notify(kNimModify, &change);
    }
    const std::string balloon = watch_.next(now);
    if (balloon.empty()) return;
    bool inFront = false;
    runGuarded([&] { inFront = options_.windowInFront && options_.windowInFront(); });
    // The page shows the same text in its error line; a balloon is for a user who is
    // not looking at it.
    if (!inFront) showBalloon(balloon);
}

void TrayController::showBalloon(const std::string& text) {
    notifyIconDataW balloon = nid;
    balloon.uFlags = kNifInfo;
    copyText(balloon.szInfo, widen(text));
    copyText(balloon.szInfoTitle, kTip);
    balloon.dwInfoFlags = kNiifWarning;
    notify(kNimModify, &balloon);
}

void TrayController::run() {
    static const auto registerClass = systemFunction<RegisterClassExFn>(kUser32, "RegisterClassExW");
    static const auto getMessage = systemFunction<GetMessageFn>(kUser32, "GetMessageW");
    static const auto translate = systemFunction<TranslateMessageFn>(kUser32, "TranslateMessage");
    static const auto dispatch = systemFunction<DispatchMessageFn>(kUser32, "DispatchMessageW");
    const auto createWindow = ORLO_SYSTEM_FN(kUser32, CreateWindowExW);
    const auto registerMessage = ORLO_SYSTEM_FN(kUser32, RegisterWindowMessageW);
    const auto filterMessage = ORLO_SYSTEM_FN(kUser32, ChangeWindowMessageFilterEx);

    struct EndMark {
        std::atomic<bool>& ended;
        ~EndMark() { ended.store(true, std::memory_order_release); }
    } endMark{ended_};
    if (!registerClass || !getMessage || !translate || !dispatch || !createWindow) return;

    if (stopped_.load()) return;  // stopped before it began: no window, no icon
    currentTray = this;
    const HINSTANCE module = GetModuleHandleW(nullptr);
    wndClassExW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TrayController::windowProc;
    wc.hInstance = module;
    wc.lpszClassName = kTrayWindowClass;
    registerClass(&wc);  // fails harmlessly when an earlier tray registered it

    // An ordinary hidden top-level window, never shown: unlike a message-only window
    // it receives broadcasts (TaskbarCreated, the end-of-session messages).
    const HWND window = createWindow(0, kTrayWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
    if (!window) return;

    // Explorer announces a restart (which drops every icon) with this broadcast. An
    // elevated process must let it through explicitly: it comes from a lower level.
    taskbarCreated_ = registerMessage ? registerMessage(L"TaskbarCreated") : 0;
    if (taskbarCreated_ && filterMessage) filterMessage(window, taskbarCreated_, MSGFLT_ALLOW, nullptr);

    loadIcons(module);
    nid = notifyIconDataW{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = 1;
    nid.uFlags = kNifMessageIconTip;
    nid.uCallbackMessage = kTrayCallbackMessage;
    nid.hIcon = normalIcon_;
    copyText(nid.szTip, kTip);
    if (options_.status) {
        const TrayStatus now = readStatus();
        showConnection(now.connection, now.proxyTakenOver);  // the icon starts out showing the state
    }
    hwnd_.store(window);
    // A Stop that found no window yet left its request in stopped_; honour it here, so
    // a tray started just before the program quits does not linger. (Stop reads hwnd_
    // after setting stopped_, so one side or both always see the other.)
    if (stopped_.load()) {
        if (const auto destroy = ORLO_SYSTEM_FN(kUser32, DestroyWindow)) destroy(window);
        currentTray = nullptr;
        return;
    }
    addIcon();
    // Asked again now that the window is there: a change made before statusChanged()
    // could post to it is shown, and a failure that came before the icon (an
    // auto-connect's) is told now.
    if (options_.status) showStatus();

    msgW msg{};
    while (static_cast<int>(getMessage(&msg, nullptr, 0, 0)) > 0) {
        translate(&msg);
        dispatch(&msg);
    }
    currentTray = nullptr;
}

void TrayController::statusChanged() {
    const HWND window = hwnd();
    if (!window || stopped_.load()) return;
    if (const auto post = ORLO_SYSTEM_FN(kUser32, PostMessageW)) post(window, kTrayStatusMessage, 0, 0);
}

void TrayController::Stop() {
    HWND window = nullptr;
    {
        // One step against addIcon's (see there): an add under way finishes first.
        const std::lock_guard lock(iconMu_);
        // Once only: after the first call the window may be gone and its handle reused.
        if (stopped_.exchange(true)) return;
        window = hwnd();
        if (!window) return;  // the tray thread sees stopped_ and shows nothing
        deleteIcon();         // the icon vanishes now, before the thread reacts
    }
    if (const auto post = ORLO_SYSTEM_FN(kUser32, PostMessageW)) post(window, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK TrayController::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TrayController* tray = currentTray;
    if (tray && tray->hwnd() == window) return tray->handle(window, message, wParam, lParam);
    const auto defProc = ORLO_SYSTEM_FN(kUser32, DefWindowProcW);
    return defProc ? defProc(window, message, wParam, lParam) : 0;
}

LRESULT TrayController::handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DESTROY:
            deleteIcon();
            if (const auto quit = ORLO_SYSTEM_FN(kUser32, PostQuitMessage)) quit(0);
            return 0;
        case WM_CLOSE:
            if (const auto destroy = ORLO_SYSTEM_FN(kUser32, DestroyWindow)) destroy(window);
            return 0;
        case kTrayCallbackMessage:
            // Classic notification form: lParam is the mouse message itself.
            switch (static_cast<UINT>(lParam & 0xffffffff)) {
                case WM_LBUTTONUP: runGuarded(onShow); break;
                case WM_RBUTTONUP: showMenu(window); break;
                default: break;
            }
            return 0;
        case kTrayStatusMessage:
            showStatus();
            return 0;
        case WM_TIMER:
            if (wParam == kTrayAddTimer) {
                if (const auto kill = ORLO_SYSTEM_FN(kUser32, KillTimer)) kill(window, kTrayAddTimer);
                if (!stopped_.load()) addIcon();
            }
            return 0;
        case WM_QUERYENDSESSION:
            // Never hold up a log-off; the work is done once it is certain (below).
            return TRUE;
        case WM_ENDSESSION:
            // The session ends once every window has returned from this message, so
            // what must happen first (switching the system proxy off) happens here,
            // and the icon goes now: the process may be ended at any moment after.
            if (wParam) {
                runGuarded(onSessionEnd);
                Stop();
            }
            return 0;
        default:
            break;
    }
    if (taskbarCreated_ != 0 && message == taskbarCreated_) {
        // The shell restarted and forgot every icon: add ours again, unless stopping. A
        // new shell gets the first try's short wait again if it refuses.
        if (!stopped_.load()) {
            log::info("tray: Explorer restarted; adding the icon again");
            addRetry_ = std::chrono::milliseconds(0);
            addIcon();
        }
        return 0;
    }
    const auto defProc = ORLO_SYSTEM_FN(kUser32, DefWindowProcW);
    return defProc ? defProc(window, message, wParam, lParam) : 0;
}

std::shared_ptr<TrayController> StartTray(TrayController::Query isConnected, TrayController::Action onShow,
                                          TrayController::Action onToggle, TrayController::Action onExit,
                                          TrayController::Action onSessionEnd, TrayOptions options) {
    auto tray = std::make_shared<TrayController>(std::move(isConnected), std::move(onShow), std::move(onToggle),
                                                 std::move(onExit), std::move(onSessionEnd), std::move(options));
    startDetached([tray] { tray->run(); });
    return tray;
}

}  // namespace orlo::win
