// The window host under Wine with an in-process stand-in for the WebView2 runtime:
// the window it makes and its size at each display scale, the fixed-size step, the
// loading text, the title bar's theme, focus, dispatch from other threads, the
// loop's end, and starting the browser control -- the second try, the time limit,
// the user closing the window meanwhile. Then finding and loading the runtime's DLL
// (a stand-in DLL placed where the host looks).

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/windows/text_windows.h"
#include "platform/windows/webview_host_windows.h"
#include "platform/windows/window_placement_windows.h"
#include "platform/windows/window_theme_windows.h"
#include "support/spawn_process.h"
#include "support/temp_dir.h"
#include "unit/fake_webview2_windows.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

RECT clientOf(HWND w) {
    RECT r{};
    GetClientRect(w, &r);
    return r;
}

RECT windowRectOf(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}

bool sameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Ends whatever wait the calling thread is in: closes our window of that title and
// posts the thread a quit message.
std::function<void()> endWaitOnThisThread(const std::wstring& title) {
    const DWORD thread = GetCurrentThreadId();
    return [thread, title] {
        if (const HWND w = FindWindowW(kMainWindowClass, title.c_str())) PostMessageW(w, WM_CLOSE, 0, 0);
        PostThreadMessageW(thread, WM_QUIT, 0, 0);
    };
}

class WebViewHostTest : public ::testing::Test {
protected:
    WebViewHostTest() {
        options.title = uniqueName(L"Orlo VPN host test");
        options.userDataFolder = L"C:\\users\\test\\AppData\\Roaming\\OrloVPN\\webview2";
        options.titleBarTheme = [this](HWND w, bool dark) { themeCalls.emplace_back(w, dark); };
    }
    void TearDown() override {
        // Completions the test held back still point at rec: let them arrive now.
        fake::releaseHeld();
        pumpUntil([] { return fake::pendingCompletions().empty(); }, seconds(5));
    }
    std::unique_ptr<WebView> make(std::vector<RuntimeScript> scripts = {RuntimeScript{}}) {
        // Creation waits for the runtime's answers; should it wait on regardless, the
        // window is closed and the wait is ended from outside.
        const Watchdog bound(seconds(20), endWaitOnThisThread(options.title));
        WebViewCreation created = WebView::create(options, fakeRuntime(rec, std::move(scripts)));
        EXPECT_FALSE(bound.fired()) << "creation did not return by itself";
        failure = created.failure;
        return std::move(created.view);
    }
    HWND findOurs() { return FindWindowW(kMainWindowClass, options.title.c_str()); }

    RuntimeRecord rec;
    WebViewOptions options;
    WebViewFailure failure = WebViewFailure::None;
    std::vector<std::pair<HWND, bool>> themeCalls;
    // The theme the tests expect unless they set another.
    SavedValue theme{HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme"};
};

// --- Starting the browser control ----------------------------------------------------------

TEST_F(WebViewHostTest, NoRuntimeAnswersNoneAndShowsNothing) {
    EXPECT_EQ(WebView::create(options, EnvironmentStarter{}).failure, WebViewFailure::NoRuntime);
    // This machine has no runtime either: nothing installed, nothing beside the program.
    EXPECT_FALSE(findWebView2Runtime());
    const WebViewCreation none = WebView::create(options);
    EXPECT_EQ(none.view, nullptr);
    EXPECT_EQ(none.failure, WebViewFailure::NoRuntime);
    EXPECT_EQ(findOurs(), nullptr);
}

// A start that fails at `where` with `hr`.
RuntimeScript failing(HRESULT RuntimeScript::*where, HRESULT hr) {
    RuntimeScript s;
    s.*where = hr;
    return s;
}

// The four places where starting can fail, each with a reason a retry may cure.
const RuntimeScript kFailures[] = {
    failing(&RuntimeScript::start, E_FAIL),
    failing(&RuntimeScript::environment, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
    failing(&RuntimeScript::createController, E_INVALIDARG),
    failing(&RuntimeScript::controller, E_ABORT),
};

TEST_F(WebViewHostTest, AFailureAnywhereIsTriedOnceMoreWithAFreshEnvironmentThenAnswersCannotEmbed) {
    for (const RuntimeScript& s : kFailures) {
        rec = RuntimeRecord{};
        EXPECT_EQ(make({s}), nullptr);
        EXPECT_EQ(failure, WebViewFailure::CannotEmbed);
        EXPECT_EQ(rec.starts, 2) << "one try and one retry, no more";
        EXPECT_EQ(findOurs(), nullptr);
        EXPECT_EQ(rec.liveObjects, 0) << "a fake COM object was never released";
    }
}

TEST_F(WebViewHostTest, TheSecondTryCanSucceedInTheSameWindow) {
    for (const RuntimeScript& s : kFailures) {
        rec = RuntimeRecord{};
        auto view = make({s, RuntimeScript{}});
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(failure, WebViewFailure::None);
        EXPECT_EQ(rec.starts, 2);
        EXPECT_EQ(rec.parent, view->window());
        EXPECT_EQ(findOurs(), view->window());
        ASSERT_FALSE(rec.bounds.empty());
        EXPECT_TRUE(sameRect(rec.bounds.back(), clientOf(view->window())));
    }
}

TEST_F(WebViewHostTest, InvalidStateIsNotTriedAgain) {
    // The profile folder is held by a runtime of another configuration: a retry would
    // fail the same way.
    const RuntimeScript scripts[] = {
        failing(&RuntimeScript::start, kInvalidState),
        failing(&RuntimeScript::environment, kInvalidState),
        failing(&RuntimeScript::createController, kInvalidState),
        failing(&RuntimeScript::controller, kInvalidState),
    };
    for (const RuntimeScript& s : scripts) {
        rec = RuntimeRecord{};
        EXPECT_EQ(make({s, RuntimeScript{}}), nullptr);
        EXPECT_EQ(failure, WebViewFailure::CannotEmbed);
        EXPECT_EQ(rec.starts, 1);
    }
}

TEST_F(WebViewHostTest, ABrowserControlThatNeverAnswersIsGivenUpAtTheStartLimit) {
    options.startLimit = milliseconds(300);
    RuntimeScript silent;
    silent.holdController = true;
    EXPECT_EQ(make({silent}), nullptr);
    EXPECT_EQ(failure, WebViewFailure::CannotEmbed);
    EXPECT_EQ(rec.starts, 1) << "a time-out is not tried again";
    EXPECT_EQ(findOurs(), nullptr);

    // The controller arrives after all: nobody uses it, and it is closed at once.
    fake::releaseHeld();
    ASSERT_TRUE(pumpUntil([&] { return rec.liveObjects == 0 && rec.closed == 1; }, seconds(10)))
        << "closed " << rec.closed << " times, " << rec.liveObjects << " objects alive";
}

TEST_F(WebViewHostTest, ClosingTheWindowWhileTheBrowserControlStartsIsTheUsersQuit) {
    // The runtime's first start builds its profile and can take seconds; the user
    // closes the still empty window meanwhile (its close button, or Alt+F4).
    RuntimeScript slow;
    slow.holdController = true;
    slow.onControllerRequested = [](HWND parent) { PostMessageW(parent, WM_CLOSE, 0, 0); };
    EXPECT_EQ(make({slow}), nullptr);
    EXPECT_EQ(failure, WebViewFailure::ClosedByUser);
    EXPECT_EQ(rec.starts, 1) << "a close is not a failure to retry";
    EXPECT_EQ(findOurs(), nullptr);

    fake::releaseHeld();
    EXPECT_TRUE(pumpUntil([&] { return rec.liveObjects == 0 && rec.closed == 1; }, seconds(10)));
}

// On a thread of its own, so that no earlier test's apartment is in the way: what a
// multithreaded initialisation answers afterwards tells whether the thread is still
// in a single-threaded apartment.
HRESULT apartmentLeftBy(const std::function<void()>& work) {
    HRESULT answer = E_UNEXPECTED;
    std::thread([&] {
        work();
        answer = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(answer)) CoUninitialize();
    }).join();
    return answer;
}

TEST_F(WebViewHostTest, TheApartmentStaysOnceTheRuntimeWasCalled) {
    // The runtime may keep objects in the UI thread's apartment after it answered
    // (real Windows: its proxies and hidden windows), and the fallbacks go on pumping
    // messages on that thread: leaving the apartment under them would break them.
    EXPECT_EQ(apartmentLeftBy([&] { EXPECT_EQ(make({kFailures[3]}), nullptr); }), RPC_E_CHANGED_MODE);
    // A window alone never called the runtime: its apartment is undone with it.
    EXPECT_EQ(apartmentLeftBy([&] { EXPECT_NE(WebView::openWindow(options), nullptr); }), S_OK);
}

// --- The window ------------------------------------------------------------------------------

TEST_F(WebViewHostTest, MakesACentredTitledWindowAndEmbedsWithoutDeveloperFeatures) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    const HWND w = view->window();
    EXPECT_EQ(findOurs(), w);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(GetWindowLongPtrW(w, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(GetParent(w), nullptr);

    // A client area of 420 x 650 DIPs at the display's scale, the window centred.
    const UINT dpi = windowDpi(w);
    const RECT client = clientOf(w);
    EXPECT_EQ(client.right, scaleForDpi(420, dpi));
    EXPECT_EQ(client.bottom, scaleForDpi(650, dpi));
    const RECT r = windowRectOf(w);
    EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - (r.right - r.left)) / 2);
    EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - (r.bottom - r.top)) / 2);

    EXPECT_EQ(rec.parent, w);
    EXPECT_EQ(rec.userDataFolder, options.userDataFolder);
    EXPECT_EQ(rec.devTools, FALSE);
    EXPECT_EQ(rec.contextMenus, FALSE);
    ASSERT_FALSE(rec.bounds.empty());
    EXPECT_TRUE(sameRect(rec.bounds.back(), client));

    view.reset();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(rec.closed, 1);
    EXPECT_EQ(rec.liveObjects, 0);
}

TEST_F(WebViewHostTest, TheFixedSizeStepKeepsPositionAndFocusAndFitsTheWebView) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    const HWND w = view->window();
    const RECT before = windowRectOf(w);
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

    // The client area, not the outer size, is 420 x 650 DIPs with the new frame.
    const UINT dpi = windowDpi(w);
    const RECT client = clientOf(w);
    EXPECT_EQ(client.right, scaleForDpi(420, dpi));
    EXPECT_EQ(client.bottom, scaleForDpi(650, dpi));
    const RECT after = windowRectOf(w);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(GetForegroundWindow(), other);
    EXPECT_TRUE(sameRect(rec.bounds.back(), client));
    DestroyWindow(other);
}

TEST_F(WebViewHostTest, AMoveToAMonitorOfAnotherScaleKeepsTheClientAreaInDips) {
    // One display under Wine: the test plays Windows, which first asks the window for
    // its size at the new DPI and then suggests a rectangle of that size.
    auto view = make();
    ASSERT_NE(view, nullptr);
    const HWND w = view->window();
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    const RECT client = clientOf(w);
    const UINT from = windowDpi(w), to = from * 3 / 2;

    SIZE wanted{};
    ASSERT_TRUE(SendMessageW(w, WM_GETDPISCALEDSIZE, to, reinterpret_cast<LPARAM>(&wanted)));
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, style, FALSE, 0, to);
    EXPECT_EQ(wanted.cx - (frame.right - frame.left), MulDiv(client.right, to, from));
    EXPECT_EQ(wanted.cy - (frame.bottom - frame.top), MulDiv(client.bottom, to, from));

    const RECT suggested{40, 30, 40 + wanted.cx, 30 + wanted.cy};
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_TRUE(sameRect(windowRectOf(w), suggested));
    EXPECT_TRUE(sameRect(rec.bounds.back(), clientOf(w))) << "the browser control fills the new client area";
}

// The window's client area as drawn (WM_PRINTCLIENT into a bitmap of ours), one
// 0x00RRGGBB value per pixel, rows top down.
struct Drawing {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff; }
};

Drawing drawingOf(HWND w) {
    Drawing d;
    const RECT client = clientOf(w);
    d.width = client.right;
    d.height = client.bottom;
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = d.width;
    format.bmiHeader.biHeight = -d.height;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    const HDC screen = GetDC(nullptr);
    const HDC dc = CreateCompatibleDC(screen);
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(dc, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = SelectObject(dc, bitmap);
    SendMessageW(w, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    GdiFlush();
    const auto* p = static_cast<const std::uint32_t*>(bits);
    d.pixels.assign(p, p + static_cast<std::size_t>(d.width) * d.height);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return d;
}

std::uint32_t rgb(int r, int g, int b) {
    return static_cast<std::uint32_t>((r << 16) | (g << 8) | b);
}

TEST_F(WebViewHostTest, TheLoadingTextIsCentredInTheThemesColoursUntilThePageIsNavigated) {
    struct Case {
        DWORD appsUseLightTheme;
        std::uint32_t background;  // the page's own background colour in that theme
    };
    for (const Case& c : {Case{1, rgb(0xf4, 0xf6, 0xfb)}, Case{0, rgb(0x11, 0x18, 0x27)}}) {
        writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(c.appsUseLightTheme));
        auto view = make();
        ASSERT_NE(view, nullptr);

        const Drawing loading = drawingOf(view->window());
        ASSERT_GT(loading.width, 0);
        EXPECT_EQ(loading.at(0, 0), c.background);
        int left = loading.width, right = -1, top = loading.height, bottom = -1;
        for (int y = 0; y < loading.height; ++y) {
            for (int x = 0; x < loading.width; ++x) {
                if (loading.at(x, y) == c.background) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        ASSERT_GE(right, left) << "no text drawn";
        // Centred: the ink's middle within a few pixels of the client area's (glyphs
        // sit a little off their line's middle vertically).
        EXPECT_NEAR((left + right) / 2.0, loading.width / 2.0, 3);
        EXPECT_NEAR((top + bottom) / 2.0, loading.height / 2.0, 6);

        view->navigate("http://127.0.0.1:50123/?token=0123456789abcdef0123456789abcdef");
        const Drawing page = drawingOf(view->window());
        EXPECT_EQ(std::count(page.pixels.begin(), page.pixels.end(), page.pixels[0]),
                  static_cast<std::ptrdiff_t>(page.pixels.size()))
            << "the text stays after the page was navigated";
    }
}

TEST_F(WebViewHostTest, TheTitleBarFollowsTheAppTheme) {
    // Wine draws no DWM caption, so the test sees the request the host makes; real
    // Windows darkens the caption for attribute 20 (19 before build 18985).
    writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(0));
    const auto view = WebView::openWindow(options);
    ASSERT_NE(view, nullptr);
    const HWND w = view->window();
    ASSERT_EQ(themeCalls.size(), 1u) << "themed once, when the window is made";
    EXPECT_EQ(themeCalls[0], std::make_pair(w, true));

    writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(1));
    SendMessageW(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"));  // another setting
    EXPECT_EQ(themeCalls.size(), 1u);
    SendMessageW(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    ASSERT_EQ(themeCalls.size(), 2u);
    EXPECT_EQ(themeCalls[1], std::make_pair(w, false));
}

TEST(WindowTheme, TheAppThemeIsDarkOnlyWhenLightAppsAreSwitchedOff) {
    const SavedValue saved(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
    struct Case {
        std::optional<RawValue> value;
        bool dark;
    };
    const Case cases[] = {
        {dwordValue(0), true},
        {dwordValue(1), false},
        {std::nullopt, false},
        {stringValue(L"0"), false},  // not a number: the default, light
    };
    for (const Case& c : cases) {
        if (c.value) {
            writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", *c.value);
        } else {
            deleteValue(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
        }
        EXPECT_EQ(appsUseDarkTheme(), c.dark) << (c.value ? "type " + std::to_string(c.value->type) : "missing");
    }
    // The attribute by Windows build: 19 before its publication in 20H1, none before 1809.
    for (const auto& [build, attribute] : std::vector<std::pair<DWORD, DWORD>>{
             {17134, 0}, {17762, 0}, {17763, 19}, {18984, 19}, {18985, 20}, {19045, 20}, {22631, 20}}) {
        EXPECT_EQ(darkTitleBarAttribute(build), attribute) << build;
    }
}

TEST(WindowPlacement, CentredOnTheScreenAndKeptInsideTheWorkArea) {
    struct Case {
        const char* name;
        SIZE outer;
        RECT screen, work, want;
    };
    const RECT fullHd{0, 0, 1920, 1080};
    const Case cases[] = {
        {"fits", {436, 689}, fullHd, {0, 0, 1920, 1040}, {742, 195, 1178, 884}},
        {"odd sizes round down", {437, 690}, fullHd, {0, 0, 1920, 1040}, {741, 195, 1178, 885}},
        // 420 x 650 DIPs at 150 % on a 1080p laptop, taskbar at the bottom: cut to the
        // work area instead of running under the taskbar.
        {"too tall", {648, 1031}, fullHd, {0, 0, 1920, 1032}, {636, 1, 1284, 1032}},
        {"taller than the work area", {648, 1100}, fullHd, {0, 0, 1920, 1032}, {636, 0, 1284, 1032}},
        {"taskbar at the top", {648, 1031}, fullHd, {0, 48, 1920, 1080}, {636, 48, 1284, 1079}},
        {"taskbar on the left", {1900, 600}, fullHd, {62, 0, 1920, 1080}, {62, 240, 1920, 840}},
        {"a screen not at the origin", {400, 300}, {-1280, 0, 0, 1024}, {-1280, 0, 0, 984},
         {-840, 362, -440, 662}},
    };
    for (const Case& c : cases) {
        const RECT got = centredWithin(c.outer, c.screen, c.work);
        EXPECT_TRUE(sameRect(got, c.want)) << c.name << ": " << got.left << "," << got.top << "," << got.right << ","
                                           << got.bottom;
    }
}

// The probe program (tests/wine/window_probe_windows.cpp) opened under one display
// scale: Wine reads LogPixels when a process starts.
struct ProbeReading {
    unsigned dpi = 0;
    long createdW = 0, createdH = 0, fixedW = 0, fixedH = 0;
    RECT window{}, work{};
};

std::optional<ProbeReading> probeAt(DWORD logPixels, const orlo::testing::TempDir& dir) {
    writeRaw(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", dwordValue(logPixels));
    const std::string log = dir.file("probe-" + std::to_string(logPixels) + ".txt");
    orlo::testing::SpawnedProcess probe(narrow(programFolder() + L"\\orlo_window_probe.exe"), {}, log);
    if (probe.waitFor(seconds(30)) != 0) return std::nullopt;
    ProbeReading r;
    const std::string line = orlo::testing::readFile(log);
    const int n = std::sscanf(line.c_str(), "dpi=%u created=%ldx%ld fixed=%ldx%ld window=%ld,%ld,%ld,%ld work=%ld,%ld,%ld,%ld",
                              &r.dpi, &r.createdW, &r.createdH, &r.fixedW, &r.fixedH, &r.window.left,
                              &r.window.top, &r.window.right, &r.window.bottom, &r.work.left, &r.work.top,
                              &r.work.right, &r.work.bottom);
    if (n != 13) return std::nullopt;
    return r;
}

TEST(HostWindowScaling, TheClientAreaIs420By650DipsAtEveryDisplayScale) {
    const SavedValue saved(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels");
    const orlo::testing::TempDir dir;
    for (const DWORD dpi : {96u, 120u, 144u, 192u}) {
        const auto r = probeAt(dpi, dir);
        ASSERT_TRUE(r) << "the probe did not report at " << dpi;
        ASSERT_EQ(r->dpi, dpi) << "the display's DPI did not follow LogPixels";
        // The page gets 420 x 650 CSS pixels: that many DIPs of client area.
        const long w = MulDiv(420, dpi, 96), h = MulDiv(650, dpi, 96);
        ASSERT_GE(r->work.bottom - r->work.top, r->window.bottom - r->window.top)
            << "the test display is too small for a window at " << dpi << " DPI (scripts/with-wine.sh sizes it)";
        EXPECT_EQ(r->createdW, w) << dpi;
        EXPECT_EQ(r->createdH, h) << dpi;
        EXPECT_EQ(r->fixedW, w) << dpi;
        EXPECT_EQ(r->fixedH, h) << dpi;
        const long outerW = r->window.right - r->window.left, outerH = r->window.bottom - r->window.top;
        EXPECT_EQ(r->window.left, (r->work.right - r->work.left - outerW) / 2) << dpi;
        EXPECT_EQ(r->window.top, (r->work.bottom - r->work.top - outerH) / 2) << dpi;
    }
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
    const HWND w = v->window();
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
    {
        const Watchdog bound(seconds(20), [w] { PostMessageW(w, WM_CLOSE, 0, 0); });
        v->run();
        other.join();
        EXPECT_FALSE(bound.fired()) << "the loop did not end";
    }
    EXPECT_EQ(order, (std::vector<std::string>{"before-run", "a", "b", "terminate"}));
    EXPECT_TRUE(allOnUi);
    EXPECT_TRUE(IsWindow(w));  // ending the loop leaves the window to destroy()

    v->destroy();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(rec.closed, 1);
}

TEST_F(WebViewHostTest, ClosingTheWindowEndsTheLoop) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    PostMessageW(v->window(), WM_CLOSE, 0, 0);  // the close button or Alt+F4
    {
        // If the close did not end it, ending the loop from outside does.
        const Watchdog bound(seconds(20), [v] { v->dispatch([v] { v->terminate(); }); });
        v->run();
        EXPECT_FALSE(bound.fired()) << "the close did not end the loop";
    }
    EXPECT_FALSE(IsWindow(v->window()));
    EXPECT_EQ(rec.closed, 1);
    v->destroy();  // nothing left to close
}

// --- The browser control's settings and background ----------------------------------------

TEST_F(WebViewHostTest, TheControlStartsInThePagesBackgroundWithoutZoomOrBrowserKeys) {
    struct Case {
        DWORD appsUseLightTheme;
        const wchar_t* variable;  // AARRGGBB
        std::uint32_t colour;
    };
    for (const Case& c : {Case{1, L"FFF4F6FB", 0xfff4f6fb}, Case{0, L"FF111827", 0xff111827}}) {
        writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(c.appsUseLightTheme));
        rec = RuntimeRecord{};
        auto view = make();
        ASSERT_NE(view, nullptr);
        // Before the environment is made (what avoids the white flash), and through the
        // controller before it is shown (what an elevated host, whose variables the
        // runtime ignores, still gets).
        EXPECT_EQ(rec.backgroundVariables, std::vector<std::wstring>{c.variable});
        EXPECT_EQ(rec.backgroundWhenShown, c.colour);
        EXPECT_EQ(rec.visible, TRUE);
        // A page laid out for a fixed size: no zooming, by keys and wheel or by a pinch
        // on a touchpad or touch screen; no find, print or reload keys.
        EXPECT_EQ(rec.zoomControl, FALSE);
        EXPECT_EQ(rec.pinchZoom, FALSE);
        EXPECT_EQ(rec.browserKeys, FALSE);
    }
    // The theme changes while the window is open: the background follows.
    writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(1));
    rec = RuntimeRecord{};
    auto view = make();
    ASSERT_NE(view, nullptr);
    writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(0));
    SendMessageW(view->window(), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    EXPECT_EQ(rec.defaultBackground, 0xff111827u);
}

TEST_F(WebViewHostTest, AMinimisedWindowHidesTheControlUntilItIsRestored) {
    // Hidden, the runtime throttles the page's timers: no poll while nobody looks.
    auto view = make();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(rec.visible, TRUE);
    struct Step {
        int show;
        BOOL visible;
    };
    for (const Step& step : {Step{SW_SHOWNORMAL, TRUE}, Step{SW_MINIMIZE, FALSE}, Step{SW_RESTORE, TRUE},
                             Step{SW_MINIMIZE, FALSE}, Step{SW_SHOWNORMAL, TRUE}}) {
        ShowWindow(view->window(), step.show);
        EXPECT_EQ(rec.visible, step.visible) << "after ShowWindow " << step.show;
    }
}

TEST_F(WebViewHostTest, AMinimisedWindowsPageSleepsOnceHiddenAndWakesBeforeItIsShown) {
    // Real Windows: TrySuspend succeeds only on a hidden control, and showing the
    // control wakes the page by itself; the stand-in runtime checks the first and
    // records the order of the calls.
    struct Case {
        const char* name;
        RuntimeScript script;
        std::vector<std::string> log;  // minimise, then restore
        int completions;
    };
    RuntimeScript old;
    old.oldRuntime = true;
    RuntimeScript refusing;
    refusing.trySuspend = E_FAIL;
    const Case cases[] = {
        {"a runtime with ICoreWebView2_3", RuntimeScript{}, {"hidden", "suspend", "resume", "shown"}, 1},
        {"a runtime before it", old, {"hidden", "shown"}, 0},
        // A refusal changes nothing else: hidden and shown as ever.
        {"a runtime that refuses", refusing, {"hidden", "resume", "shown"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec = RuntimeRecord{};
        auto view = make({c.script});
        ASSERT_NE(view, nullptr);
        rec.pageLog.clear();
        ShowWindow(view->window(), SW_MINIMIZE);
        EXPECT_TRUE(pumpUntil([&] { return rec.suspendsCompleted == c.completions; }, seconds(5)));
        ShowWindow(view->window(), SW_RESTORE);
        EXPECT_EQ(rec.pageLog, c.log);
        EXPECT_EQ(rec.visible, TRUE);
        view->destroy();
    }
}

TEST_F(WebViewHostTest, ARuntimeWithoutTheNewerInterfacesStillStarts) {
    // Before 1.0.774 there is no ICoreWebView2Controller2, before 1.0.864 no
    // ICoreWebView2Settings3, before 1.0.902 no ICoreWebView2Settings5: what they carry
    // is skipped, nothing else.
    RuntimeScript old;
    old.oldRuntime = true;
    auto view = make({old});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(rec.defaultBackground, std::nullopt);
    EXPECT_EQ(rec.browserKeys, std::nullopt);
    EXPECT_EQ(rec.pinchZoom, std::nullopt);
    EXPECT_EQ(rec.zoomControl, FALSE);
    EXPECT_EQ(rec.visible, TRUE);

    rec = RuntimeRecord{};
    RuntimeScript between;
    between.noSettings5 = true;
    auto second = make({between});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(rec.browserKeys, FALSE);
    EXPECT_EQ(rec.pinchZoom, std::nullopt);
    EXPECT_EQ(rec.zoomControl, FALSE);
}

// --- The caption after a change of theme ---------------------------------------------------

// Records the WM_NCACTIVATE messages a window gets (its procedure replaced by one that
// notes them and passes everything on).
class NcActivateLog {
public:
    explicit NcActivateLog(HWND w) : window_(w) {
        SetPropW(w, L"OrloTestLog", this);
        original_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&NcActivateLog::proc)));
    }
    ~NcActivateLog() {
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
        RemovePropW(window_, L"OrloTestLog");
    }
    std::vector<BOOL> seen;

private:
    static LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        auto* self = static_cast<NcActivateLog*>(GetPropW(w, L"OrloTestLog"));
        if (m == WM_NCACTIVATE) self->seen.push_back(static_cast<BOOL>(wp));
        return CallWindowProcW(self->original_, w, m, wp, lp);
    }
    HWND window_;
    WNDPROC original_ = nullptr;
};

TEST_F(WebViewHostTest, TheCaptionIsDrawnAgainAfterAThemeChangeWithoutTakingActivation) {
    // Windows 10 keeps the old caption colours until the window's activation changes;
    // Wine draws no DWM caption, so the test sees what the host does about it: the
    // caption told "inactive" and then what it is, ending as it was.
    writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(1));
    const auto view = WebView::openWindow(options);
    ASSERT_NE(view, nullptr);
    const HWND w = view->window();
    SetForegroundWindow(w);
    ASSERT_EQ(GetActiveWindow(), w);
    {
        NcActivateLog log(w);
        writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(0));
        SendMessageW(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
        EXPECT_EQ(log.seen, (std::vector<BOOL>{FALSE, TRUE})) << "the active window's caption";
    }
    EXPECT_EQ(GetActiveWindow(), w);

    // Another window in front: ours is redrawn inactive, and stays behind.
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    SetForegroundWindow(other);
    ASSERT_EQ(GetForegroundWindow(), other);
    {
        NcActivateLog log(w);
        writeRaw(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", dwordValue(1));
        SendMessageW(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
        EXPECT_EQ(log.seen, (std::vector<BOOL>{TRUE, FALSE})) << "an inactive window's caption";
    }
    EXPECT_EQ(GetForegroundWindow(), other);
    EXPECT_EQ(GetActiveWindow(), other);
    DestroyWindow(other);
}

// --- When a process of the browser control fails ------------------------------------------

TEST(WebViewRecovery, EachKindOfFailureGetsItsResponse) {
    using R = ProcessFailureResponse;
    EXPECT_EQ(responseTo(wv2::kBrowserProcessExited), R::Recreate);
    EXPECT_EQ(responseTo(wv2::kRenderProcessExited), R::Reload);
    EXPECT_EQ(responseTo(wv2::kRenderProcessUnresponsive), R::Count);
    for (const int kind : {3, 4, 5, 6, 7, 8, 9, 10, 42, -1})
        EXPECT_EQ(responseTo(static_cast<wv2::ProcessFailedKind>(kind)), R::None) << kind;
}

TEST(WebViewRecovery, AtMostThreeRebuildsInAnyFiveMinutes) {
    using namespace std::chrono;
    AttemptLimit limit(3, minutes(5));
    const AttemptLimit::Clock::time_point t0{};
    EXPECT_TRUE(limit.allow(t0));
    EXPECT_TRUE(limit.allow(t0 + minutes(1)));
    EXPECT_TRUE(limit.allow(t0 + minutes(4)));
    EXPECT_FALSE(limit.allow(t0 + minutes(4) + seconds(59))) << "a fourth within five minutes of the first";
    // Five minutes after the first, it no longer counts.
    EXPECT_TRUE(limit.allow(t0 + minutes(5)));
    EXPECT_FALSE(limit.allow(t0 + minutes(5) + seconds(1)));
    EXPECT_TRUE(limit.allow(t0 + minutes(20)));
}

// The steps FailureRecovery takes for a run of failures, each at its time after t0.
struct Failure {
    std::chrono::seconds at;
    wv2::ProcessFailedKind kind;
    RecoveryStep step;
};

TEST(WebViewRecovery, ReloadsAreLimitedAndPastTheLimitTheControlIsReplaced) {
    using namespace std::chrono;
    constexpr auto died = wv2::kRenderProcessExited;
    struct Case {
        const char* name;
        std::vector<Failure> failures;
    };
    const Case cases[] = {
        {"a renderer that dies on every load",
         {{0s, died, RecoveryStep::Reload},
          {1s, died, RecoveryStep::Reload},
          {2s, died, RecoveryStep::Reload},
          {3s, died, RecoveryStep::Replace},
          {4s, died, RecoveryStep::Replace}}},
        {"three in any five minutes; older ones no longer count",
         {{0s, died, RecoveryStep::Reload},
          {60s, died, RecoveryStep::Reload},
          {240s, died, RecoveryStep::Reload},
          {299s, died, RecoveryStep::Replace},
          {300s, died, RecoveryStep::Reload},
          {301s, died, RecoveryStep::Replace}}},
        {"a lost browser process is rebuilt, whatever the reloads",
         {{0s, wv2::kBrowserProcessExited, RecoveryStep::Recreate},
          {1s, wv2::kBrowserProcessExited, RecoveryStep::Recreate}}},
        {"failures the runtime heals itself",
         {{0s, wv2::kGpuProcessExited, RecoveryStep::Nothing},
          {1s, wv2::kFrameRenderProcessExited, RecoveryStep::Nothing},
          {2s, static_cast<wv2::ProcessFailedKind>(42), RecoveryStep::Nothing}}},
    };
    for (const Case& c : cases) {
        FailureRecovery recovery;
        const FailureRecovery::Clock::time_point t0{};
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            const Failure& f = c.failures[i];
            EXPECT_EQ(recovery.onFailure(f.kind, t0 + f.at), f.step) << c.name << ", failure " << i;
        }
    }
}

TEST(WebViewRecovery, AHangIsGivenTimeAndOnlyTheThirdReportInARowReplacesTheControl) {
    using namespace std::chrono;
    constexpr auto hangs = wv2::kRenderProcessUnresponsive;
    struct Case {
        const char* name;
        std::vector<Failure> failures;
    };
    const Case cases[] = {
        {"reported every 15 s while it hangs",
         {{0s, hangs, RecoveryStep::Nothing},
          {15s, hangs, RecoveryStep::Nothing},
          {30s, hangs, RecoveryStep::Replace},
          {45s, hangs, RecoveryStep::Nothing}}},
        {"a busy minute, then a pause of more than 30 s: the count starts again",
         {{0s, hangs, RecoveryStep::Nothing},
          {15s, hangs, RecoveryStep::Nothing},
          {46s, hangs, RecoveryStep::Nothing},
          {60s, hangs, RecoveryStep::Nothing},
          {75s, hangs, RecoveryStep::Replace}}},
        {"exactly 30 s apart still counts as in a row",
         {{0s, hangs, RecoveryStep::Nothing},
          {30s, hangs, RecoveryStep::Nothing},
          {60s, hangs, RecoveryStep::Replace}}},
        {"a renderer that died in between is a new one",
         {{0s, hangs, RecoveryStep::Nothing},
          {5s, hangs, RecoveryStep::Nothing},
          {6s, wv2::kRenderProcessExited, RecoveryStep::Reload},
          {10s, hangs, RecoveryStep::Nothing},
          {15s, hangs, RecoveryStep::Nothing},
          {20s, hangs, RecoveryStep::Replace}}},
    };
    for (const Case& c : cases) {
        FailureRecovery recovery;
        const FailureRecovery::Clock::time_point t0{};
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            const Failure& f = c.failures[i];
            EXPECT_EQ(recovery.onFailure(f.kind, t0 + f.at), f.step) << c.name << ", failure " << i;
        }
    }
    // A rebuilt control starts with no hang counted; refused rebuilds change nothing.
    FailureRecovery recovery;
    const FailureRecovery::Clock::time_point t0{};
    recovery.onFailure(hangs, t0);
    recovery.onFailure(hangs, t0 + 1s);
    EXPECT_TRUE(recovery.allowRebuild(t0 + 2s));
    EXPECT_EQ(recovery.onFailure(hangs, t0 + 3s), RecoveryStep::Nothing);
    EXPECT_EQ(recovery.onFailure(hangs, t0 + 4s), RecoveryStep::Nothing);
    EXPECT_EQ(recovery.onFailure(hangs, t0 + 5s), RecoveryStep::Replace);
    EXPECT_TRUE(recovery.allowRebuild(t0 + 6s));
    EXPECT_TRUE(recovery.allowRebuild(t0 + 7s));
    EXPECT_FALSE(recovery.allowRebuild(t0 + 8s)) << "a fourth rebuild within five minutes";
}

class RecoveryTest : public WebViewHostTest {
protected:
    // Runs the UI loop until it ends by itself (a Watchdog ends it otherwise).
    WebViewEnd runLoop(WebView& v) {
        const Watchdog bound(seconds(30), [&v] { v.dispatch([&v] { v.terminate(); }); });
        const WebViewEnd end = v.run();
        EXPECT_FALSE(bound.fired()) << "the loop did not end by itself";
        return end;
    }
    const std::string url = "http://127.0.0.1:50123/?token=0123456789abcdef0123456789abcdef";
};

TEST_F(RecoveryTest, ARendererThatDiedGetsThePageLoadedAgainAndAHangIsWaitedFor) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    v->navigate(url);
    ASSERT_TRUE(raiseProcessFailed(rec, wv2::kRenderProcessExited)) << "no process-failure handler registered";
    EXPECT_EQ(rec.reloads, 1);
    // A busy system: the page hangs for two reports, then answers again. Nothing is
    // done about it (a reload would lose what the user was typing).
    ASSERT_TRUE(raiseProcessFailed(rec, wv2::kRenderProcessUnresponsive));
    ASSERT_TRUE(raiseProcessFailed(rec, wv2::kRenderProcessUnresponsive));
    // Failures the runtime heals itself, and kinds of later runtimes: nothing.
    for (const int kind : {3, 4, 5, 6, 7, 8, 9, 12})
        ASSERT_TRUE(raiseProcessFailed(rec, static_cast<wv2::ProcessFailedKind>(kind)));
    // Run the loop: a rebuild asked for would come before the queued end.
    v->dispatch([v] { v->terminate(); });
    EXPECT_EQ(runLoop(*v), WebViewEnd::Ended);
    EXPECT_EQ(rec.reloads, 1);
    EXPECT_EQ(rec.starts, 1);
    EXPECT_EQ(rec.closed, 0);
    EXPECT_EQ(rec.navigations.size(), 1u);

    view.reset();
    EXPECT_EQ(rec.failureTarget, nullptr) << "the handler stayed registered";
    EXPECT_EQ(rec.liveObjects, 0);
}

TEST_F(RecoveryTest, APageThatKeepsHangingGetsANewControlNotAReloadInTheStuckRenderer) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    const HWND w = v->window();
    v->navigate(url);
    rec.onNavigate = [&] {
        if (rec.navigations.size() == 2) v->dispatch([v] { v->terminate(); });
    };
    v->dispatch([&] {
        for (int i = 0; i < 3; ++i) raiseProcessFailed(rec, wv2::kRenderProcessUnresponsive);
    });
    EXPECT_EQ(runLoop(*v), WebViewEnd::Ended);
    EXPECT_EQ(rec.reloads, 0);
    EXPECT_EQ(rec.starts, 2) << "the third report in a row rebuilds the control";
    EXPECT_EQ(rec.closed, 1) << "the hung control (and with it its renderer) was not closed";
    EXPECT_EQ(rec.parent, w);
    EXPECT_EQ(rec.navigations, (std::vector<std::wstring>{widen(url), widen(url)}));
    view.reset();
    EXPECT_EQ(rec.liveObjects, 0);
}

TEST_F(RecoveryTest, ARendererThatDiesOnEveryLoadIsGivenUpAfterItsReloadsAndRebuilds) {
    // Security software that kills the renderer, say: before, the page was reloaded
    // several times a second for as long as the program ran.
    auto view = make();
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    const auto dies = [&] { v->dispatch([&] { raiseProcessFailed(rec, wv2::kRenderProcessExited); }); };
    rec.onNavigate = dies;
    rec.onReload = dies;
    v->navigate(url);
    EXPECT_EQ(runLoop(*v), WebViewEnd::BrowserLost);
    EXPECT_EQ(rec.reloads, 3) << "three reloads in five minutes, no more";
    EXPECT_EQ(rec.starts, 4) << "the first start and three rebuilds";
    EXPECT_EQ(rec.navigations.size(), 4u);
    EXPECT_EQ(rec.closed, 4) << "each control given up was closed";
    view.reset();
    EXPECT_EQ(rec.liveObjects, 0);
}

TEST_F(RecoveryTest, ARebuildLooksTheRuntimeUpAgain) {
    // After a runtime update the version found at start may be gone: the rebuild asks
    // the registry again and starts the runtime it names now.
    for (const bool stillThere : {true, false}) {
        rec = RuntimeRecord{};
        RuntimeRecord updated;
        int lookups = 0;
        const RuntimeLookup lookup = [&]() -> EnvironmentStarter {
            ++lookups;
            if (lookups == 1) return fakeRuntime(rec);
            return stillThere ? fakeRuntime(updated) : EnvironmentStarter();
        };
        std::unique_ptr<WebView> view;
        {
            const Watchdog bound(seconds(20), endWaitOnThisThread(options.title));
            view = WebView::create(options, lookup).view;
        }
        ASSERT_NE(view, nullptr);
        WebView* v = view.get();
        v->navigate(url);
        updated.onNavigate = [v] { v->dispatch([v] { v->terminate(); }); };
        v->dispatch([&] { raiseProcessFailed(rec, wv2::kBrowserProcessExited); });
        EXPECT_EQ(runLoop(*v), stillThere ? WebViewEnd::Ended : WebViewEnd::BrowserLost);
        EXPECT_EQ(lookups, 2);
        EXPECT_EQ(rec.starts, 1) << "the runtime found at start was used again";
        EXPECT_EQ(updated.starts, stillThere ? 1 : 0);
        EXPECT_EQ(updated.navigations, stillThere ? std::vector<std::wstring>{widen(url)} : std::vector<std::wstring>{});
        view.reset();
        EXPECT_EQ(rec.liveObjects + updated.liveObjects, 0);
    }
}

TEST_F(RecoveryTest, ALostBrowserProcessGetsANewControlInTheSameWindowAndThePageAgain) {
    std::vector<std::string> seen;
    RuntimeScript rebuild;
    rebuild.onControllerRequested = [&](HWND parent) {
        // While the new control starts, the window says so, in the theme's colours.
        const Drawing d = drawingOf(parent);
        seen.push_back(std::count(d.pixels.begin(), d.pixels.end(), d.pixels[0]) ==
                               static_cast<std::ptrdiff_t>(d.pixels.size())
                           ? "blank"
                           : "loading text");
    };
    auto view = make({RuntimeScript{}, rebuild});
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    const HWND w = v->window();
    v->navigate(url);
    rec.onNavigate = [&] {
        if (rec.navigations.size() == 2) v->dispatch([v] { v->terminate(); });
    };
    v->dispatch([&] { raiseProcessFailed(rec, wv2::kBrowserProcessExited); });

    EXPECT_EQ(runLoop(*v), WebViewEnd::Ended);
    EXPECT_EQ(rec.starts, 2);
    EXPECT_EQ(rec.parent, w) << "the new control is not in the same window";
    EXPECT_EQ(seen, std::vector<std::string>{"loading text"});
    EXPECT_EQ(rec.navigations, (std::vector<std::wstring>{widen(url), widen(url)}));
    EXPECT_EQ(rec.backgroundVariables.size(), 2u);
    EXPECT_TRUE(sameRect(rec.bounds.back(), clientOf(w)));
    // The lost control is closed already: it is only let go of. The new one is closed
    // with the window.
    EXPECT_EQ(rec.closed, 0);
    EXPECT_EQ(rec.liveObjects, 2) << "the lost controller or its web view was never released";
    view.reset();
    EXPECT_EQ(rec.closed, 1);
    EXPECT_EQ(rec.liveObjects, 0);
}

TEST_F(RecoveryTest, ABrowserThatKeepsDyingIsGivenUpAfterThreeRebuildsInFiveMinutes) {
    auto view = make();
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    // Every page load is followed by the browser process exiting.
    rec.onNavigate = [&] { v->dispatch([&] { raiseProcessFailed(rec, wv2::kBrowserProcessExited); }); };
    v->navigate(url);
    EXPECT_EQ(runLoop(*v), WebViewEnd::BrowserLost);
    EXPECT_EQ(rec.starts, 4) << "the first start and three rebuilds";
    EXPECT_EQ(rec.navigations.size(), 4u);
    ASSERT_TRUE(IsWindow(v->window())) << "the window is the shell's to destroy";
    const Drawing left = drawingOf(v->window());
    EXPECT_NE(std::count(left.pixels.begin(), left.pixels.end(), left.pixels[0]),
              static_cast<std::ptrdiff_t>(left.pixels.size()))
        << "no loading text while nothing is shown";
}

TEST_F(RecoveryTest, ARebuildThatCannotStartFallsBackAsAFailedStartDoes) {
    // The start-up's rules: one more try with a fresh environment, then give up.
    auto view = make({RuntimeScript{}, failing(&RuntimeScript::environment, E_FAIL)});
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    v->navigate(url);
    v->dispatch([&] { raiseProcessFailed(rec, wv2::kBrowserProcessExited); });
    EXPECT_EQ(runLoop(*v), WebViewEnd::BrowserLost);
    EXPECT_EQ(rec.starts, 3);
    EXPECT_EQ(rec.navigations.size(), 1u);
}

TEST_F(RecoveryTest, ARebuildIsGivenUpAtTheStartLimit) {
    // The first start has the program's limit, which a loaded machine cannot miss; only
    // the rebuild that must time out gets a short one.
    RuntimeScript silent;
    silent.holdController = true;
    auto view = make({RuntimeScript{}, silent});
    ASSERT_NE(view, nullptr);
    WebView* v = view.get();
    v->setStartLimit(milliseconds(300));
    v->dispatch([&] { raiseProcessFailed(rec, wv2::kBrowserProcessExited); });
    EXPECT_EQ(runLoop(*v), WebViewEnd::BrowserLost);
    EXPECT_EQ(rec.starts, 2) << "a time-out is not tried again";
}

TEST_F(RecoveryTest, QuitOrACloseDuringARebuildEndsTheLoop) {
    for (const bool byQuit : {true, false}) {
        rec = RuntimeRecord{};
        RuntimeScript slow;
        slow.holdController = true;
        WebView* v = nullptr;
        slow.onControllerRequested = [&, byQuit](HWND parent) {
            if (byQuit) {
                v->dispatch([&] { v->terminate(); });  // quit, from any thread
            } else {
                PostMessageW(parent, WM_CLOSE, 0, 0);  // the user closes the window
            }
        };
        auto view = make({RuntimeScript{}, slow});
        ASSERT_NE(view, nullptr);
        v = view.get();
        v->dispatch([&] { raiseProcessFailed(rec, wv2::kBrowserProcessExited); });
        EXPECT_EQ(runLoop(*v), WebViewEnd::Ended) << (byQuit ? "quit" : "close");
        EXPECT_EQ(rec.starts, 2);
        EXPECT_EQ(IsWindow(v->window()), byQuit ? TRUE : FALSE);
        view.reset();
        fake::releaseHeld();  // the control that comes too late is closed at once
        EXPECT_TRUE(pumpUntil([&] { return rec.liveObjects == 0; }, seconds(10)));
    }
}

// --- Finding and loading the runtime ----------------------------------------------------------

// The stand-in runtime DLL (tests/wine/fake_webview2_dll_windows.cpp) built beside the tests.
std::wstring fakeRuntimeDll() {
    return programFolder() + L"\\orlo_fake_webview2.dll";
}

// How often the copy of the stand-in DLL at `path` had its entry point called; -1 when
// that copy is not loaded.
long callsOf(const std::string& path, const char* counter) {
    const HMODULE m = GetModuleHandleW(widen(path).c_str());
    if (!m) return -1;
    const auto count = reinterpret_cast<LONG (*)()>(reinterpret_cast<void*>(GetProcAddress(m, counter)));
    return count ? count() : -1;
}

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
        options.title = uniqueName(L"Orlo VPN runtime test");
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate"); }
    void registerRuntime(const std::wstring& pv) {
        writeRaw(HKEY_CURRENT_USER, kClients, L"pv", stringValue(pv));
        writeRaw(HKEY_CURRENT_USER, kState, L"EBWebView", stringValue(widen(version)));
    }
    void placeDll(const std::string& bytes) {
        std::filesystem::create_directories(widen(dllFolder));
        orlo::testing::writeFile(dll, bytes);
    }
    // The stand-in DLL copied to `path`.
    static void placeFakeDll(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(widen(path)).parent_path());
        ASSERT_TRUE(CopyFileW(fakeRuntimeDll().c_str(), widen(path).c_str(), FALSE)) << "build orlo_fake_webview2";
    }
    orlo::testing::TempDir dir;
    std::string version, dllFolder, dll;
    WebViewOptions options;
};

TEST_F(InstalledRuntimeTest, FoundOnlyWithAVersionAndTheClientLibraryInPlace) {
    EXPECT_EQ(findInstalledWebView2Runtime(), L"");
    registerRuntime(L"120.0.2210.91");
    EXPECT_EQ(findInstalledWebView2Runtime(), L"") << "registered, but the library is missing";
    placeDll("not a library");
    EXPECT_EQ(findInstalledWebView2Runtime(), widen(dll));
    for (const wchar_t* removed : {L"0.0.0.0", L"", L"1.2.3", L"abc"}) {
        registerRuntime(removed);
        EXPECT_EQ(findInstalledWebView2Runtime(), L"") << "pv=" << narrow(removed);
    }
}

TEST_F(InstalledRuntimeTest, AnUnloadableRuntimeAnswersNoneWithoutAWindow) {
    registerRuntime(L"120.0.2210.91");
    placeDll("not a library");
    EXPECT_FALSE(findWebView2Runtime());
    EXPECT_EQ(WebView::create(options).failure, WebViewFailure::NoRuntime);
    EXPECT_EQ(FindWindowW(kMainWindowClass, options.title.c_str()), nullptr);
}

TEST_F(InstalledRuntimeTest, TheInstalledRuntimeComesBeforeALoaderBesideTheProgram) {
    // The program ships no loader: one beside it was put there by someone else.
    const std::string app = dir.file("app");
    const std::string loader = app + "\\WebView2Loader.dll";
    placeFakeDll(dll);
    placeFakeDll(loader);
    registerRuntime(L"120.0.2210.91");

    EXPECT_EQ(WebView::create(options, findWebView2Runtime(widen(app))).failure, WebViewFailure::CannotEmbed);
    EXPECT_EQ(callsOf(dll, "FakeWebView2RuntimeCalls"), 2) << "the installed runtime, tried twice";
    EXPECT_EQ(GetModuleHandleW(widen(loader).c_str()), nullptr) << "the loader beside the program was loaded";

    // Only where no runtime is installed is the loader used.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate");
    EXPECT_EQ(WebView::create(options, findWebView2Runtime(widen(app))).failure, WebViewFailure::CannotEmbed);
    EXPECT_EQ(callsOf(loader, "FakeWebView2LoaderCalls"), 2);
}

TEST_F(InstalledRuntimeTest, ARuntimeDllStaysLoadedOnceCalledAndOnlyThen) {
    placeFakeDll(dll);
    registerRuntime(L"120.0.2210.91");
    const std::wstring path = widen(dll);

    // Found, never called: it goes with the starter.
    EXPECT_TRUE(findWebView2Runtime(L""));
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);

    // Called: it may hold our handlers, its threads and windows on our thread (real
    // Windows: the runtime's hidden windows have their procedures in this DLL), so it
    // stays for the rest of the process, also after creation answered "none".
    EXPECT_EQ(WebView::create(options, findWebView2Runtime(L"")).failure, WebViewFailure::CannotEmbed);
    const HMODULE loaded = GetModuleHandleW(path.c_str());
    ASSERT_NE(loaded, nullptr) << "unloaded after it was called";
    FreeLibrary(loaded);  // even a stray release does not unload it
    EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
}

}  // namespace
}  // namespace orlo::win
