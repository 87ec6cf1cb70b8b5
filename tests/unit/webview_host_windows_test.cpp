// The window host under Wine with an in-process stand-in for the WebView2 runtime:
// the window it makes, the fixed-size step, focus, dispatch from other threads, the
// loop's end, and the "none" answer when there is no runtime or embedding fails.

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "platform/windows/webview_host_windows.h"
#include "support/temp_dir.h"
#include "platform/windows/text_windows.h"
#include "unit/fake_webview2_windows.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;

class WebViewHostTest : public ::testing::Test {
protected:
    WebViewHostTest() {
        options.title = uniqueName(L"Orlo VPN host test");
        options.userDataFolder = L"C:\\users\\test\\AppData\\Roaming\\OrloVPN\\webview2";
    }
    std::unique_ptr<WebView> make(RuntimeScript script = {}) { return WebView::create(options, fakeRuntime(rec, script)); }
    HWND findOurs() { return FindWindowW(kMainWindowClass, options.title.c_str()); }
    static RECT clientOf(HWND w) {
        RECT r{};
        GetClientRect(w, &r);
        return r;
    }

    RuntimeRecord rec;
    WebViewOptions options;
};

bool sameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(WebViewHostTest, NoRuntimeAnswersNoneAndShowsNothing) {
    EXPECT_EQ(WebView::create(options, EnvironmentStarter{}), nullptr);
    // This machine has no runtime either: nothing beside the program, nothing installed.
    EXPECT_FALSE(findWebView2Runtime());
    EXPECT_EQ(WebView::create(options), nullptr);
    EXPECT_EQ(findOurs(), nullptr);
}

TEST_F(WebViewHostTest, AFailureAnywhereInEmbeddingAnswersNoneAndRemovesTheWindow) {
    const RuntimeScript scripts[] = {
        {.start = E_FAIL},
        {.environment = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {.createController = E_INVALIDARG},
        {.controller = E_ABORT},
    };
    for (const RuntimeScript& s : scripts) {
        EXPECT_EQ(make(s), nullptr);
        EXPECT_EQ(findOurs(), nullptr);
        EXPECT_EQ(rec.liveObjects, 0) << "a fake COM object was never released";
    }
}

TEST_F(WebViewHostTest, MakesACentredTitledWindowAndEmbedsWithoutDeveloperFeatures) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    const HWND w = view->window();
    EXPECT_EQ(findOurs(), w);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(GetWindowLongPtrW(w, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(GetParent(w), nullptr);

    RECT r{};
    GetWindowRect(w, &r);
    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_EQ(r.left, (sw - 420) / 2);
    EXPECT_EQ(r.top, (sh - 650) / 2);
    EXPECT_EQ(r.right - r.left, 420);
    EXPECT_EQ(r.bottom - r.top, 650);

    EXPECT_EQ(rec.parent, w);
    EXPECT_EQ(rec.userDataFolder, options.userDataFolder);
    EXPECT_EQ(rec.devTools, FALSE);
    EXPECT_EQ(rec.contextMenus, FALSE);
    ASSERT_FALSE(rec.bounds.empty());
    EXPECT_TRUE(sameRect(rec.bounds.back(), clientOf(w)));

    view.reset();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(rec.closed, 1);
    EXPECT_EQ(rec.liveObjects, 0);
}

TEST_F(WebViewHostTest, TheFixedSizeStepKeepsPositionAndFocusAndFitsTheWebView) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    const HWND w = view->window();
    RECT before{};
    GetWindowRect(w, &before);
    // Another window in front: the step must not bring ours forward.
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    SetForegroundWindow(other);
    ASSERT_EQ(GetForegroundWindow(), other);

    view->setFixedSize(420, 650);

    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);

    RECT want{0, 0, 420, 650};
    AdjustWindowRectEx(&want, WS_OVERLAPPEDWINDOW, FALSE, 0);
    RECT after{};
    GetWindowRect(w, &after);
    EXPECT_EQ(after.right - after.left, want.right - want.left);
    EXPECT_EQ(after.bottom - after.top, want.bottom - want.top);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(GetForegroundWindow(), other);
    EXPECT_TRUE(sameRect(rec.bounds.back(), clientOf(w)));
    DestroyWindow(other);
}

TEST_F(WebViewHostTest, NavigatesToTheGivenUrl) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    view->navigate("http://127.0.0.1:50123/?token=0123456789abcdef0123456789abcdef");
    ASSERT_EQ(rec.navigations.size(), 1u);
    EXPECT_EQ(rec.navigations[0], L"http://127.0.0.1:50123/?token=0123456789abcdef0123456789abcdef");
}

TEST_F(WebViewHostTest, ActivationMovesKeyboardFocusIntoTheWebView) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    const int before = rec.moveFocus;
    SendMessageW(view->window(), WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(rec.moveFocus, before + 1);
    SendMessageW(view->window(), WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_EQ(rec.moveFocus, before + 1);
    SendMessageW(view->window(), WM_ACTIVATE, WA_CLICKACTIVE, 0);
    EXPECT_EQ(rec.moveFocus, before + 2);
}

TEST_F(WebViewHostTest, MovingTheWindowTellsTheWebView) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    const int before = rec.positionChanged;
    SetWindowPos(view->window(), nullptr, 5, 5, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_GT(rec.positionChanged, before);
}

TEST_F(WebViewHostTest, DispatchRunsActionsOnTheUiThreadInTheOrderQueued) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    const DWORD ui = GetCurrentThreadId();
    std::vector<std::string> order;
    bool allOnUi = true;
    auto note = [&](const char* what) {
        return [&, what] {
            order.push_back(what);
            allOnUi = allOnUi && GetCurrentThreadId() == ui;
        };
    };
    v->dispatch(note("before-run"));  // runs once the loop runs
    std::thread other([&] {
        v->dispatch(note("a"));
        v->dispatch(note("b"));
        v->dispatch([v, &order] {
            order.push_back("terminate");
            v->terminate();
        });
    });
    v->run();
    other.join();
    EXPECT_EQ(order, (std::vector<std::string>{"before-run", "a", "b", "terminate"}));
    EXPECT_TRUE(allOnUi);
    EXPECT_TRUE(IsWindow(v->window()));  // ending the loop leaves the window to destroy()

    const HWND w = v->window();
    v->destroy();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(rec.closed, 1);
}

TEST_F(WebViewHostTest, ClosingTheWindowEndsTheLoop) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    PostMessageW(view->window(), WM_CLOSE, 0, 0);  // the close button or Alt+F4
    view->run();
    EXPECT_FALSE(IsWindow(view->window()));
    EXPECT_EQ(rec.closed, 1);
    view->destroy();  // nothing left to close
}

// --- Finding an installed runtime through the registry (per-user install) -------------

class InstalledRuntimeTest : public ::testing::Test {
protected:
    static constexpr wchar_t kClients[] =
        L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    static constexpr wchar_t kState[] =
        L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    void SetUp() override {
        ASSERT_FALSE(keyExists(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate"))
            << "this prefix has a real EdgeUpdate key; not touching it";
        version = dir.file("120.0.2210.91");
        dllFolder = version + "\\EBWebView\\x64";
        dll = dllFolder + "\\EmbeddedBrowserWebView.dll";
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate"); }
    void registerRuntime(const std::wstring& pv) {
        writeRaw(HKEY_CURRENT_USER, kClients, L"pv", stringValue(pv));
        writeRaw(HKEY_CURRENT_USER, kState, L"EBWebView", stringValue(orlo::win::widen(version)));
    }
    void placeDll(const std::string& bytes) {
        std::filesystem::create_directories(orlo::win::widen(dllFolder));
        orlo::testing::writeFile(dll, bytes);
    }
    orlo::testing::TempDir dir;
    std::string version, dllFolder, dll;
};

TEST_F(InstalledRuntimeTest, FoundOnlyWithAVersionAndTheClientLibraryInPlace) {
    EXPECT_EQ(findInstalledWebView2Runtime(), L"");
    registerRuntime(L"120.0.2210.91");
    EXPECT_EQ(findInstalledWebView2Runtime(), L"") << "registered, but the library is missing";
    placeDll("not a library");
    EXPECT_EQ(findInstalledWebView2Runtime(), orlo::win::widen(dll));
    for (const wchar_t* removed : {L"0.0.0.0", L"", L"1.2.3", L"abc"}) {
        registerRuntime(removed);
        EXPECT_EQ(findInstalledWebView2Runtime(), L"") << "pv=" << orlo::win::narrow(removed);
    }
}

TEST_F(InstalledRuntimeTest, AnUnloadableRuntimeAnswersNoneWithoutAWindow) {
    registerRuntime(L"120.0.2210.91");
    placeDll("not a library");
    WebViewOptions options;
    options.title = uniqueName(L"Orlo VPN host test");
    EXPECT_FALSE(findWebView2Runtime());
    EXPECT_EQ(WebView::create(options), nullptr);
    EXPECT_EQ(FindWindowW(kMainWindowClass, options.title.c_str()), nullptr);
}

}  // namespace
}  // namespace orlo::win
