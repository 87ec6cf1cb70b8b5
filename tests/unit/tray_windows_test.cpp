// The tray under Wine: its hidden window, the mouse messages of the icon, the menu's
// entries, stopping, the shell's restart broadcast, the end of the log-on, and what
// it shows of the connection (icon, tooltip, balloon) -- seen through a recording
// Shell_NotifyIconW that passes every call on to Wine's. Wine keeps no tooltip or
// balloon a test could read back; real Windows shows the tooltip on hover and the
// balloon as a notification (a toast on Windows 10 and 11) with the icon's title.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/windows/text_windows.h"
#include "platform/windows/tray_windows.h"
#include "support/gate.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using orlo::testing::win::sendBounded;
using orlo::testing::win::waitUntil;

// Every Shell_NotifyIconW call of a tray, recorded, then passed on to the system.
class NotifyLog {
public:
    struct Call {
        DWORD message;
        UINT flags;
        HWND window;
        HICON icon;
        std::wstring tip, info, infoTitle;
    };
    NotifyIconFn fn() {
        return [this](DWORD message, notifyIconDataW* d) {
            {
                std::lock_guard lock(mu_);
                calls_.push_back(Call{message, d->uFlags, d->hWnd, d->hIcon, d->szTip, d->szInfo, d->szInfoTitle});
            }
            return Shell_NotifyIconW(message, reinterpret_cast<NOTIFYICONDATAW*>(d));
        };
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<Call> balloons() const {
        std::vector<Call> out;
        for (const Call& c : calls())
            if (c.message == NIM_MODIFY && (c.flags & NIF_INFO)) out.push_back(c);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};

// A 16 x 16 icon in one colour, its top row transparent (a 32-bit icon with alpha).
IconHandle colouredIcon() {
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = 16;
    format.bmiHeader.biHeight = -16;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP colour = CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* px = static_cast<std::uint32_t*>(bits);
    for (int i = 0; i < 256; ++i) px[i] = i < 16 ? 0 : 0xffd03020;  // ARGB: opaque red-orange
    const std::vector<BYTE> maskBits(32, 0);
    const HBITMAP mask = CreateBitmap(16, 16, 1, 1, maskBits.data());
    ICONINFO info{TRUE, 0, 0, mask, colour};
    IconHandle icon(CreateIconIndirect(&info));
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

// An icon's colour pixels as 0xAARRGGBB, rows top down, and its width.
std::vector<std::uint32_t> pixelsOf(HICON icon, int& width) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return {};
    BITMAP shape{};
    GetObjectW(info.hbmColor, sizeof shape, &shape);
    width = shape.bmWidth;
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = shape.bmWidth;
    format.bmiHeader.biHeight = -shape.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> px(static_cast<std::size_t>(shape.bmWidth) * shape.bmHeight);
    const HDC dc = GetDC(nullptr);
    GetDIBits(dc, info.hbmColor, 0, shape.bmHeight, px.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return px;
}

// A running tray whose callbacks count their calls and note their thread.
class TrayFixture : public ::testing::Test {
protected:
    void start(TrayController::Query isConnected = {}, TrayOptions options = {}) {
        tray = StartTray(
            std::move(isConnected), [this] { count(shows); }, [this] { count(toggles); }, [this] { count(exits); },
            [this] { count(sessionEnds); }, std::move(options));
        ASSERT_TRUE(waitUntil([&] { return tray->hwnd() != nullptr; })) << "tray window never appeared";
    }
    void TearDown() override {
        if (tray) {
            tray->Stop();
            waitUntil([&] { return tray->ended(); });
        }
    }
    void count(std::atomic<int>& n) {
        callbackThread = GetCurrentThreadId();
        ++n;
    }
    // Delivers an icon notification on the tray thread and returns once it is handled.
    void click(LPARAM mouseMessage) {
        EXPECT_TRUE(sendBounded(tray->hwnd(), kTrayCallbackMessage, 1, mouseMessage)) << "the tray did not answer";
    }

    std::shared_ptr<TrayController> tray;
    std::atomic<int> shows{0}, toggles{0}, exits{0}, sessionEnds{0};
    std::atomic<DWORD> callbackThread{0};
};

TEST_F(TrayFixture, TheHiddenWindowHasTheFixedClassAndIsNeverShown) {
    start();
    wchar_t cls[64] = {};
    GetClassNameW(tray->hwnd(), cls, 64);
    EXPECT_STREQ(cls, L"OrloVPNTrayWindow");
    EXPECT_EQ(FindWindowW(L"OrloVPNTrayWindow", nullptr), tray->hwnd());
    EXPECT_FALSE(IsWindowVisible(tray->hwnd()));
    EXPECT_EQ(GetParent(tray->hwnd()), nullptr);
    EXPECT_NE(GetWindowThreadProcessId(tray->hwnd(), nullptr), GetCurrentThreadId());
}

TEST_F(TrayFixture, OnlyALeftButtonUpShowsOnTheTrayThread) {
    start();
    for (UINT m : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_MBUTTONUP}) click(m);
    EXPECT_EQ(shows, 0);
    click(WM_LBUTTONUP);
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(callbackThread, GetWindowThreadProcessId(tray->hwnd(), nullptr));
    // Only the low 32 bits of lParam count.
    click(static_cast<LPARAM>(0x500000000LL | WM_LBUTTONUP));
    EXPECT_EQ(shows, 2);
    EXPECT_EQ(toggles + exits, 0);
}

TEST(TrayMenu, EntriesFollowIsConnected) {
    auto entries = [](TrayController::Query q) { return TrayController(std::move(q), {}, {}, {}).menuEntries(); };
    for (const auto& [query, toggleText] :
         std::vector<std::pair<TrayController::Query, std::wstring>>{{[] { return true; }, L"断开连接"},
                                                                     {[] { return false; }, L"立即连接"},
                                                                     {{}, L"立即连接"}}) {
        const auto e = entries(query);
        ASSERT_EQ(e.size(), 4u);
        EXPECT_EQ(e[0].id, 1001u);
        EXPECT_EQ(e[0].text, L"显示主窗口");
        EXPECT_EQ(e[0].flags, 0u);
        EXPECT_EQ(e[1].id, 1002u);
        EXPECT_EQ(e[1].text, toggleText);
        EXPECT_EQ(e[1].flags, 0u);
        EXPECT_EQ(e[2].id, 0u);
        EXPECT_EQ(e[2].flags, static_cast<UINT>(MF_SEPARATOR));
        EXPECT_EQ(e[3].id, 1003u);
        EXPECT_EQ(e[3].text, L"退出 Orlo VPN");
        EXPECT_EQ(e[3].flags, 0u);
    }
}

TEST(TrayMenu, AChoiceRunsItsCallbackAndNothingElse) {
    int shows = 0, toggles = 0, exits = 0;
    TrayController tray({}, [&] { ++shows; }, [&] { ++toggles; }, [&] { ++exits; });
    tray.dispatchMenuChoice(0);  // dismissed
    tray.dispatchMenuChoice(4711);
    EXPECT_EQ(shows + toggles + exits, 0);
    tray.dispatchMenuChoice(1001);
    tray.dispatchMenuChoice(1002);
    tray.dispatchMenuChoice(1002);
    tray.dispatchMenuChoice(1003);
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(toggles, 2);
    EXPECT_EQ(exits, 1);

    TrayController bare({}, {}, {}, {});
    for (UINT id : {1001u, 1002u, 1003u}) bare.dispatchMenuChoice(id);  // absent callbacks: nothing
    bare.Stop();  // never started: nothing to remove
    EXPECT_EQ(bare.hwnd(), nullptr);
}

// The real menu, opened by a right button-up on the icon and driven by the keyboard.
class TrayMenuFixture : public TrayFixture {
protected:
    // Opens the menu and returns it once it is on screen.
    HMENU openMenu() {
        PostMessageW(tray->hwnd(), kTrayCallbackMessage, 1, WM_RBUTTONUP);
        HWND popup = nullptr;
        waitUntil([&] { return (popup = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(popup); });
        return popup ? reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0)) : nullptr;
    }
    // Keys go to the thread that runs the menu's loop.
    void press(UINT key) {
        PostMessageW(tray->hwnd(), WM_KEYDOWN, key, 0);
        PostMessageW(tray->hwnd(), WM_KEYUP, key, 0xC0000000);
    }
    bool menuClosed() {
        return waitUntil([] { return !IsWindowVisible(FindWindowW(L"#32768", nullptr)); });
    }
    static std::wstring textOf(HMENU menu, int pos) {
        wchar_t buf[64] = {};
        GetMenuStringW(menu, pos, buf, 64, MF_BYPOSITION);
        return buf;
    }
    bool connected = false;
};

TEST_F(TrayMenuFixture, TheOpenMenuShowsItsItemsAndAChosenItemRunsItsCallback) {
    start([this] { return connected; });
    for (const bool isConnected : {false, true}) {
        connected = isConnected;
        const HMENU menu = openMenu();
        ASSERT_NE(menu, nullptr) << "the menu did not open";
        ASSERT_EQ(GetMenuItemCount(menu), 4);
        EXPECT_EQ(GetMenuItemID(menu, 0), 1001u);
        EXPECT_EQ(textOf(menu, 0), L"显示主窗口");
        EXPECT_EQ(GetMenuItemID(menu, 1), 1002u);
        EXPECT_EQ(textOf(menu, 1), isConnected ? L"断开连接" : L"立即连接");
        EXPECT_TRUE(GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR);
        EXPECT_EQ(GetMenuItemID(menu, 3), 1003u);
        EXPECT_EQ(textOf(menu, 3), L"退出 Orlo VPN");
        press(VK_ESCAPE);  // dismissed: nothing runs
        ASSERT_TRUE(menuClosed());
    }
    EXPECT_TRUE(sendBounded(tray->hwnd(), WM_NULL, 0, 0));  // the tray thread is done with the menu
    EXPECT_EQ(shows + toggles + exits, 0);

    ASSERT_NE(openMenu(), nullptr);
    press(VK_UP);  // from no selection: the last item, exit
    press(VK_RETURN);
    ASSERT_TRUE(waitUntil([&] { return exits == 1; }));
    EXPECT_TRUE(menuClosed());
    EXPECT_EQ(shows + toggles, 0);
}

TEST_F(TrayFixture, StopEndsTheThreadAndASecondStopIsHarmless) {
    start();
    const HWND window = tray->hwnd();
    tray->Stop();
    ASSERT_TRUE(waitUntil([&] { return tray->ended(); }));
    EXPECT_FALSE(IsWindow(window));
    tray->Stop();
    EXPECT_TRUE(tray->ended());
}

TEST(TrayStop, AStopBeforeTheWindowExistsKeepsTheIconFromStaying) {
    // Whichever comes first, the window or the Stop: the thread ends, and an icon that
    // was added was deleted again. Real Windows keeps the icon of a window that died
    // without deleting it (until the mouse passes over it); Wine drops it with the
    // window, so the test checks the calls the tray makes rather than the shell.
    for (int i = 0; i < 5; ++i) {
        NotifyLog log;
        TrayOptions options;
        options.notifyIcon = log.fn();
        const auto tray = StartTray({}, {}, {}, {}, {}, options);
        tray->Stop();
        ASSERT_TRUE(waitUntil([&] { return tray->ended(); }));
        bool iconShown = false;
        for (const NotifyLog::Call& c : log.calls()) {
            if (c.message == NIM_ADD) iconShown = true;
            if (c.message == NIM_DELETE) iconShown = false;
        }
        EXPECT_FALSE(iconShown) << "round " << i << ": the icon was added and never deleted";
    }
}

// A Shell_NotifyIconW whose first add is held until the test lets it go, as Explorer
// holds adds while it is busy at sign-in; every call is passed on to Wine's. It notes
// each call as the shell would see it take effect, and whether a delete came while
// that add was still under way.
class HeldAddShell {
public:
    NotifyIconFn fn() {
        return [this](DWORD message, notifyIconDataW* d) -> BOOL {
            const bool holding = message == NIM_ADD && !held_.exchange(true);
            if (holding) {
                addUnderWay = true;
                addEntered.open();
                release.waitFor(std::chrono::seconds(10));
            }
            if (message == NIM_DELETE && addUnderWay) deleteDuringAdd = true;
            const BOOL ok = Shell_NotifyIconW(message, reinterpret_cast<NOTIFYICONDATAW*>(d));
            if (holding) addUnderWay = false;
            {
                std::lock_guard lock(mu_);
                effects_.push_back(message);
            }
            return ok;
        };
    }
    // The icon as the shell holds it after the calls so far.
    bool iconShown() {
        std::lock_guard lock(mu_);
        bool shown = false;
        for (const DWORD m : effects_) {
            if (m == NIM_ADD) shown = true;
            if (m == NIM_DELETE) shown = false;
        }
        return shown;
    }
    orlo::testing::Gate addEntered, release;
    std::atomic<bool> addUnderWay{false}, deleteDuringAdd{false};

private:
    std::atomic<bool> held_{false};
    std::mutex mu_;
    std::vector<DWORD> effects_;
};

TEST(TrayStop, AStopWhileTheIconIsBeingAddedWaitsForTheAddAndThenDeletesIt) {
    // Both ways out end the process right after Stop, without waiting for the tray
    // thread: an add that lands after Stop's delete leaves an icon behind. Real Windows
    // keeps it until the mouse passes over it; Wine drops it with the window, so the
    // test looks at the order of the calls.
    HeldAddShell shell;
    TrayOptions options;
    options.notifyIcon = shell.fn();
    const auto tray = StartTray({}, {}, {}, {}, {}, options);
    ASSERT_TRUE(shell.addEntered.waitFor(std::chrono::seconds(10))) << "the tray never added its icon";
    std::atomic<bool> stopped{false};
    std::thread quitting([&] {
        tray->Stop();
        stopped = true;
    });
    // Time for a Stop that does not wait for the add to delete first (the fault).
    waitUntil([&] { return shell.deleteDuringAdd.load() || stopped.load(); }, std::chrono::milliseconds(500));
    shell.release.open();
    quitting.join();
    EXPECT_FALSE(shell.deleteDuringAdd) << "Stop deleted the icon before the add that was under way";
    EXPECT_FALSE(shell.iconShown()) << "the icon is there when Stop has returned";
    EXPECT_TRUE(waitUntil([&] { return tray->ended(); }));
}

TEST_F(TrayFixture, ACallbackMayStopTheTrayFromInside) {
    tray = StartTray({}, [this] { tray->Stop(); }, {}, {});
    ASSERT_TRUE(waitUntil([&] { return tray->hwnd() != nullptr; }));
    PostMessageW(tray->hwnd(), kTrayCallbackMessage, 1, WM_LBUTTONUP);
    EXPECT_TRUE(waitUntil([&] { return tray->ended(); }));
}

// The icon of the tray as the test can address it.
NOTIFYICONDATAW iconOf(HWND window) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = 1;
    return nid;
}

// NIM_MODIFY succeeds only for an icon the shell knows.
bool iconPresent(HWND window) {
    NOTIFYICONDATAW nid = iconOf(window);
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Orlo VPN");
    return Shell_NotifyIconW(NIM_MODIFY, &nid);
}

TEST_F(TrayFixture, TheShellsRestartBroadcastAddsTheIconAgain) {
    start();
    ASSERT_TRUE(waitUntil([&] { return iconPresent(tray->hwnd()); })) << "the icon was never added";
    NOTIFYICONDATAW nid = iconOf(tray->hwnd());
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));  // as if Explorer had restarted
    ASSERT_FALSE(iconPresent(tray->hwnd()));

    EXPECT_TRUE(sendBounded(tray->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
    EXPECT_TRUE(iconPresent(tray->hwnd()));

    tray->Stop();  // after Stop the broadcast adds nothing
    SendMessageTimeoutW(tray->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 2000,
                        nullptr);
    ASSERT_TRUE(waitUntil([&] { return tray->ended(); }));
    EXPECT_FALSE(iconPresent(nid.hWnd));
}

TEST_F(TrayFixture, TheEndOfTheLogOnRunsTheSessionEndCallbackOnceAndRemovesTheIcon) {
    start();
    const HWND window = tray->hwnd();
    ASSERT_TRUE(waitUntil([&] { return iconPresent(window); })) << "the icon was never added";
    EXPECT_EQ(sendBounded(window, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_TRUE(sendBounded(window, WM_ENDSESSION, FALSE, 0));  // the log-off was cancelled
    EXPECT_EQ(sessionEnds, 0);
    EXPECT_TRUE(iconPresent(window)) << "a cancelled log-off keeps the icon";
    EXPECT_TRUE(sendBounded(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
    EXPECT_EQ(sessionEnds, 1);
    EXPECT_EQ(shows + toggles + exits, 0);
    // Windows may end the process as soon as the message returns; an icon not deleted
    // by then stays in the notification area until the mouse passes over it.
    EXPECT_FALSE(iconPresent(window)) << "the icon outlives the log-on";
    EXPECT_TRUE(waitUntil([&] { return tray->ended(); }));
}

// --- Adding the icon while the shell is not ready ------------------------------------------

TEST(TrayAddRetry, TheWaitDoublesFromTheFirstUpToTheLongest) {
    using std::chrono::milliseconds;
    std::vector<long long> waits;
    milliseconds wait{0};
    for (int i = 0; i < 9; ++i) {
        wait = nextAddRetry(wait, milliseconds(1000), milliseconds(60000));
        waits.push_back(wait.count());
    }
    EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    EXPECT_EQ(nextAddRetry(milliseconds(0), milliseconds(5000), milliseconds(3000)).count(), 3000);
}

// A Shell_NotifyIconW that refuses the next `refusals` adds (as Explorer does while it
// is busy at sign-in: the call times out), passing every other call on to Wine's.
class RefusingShell {
public:
    NotifyIconFn fn() {
        return [this](DWORD message, notifyIconDataW* d) -> BOOL {
            if (message == NIM_ADD) {
                ++adds;
                if (refusals > 0) {
                    --refusals;
                    // The shell may have taken the icon all the same (a time-out that
                    // came too early): the call still answers failure.
                    if (addAnyway) Shell_NotifyIconW(message, reinterpret_cast<NOTIFYICONDATAW*>(d));
                    return FALSE;
                }
            }
            return Shell_NotifyIconW(message, reinterpret_cast<NOTIFYICONDATAW*>(d));
        };
    }
    std::atomic<int> refusals{0};
    std::atomic<int> adds{0};
    std::atomic<bool> addAnyway{false};
};

TEST_F(TrayFixture, AnIconTheShellRefusesIsAddedByALaterTry) {
    RefusingShell shell;
    shell.refusals = 4;
    TrayOptions options;
    options.notifyIcon = shell.fn();
    options.addRetryFirst = std::chrono::milliseconds(20);
    options.addRetryLongest = std::chrono::milliseconds(80);
    start({}, options);
    ASSERT_TRUE(waitUntil([&] { return iconPresent(tray->hwnd()); })) << "the icon never came, " << shell.adds
                                                                      << " adds tried";
    EXPECT_EQ(shell.adds, 5) << "four refused adds and the one that worked";
    EXPECT_EQ(shell.refusals, 0);

    // Explorer restarts and is slow again: the broadcast's add is refused as well.
    NOTIFYICONDATAW nid = iconOf(tray->hwnd());
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    shell.refusals = 2;
    EXPECT_TRUE(sendBounded(tray->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
    EXPECT_TRUE(waitUntil([&] { return iconPresent(tray->hwnd()); })) << "not added again after the restart";
    EXPECT_EQ(shell.adds, 8);
}

TEST_F(TrayFixture, AnAddThatFailedButArrivedIsNotTriedAgain) {
    RefusingShell shell;
    shell.refusals = 1;
    shell.addAnyway = true;
    TrayOptions options;
    options.notifyIcon = shell.fn();
    options.addRetryFirst = std::chrono::milliseconds(10);
    options.addRetryLongest = std::chrono::milliseconds(20);
    start({}, options);
    ASSERT_TRUE(waitUntil([&] { return iconPresent(tray->hwnd()); }));
    // Ten retry periods: an add tried again would have come by now.
    Sleep(200);
    EXPECT_TRUE(sendBounded(tray->hwnd(), WM_NULL, 0, 0));
    EXPECT_EQ(shell.adds, 1);
}


// --- What the tray shows of the connection ----------------------------------------------

TEST(TrayIcon, TheGreyedIconIsTheSameIconInGrey) {
    const IconHandle source = colouredIcon();
    ASSERT_NE(source.get(), nullptr);
    const IconHandle greyed = makeGreyedIcon(source.get());
    ASSERT_NE(greyed.get(), nullptr);
    int sourceWidth = 0, greyedWidth = 0;
    const auto before = pixelsOf(source.get(), sourceWidth);
    const auto after = pixelsOf(greyed.get(), greyedWidth);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(greyedWidth, sourceWidth);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::uint32_t p = after[i], a = p >> 24, r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        EXPECT_TRUE(r == g && g == b) << "pixel " << i << " is not grey: " << std::hex << p;
        if ((before[i] >> 24) == 0) {
            EXPECT_EQ(a, 0u) << "pixel " << i << ": transparent stays transparent";
        } else {
            EXPECT_TRUE(a > 0 && a < (before[i] >> 24)) << "pixel " << i << ": opaque parts are faded";
        }
    }
    EXPECT_EQ(makeGreyedIcon(nullptr).get(), nullptr);
}

TEST(TrayStatusText, TheTooltipNamesTheState) {
    EXPECT_EQ(trayTip(TrayConnection::Connected), L"Orlo VPN · 已连接");
    EXPECT_EQ(trayTip(TrayConnection::Starting), L"Orlo VPN · 正在启动…");
    EXPECT_EQ(trayTip(TrayConnection::Idle), L"Orlo VPN · 未连接");
    EXPECT_EQ(trayTip(TrayConnection::Connected, true), L"Orlo VPN · 已连接 · 系统代理已被其他程序更改");
    EXPECT_LT(trayTip(TrayConnection::Connected, true).size(), 128u) << "the tooltip holds 127 characters";
}

TEST(TrayStatusWatchTest, ABalloonForEachFailureAndNoneForAnOldErrorLine) {
    using C = TrayConnection;
    const std::string exited = "内核已意外退出，请重新连接";
    const std::string noCore = "未找到 brevane-core.exe 内核";
    const std::string rules = "规则已保存，但内核未能加载新规则";
    struct Poll {
        TrayStatus status;
        bool connectRequested;  // the tray's toggle asked for a connect before this poll
        std::string balloon;
    };
    const auto poll = [](C connection, std::string error, bool requested = false, std::string balloon = "") {
        return Poll{TrayStatus{connection, std::move(error)}, requested, std::move(balloon)};
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    const Case cases[] = {
        {"the core ends by itself, told once",
         {poll(C::Connected, ""), poll(C::Idle, exited, false, exited), poll(C::Idle, exited)}},
        {"a connect fails after starting",
         {poll(C::Idle, ""), poll(C::Starting, ""), poll(C::Idle, noCore, false, noCore)}},
        {"a failure too fast for the poll to see it starting",
         {poll(C::Idle, ""), poll(C::Idle, noCore, false, noCore)}},
        {"the same failure again after a connect from the tray",
         {poll(C::Idle, noCore, false, noCore), poll(C::Idle, noCore, true, noCore), poll(C::Idle, noCore)}},
        {"a connect that succeeds", {poll(C::Idle, ""), poll(C::Starting, "", true), poll(C::Connected, "")}},
        {"a disconnect leaves an old error line in place",
         {poll(C::Connected, ""), poll(C::Connected, rules), poll(C::Idle, rules)}},
        {"a requested connect that connects, then drops",
         {poll(C::Idle, "", true), poll(C::Connected, ""), poll(C::Idle, exited, false, exited)}},
    };
    for (const Case& c : cases) {
        TrayStatusWatch watch;
        for (std::size_t i = 0; i < c.polls.size(); ++i) {
            if (c.polls[i].connectRequested) watch.connectRequested();
            EXPECT_EQ(watch.next(c.polls[i].status), c.polls[i].balloon) << c.name << ", poll " << i;
        }
    }
}

// A running tray whose state the test sets and whose polls the test drives.
class TrayStatusFixture : public TrayFixture {
protected:
    void startWithState(TrayStatus initial) {
        set(std::move(initial));
        TrayOptions options;
        options.status = [this] {
            std::lock_guard lock(mu);
            return state;
        };
        options.windowInFront = [this] { return inFront.load(); };
        options.notifyIcon = log.fn();
        options.icon = icon.get();
        start([this] { return connectedForMenu.load(); }, std::move(options));
    }
    void set(TrayStatus s) {
        std::lock_guard lock(mu);
        state = std::move(s);
    }
    // One look at the state, on the tray thread, finished when this returns (what
    // statusChanged posts, sent here so the test knows when it is done).
    void poll() { EXPECT_TRUE(sendBounded(tray->hwnd(), kTrayStatusMessage, 0, 0)) << "the tray did not answer"; }
    NotifyLog::Call last() {
        const auto calls = log.calls();
        return calls.empty() ? NotifyLog::Call{} : calls.back();
    }

    IconHandle icon = colouredIcon();
    NotifyLog log;
    std::mutex mu;
    TrayStatus state;
    std::atomic<bool> inFront{false};
    std::atomic<bool> connectedForMenu{false};
};

TEST_F(TrayStatusFixture, TheIconAndTheTooltipFollowTheState) {
    startWithState({TrayConnection::Idle, ""});
    ASSERT_TRUE(waitUntil([&] { return !log.calls().empty(); })) << "the icon was never added";
    const NotifyLog::Call added = log.calls().front();
    EXPECT_EQ(added.message, static_cast<DWORD>(NIM_ADD));
    EXPECT_EQ(added.tip, L"Orlo VPN · 未连接");
    const HICON greyed = added.icon;
    ASSERT_NE(greyed, nullptr);
    EXPECT_NE(greyed, icon.get()) << "not connected: the greyed icon";

    struct Step {
        TrayConnection connection;
        bool proxyTakenOver;
        HICON icon;
        const wchar_t* tip;
    };
    for (const Step& step : {Step{TrayConnection::Starting, false, greyed, L"Orlo VPN · 正在启动…"},
                             Step{TrayConnection::Connected, false, icon.get(), L"Orlo VPN · 已连接"},
                             // Still connected: the tooltip alone changes.
                             Step{TrayConnection::Connected, true, icon.get(), L"Orlo VPN · 已连接 · 系统代理已被其他程序更改"},
                             Step{TrayConnection::Connected, false, icon.get(), L"Orlo VPN · 已连接"},
                             Step{TrayConnection::Idle, false, greyed, L"Orlo VPN · 未连接"}}) {
        set({step.connection, "", step.proxyTakenOver});
        poll();
        const NotifyLog::Call c = last();
        EXPECT_EQ(c.message, static_cast<DWORD>(NIM_MODIFY)) << narrow(step.tip);
        EXPECT_EQ(c.flags, static_cast<UINT>(NIF_ICON | NIF_TIP)) << narrow(step.tip);
        EXPECT_EQ(c.icon, step.icon) << narrow(step.tip);
        EXPECT_EQ(c.tip, step.tip);
    }
    const std::size_t calls = log.calls().size();
    poll();  // nothing changed: nothing to tell the shell
    EXPECT_EQ(log.calls().size(), calls);
}

TEST_F(TrayStatusFixture, AChangeToldFromAnotherThreadIsShownWithoutAnyPoll) {
    // The manager tells of a change on whichever thread made it; the tray asks the
    // state on its own thread. No timer runs, so nothing else would show it.
    startWithState({TrayConnection::Idle, ""});
    // The tray thread looks at the state once more after its add: a change made before
    // that look would be shown without any notification. A posted message is handled
    // only by its loop, which it enters after that look.
    PostMessageW(tray->hwnd(), kTrayCallbackMessage, 1, WM_LBUTTONUP);
    ASSERT_TRUE(waitUntil([&] { return shows == 1; })) << "the tray thread never reached its loop";
    ASSERT_FALSE(log.calls().empty()) << "the icon was never added";
    set({TrayConnection::Connected, ""});
    std::thread([this] { tray->statusChanged(); }).join();
    EXPECT_TRUE(waitUntil([&] { return last().tip == L"Orlo VPN · 已连接"; })) << "the change was not shown";
    EXPECT_EQ(last().icon, icon.get());
}

TEST_F(TrayStatusFixture, ABalloonTellsAFailureOnlyWhileTheWindowIsNotInFront) {
    const std::wstring exited = L"内核已意外退出，请重新连接";
    startWithState({TrayConnection::Connected, ""});
    ASSERT_TRUE(waitUntil([&] { return !log.calls().empty(); }));

    inFront = true;  // the page shows the error line itself
    set({TrayConnection::Idle, narrow(exited)});
    poll();
    EXPECT_TRUE(log.balloons().empty());

    set({TrayConnection::Connected, ""});
    poll();
    inFront = false;
    set({TrayConnection::Idle, narrow(exited)});
    poll();
    const auto balloons = log.balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].info, exited);
    EXPECT_EQ(balloons[0].infoTitle, L"Orlo VPN");
    EXPECT_EQ(balloons[0].window, tray->hwnd());
}

TEST_F(TrayStatusFixture, AFailureBeforeTheIconAndARepeatedOneAfterTheMenusConnectAreBothTold) {
    // An auto-connect that failed before the tray started (tray-only mode), then the
    // user's connect from the menu failing the same way, faster than a poll.
    const std::string noCore = "未找到 brevane-core.exe 内核";
    startWithState({TrayConnection::Idle, noCore});
    ASSERT_TRUE(waitUntil([&] { return log.balloons().size() == 1; })) << "the first failure was not told";
    tray->dispatchMenuChoice(kMenuToggle);
    EXPECT_EQ(toggles, 1);
    poll();
    EXPECT_EQ(log.balloons().size(), 2u);
    poll();  // nothing new
    EXPECT_EQ(log.balloons().size(), 2u);
    EXPECT_EQ(log.balloons().back().info, widen(noCore));
}

}  // namespace
}  // namespace orlo::win