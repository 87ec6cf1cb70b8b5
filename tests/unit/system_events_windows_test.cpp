// Hearing the day on Windows: the hidden window that hears sleep and wake (a top-level
// window on a thread of its own, as Windows broadcasts WM_POWERBROADCAST only to those),
// the adapter's name told for a network change, and the watch of the proxy setting
// through the registry.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <thread>

#include "platform/system_events.h"
#include "platform/windows/proxy_watch_windows.h"
#include "platform/windows/session_end_windows.h"
#include "platform/windows/system_events_windows.h"
#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using namespace std::chrono_literals;
using orlo::testing::win::dwordValue;
using orlo::testing::win::ScratchKey;
using orlo::testing::win::sendBounded;
using orlo::testing::win::stringValue;
using orlo::testing::win::waitUntil;
using orlo::testing::win::writeRaw;

TEST(SessionWindow, PowerMessagesReachTheirHandlersAndASuspendIsNeverDenied) {
    int suspends = 0;
    int resumes = 0;
    int ends = 0;
    const SessionEndWatcher watcher([&] { ++ends; }, PowerHandlers{[&] { ++suspends; }, [&] { ++resumes; }});
    ASSERT_NE(watcher.window(), nullptr);
    struct Case {
        WPARAM event;
        int suspends, resumes;
    };
    const Case cases[] = {
        {PBT_APMSUSPEND, 1, 0},
        {PBT_APMRESUMEAUTOMATIC, 1, 1},
        {PBT_APMRESUMESUSPEND, 1, 2},
        {PBT_APMPOWERSTATUSCHANGE, 1, 2},  // the battery: nothing
        {PBT_POWERSETTINGCHANGE, 1, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SendMessageW(watcher.window(), WM_POWERBROADCAST, c.event, 0), TRUE) << c.event;
        EXPECT_EQ(suspends, c.suspends) << c.event;
        EXPECT_EQ(resumes, c.resumes) << c.event;
    }
    EXPECT_EQ(ends, 0);
}

TEST(SystemEventsListener, ItsTopLevelWindowOnAThreadOfItsOwnHearsAWakeAndTheWorkerTellsIt) {
    std::atomic<int> wakes{0};
    SystemEvents events([&] { ++wakes; }, {});
    const SystemEventsListener listener(events);
    const HWND window = listener.window();
    ASSERT_NE(window, nullptr);
    wchar_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    EXPECT_STREQ(cls, kSessionWindowClass);
    // A top-level window (message-only windows get no broadcasts), never shown, and
    // answered by a thread that is not this one.
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());

    EXPECT_EQ(sendBounded(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), std::optional<LRESULT>(TRUE));
    EXPECT_EQ(sendBounded(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), std::optional<LRESULT>(TRUE));
    EXPECT_EQ(sendBounded(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0), std::optional<LRESULT>(TRUE));
    EXPECT_TRUE(waitUntil([&] { return wakes == 1; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wakes, 1) << "the two resume messages of one wake";
}

TEST(SystemEventsListener, AnAdapterIsToldByItsAlias) {
    // Every adapter the system lists (the loopback one at least, under Wine too) has
    // its alias told, as the notifications' callbacks tell it.
    const auto table = ORLO_SYSTEM_FN(L"iphlpapi.dll", GetIfTable2);
    const auto freeTable = ORLO_SYSTEM_FN(L"iphlpapi.dll", FreeMibTable);
    ASSERT_TRUE(table && freeTable);
    MIB_IF_TABLE2* rows = nullptr;
    ASSERT_EQ(table(&rows), static_cast<DWORD>(NO_ERROR));
    ASSERT_GT(rows->NumEntries, 0u);
    for (ULONG i = 0; i < rows->NumEntries; ++i)
        EXPECT_EQ(adapterAlias(&rows->Table[i].InterfaceLuid), narrow(rows->Table[i].Alias)) << i;
    freeTable(rows);
    EXPECT_EQ(adapterAlias(nullptr), "");
}

TEST(RegistryProxyWatch, EachChangeOfTheKeysValuesIsToldUntilTheWatchEnds) {
    const ScratchKey key;
    writeRaw(HKEY_CURRENT_USER, key.path(), L"ProxyEnable", dwordValue(0));
    std::atomic<int> told{0};
    auto watch = std::make_unique<RegistryProxyWatch>(HKEY_CURRENT_USER, key.path(), [&] { ++told; });
    EXPECT_EQ(told, 0) << "nothing changed yet";

    writeRaw(HKEY_CURRENT_USER, key.path(), L"ProxyServer", stringValue(L"10.8.0.1:3128"));
    ASSERT_TRUE(waitUntil([&] { return told >= 1; }, 5s)) << "a new value was not told";
    const int afterFirst = told;
    writeRaw(HKEY_CURRENT_USER, key.path(), L"ProxyEnable", dwordValue(1));
    ASSERT_TRUE(waitUntil([&] { return told > afterFirst; }, 5s)) << "a second change was not told";

    watch.reset();
    const int atEnd = told;
    writeRaw(HKEY_CURRENT_USER, key.path(), L"ProxyEnable", dwordValue(0));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told, atEnd) << "told after the watch ended";
}

}  // namespace
}  // namespace orlo::win
