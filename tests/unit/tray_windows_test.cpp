// The tray under Wine: its hidden window, the mouse messages of the icon, the menu's
// entries, stopping, the shell's restart broadcast and the end of the log-on.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include "platform/windows/tray_windows.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using orlo::testing::win::waitUntil;

// A running tray whose callbacks count their calls and note their thread.
class TrayFixture : public ::testing::Test {
protected:
    void start(TrayController::Query isConnected = {}) {
        tray = StartTray(
            std::move(isConnected), [this] { count(shows); }, [this] { count(toggles); }, [this] { count(exits); },
            [this] { count(sessionEnds); });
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
    void click(LPARAM mouseMessage) { SendMessageW(tray->hwnd(), kTrayCallbackMessage, 1, mouseMessage); }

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
    SendMessageW(tray->hwnd(), WM_NULL, 0, 0);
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
    // Whichever comes first, the window or the Stop: the thread ends, nothing remains.
    for (int i = 0; i < 5; ++i) {
        const auto tray = StartTray({}, {}, {}, {});
        tray->Stop();
        ASSERT_TRUE(waitUntil([&] { return tray->ended(); }));
        EXPECT_TRUE(tray->hwnd() == nullptr || !IsWindow(tray->hwnd()));
    }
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

    SendMessageW(tray->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(iconPresent(tray->hwnd()));

    tray->Stop();  // after Stop the broadcast adds nothing
    SendMessageTimeoutW(tray->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 2000,
                        nullptr);
    ASSERT_TRUE(waitUntil([&] { return tray->ended(); }));
    EXPECT_FALSE(iconPresent(nid.hWnd));
}

TEST_F(TrayFixture, TheEndOfTheLogOnRunsTheSessionEndCallbackOnce) {
    start();
    EXPECT_EQ(SendMessageW(tray->hwnd(), WM_QUERYENDSESSION, 0, 0), TRUE);
    SendMessageW(tray->hwnd(), WM_ENDSESSION, FALSE, 0);  // the log-off was cancelled
    EXPECT_EQ(sessionEnds, 0);
    SendMessageW(tray->hwnd(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(sessionEnds, 1);
    EXPECT_EQ(shows + toggles + exits, 0);
}

}  // namespace
}  // namespace orlo::win
