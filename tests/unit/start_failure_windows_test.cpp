// A start that cannot serve its page: the message box the user sees, with the real
// MessageBoxW (under Wine), read and closed from another thread as a user would.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/windows/start_failure_windows.h"
#include "platform/windows/text_windows.h"
#include "unit/win_test_support_windows.h"
#include "util/start_failure.h"

namespace orlo::win {
namespace {

using orlo::testing::win::waitUntil;

// The message box of this process, if one is open. Dialogs have the class "#32770".
HWND openMessageBox() {
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32770", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == GetCurrentProcessId()) return w;
    }
    return nullptr;
}

std::wstring windowText(HWND window) {
    wchar_t buffer[1024] = {};
    GetWindowTextW(window, buffer, 1024);
    return buffer;
}

// The message of a message box: the text of its static controls (the icon's is
// empty). Control ids differ between Windows and Wine, classes do not.
std::wstring messageOf(HWND box) {
    std::wstring text;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM out) -> BOOL {
            wchar_t cls[32] = {};
            GetClassNameW(child, cls, 32);
            if (_wcsicmp(cls, L"Static") == 0) *reinterpret_cast<std::wstring*>(out) += windowText(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

TEST(StartFailure, AMessageBoxSaysWhyAndTheProgramEndsWithANonZeroStatus) {
    const std::string detail = "cannot listen on 127.0.0.1: 拒绝访问。";
    auto status = std::make_shared<std::atomic<int>>(-1);
    std::thread reporter([status, detail] { *status = reportStartFailure(detail); });

    HWND box = nullptr;
    // Shown: the dialog exists from its creation on, its texts only once it is visible.
    const bool shown =
        waitUntil([&] { return (box = openMessageBox()) && IsWindowVisible(box); }, std::chrono::seconds(20));
    if (!shown) {
        // Nothing to close: either it returned without a box (checked below) or it
        // hangs, and the test runner's time limit reports that.
        reporter.join();
        FAIL() << "no message box appeared; reportStartFailure returned " << *status;
    }
    EXPECT_EQ(windowText(box), L"Orlo VPN");
    EXPECT_EQ(messageOf(box),
              widen("Orlo VPN 无法启动：本地控制服务未能启动（" + detail + "）"));
    EXPECT_EQ(*status, -1) << "returned before the user closed the box";

    PostMessageW(box, WM_COMMAND, IDOK, 0);  // the user presses OK
    const bool closed = waitUntil([&] { return *status != -1; }, std::chrono::seconds(20));
    if (!closed) {
        reporter.detach();  // still in the box; the shared status outlives this test
        FAIL() << "the box did not close on OK";
    }
    reporter.join();
    EXPECT_EQ(*status, kStartFailureExitStatus);
    EXPECT_NE(kStartFailureExitStatus, 0);
}

}  // namespace
}  // namespace orlo::win
