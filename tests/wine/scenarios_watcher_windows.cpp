// Whole-program scenarios under Wine: the watcher a connected program starts puts the
// user's proxy back when the program is ended from outside, and is gone after an
// orderly exit.

#include "scenario_support_windows.h"

namespace orlo::win {
namespace {

using namespace scenario;

// --- The watcher ----------------------------------------------------------------------------

// The program ended from outside while connected (Task Manager's "End task", or a
// fail-fast crash that runs no handler of ours): its watcher puts the company proxy
// back and ends the core within seconds, and ends itself. It starts nothing again.
TEST_F(Scenario, AProgramKilledWhileConnectedHasItsWatcherPutTheCompanyProxyBack) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    waitUntil([&] { return !watchersOf(*program).empty(); }, seconds(5));
    const std::vector<DWORD> watchers = watchersOf(*program);
    HANDLE watcher = watchers.size() == 1
                         ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, watchers.front())
                         : nullptr;

    program->kill();  // the program alone, not its watcher
    EXPECT_TRUE(waitUntil([&] { return ProxyValues{} == company && processesNamed(L"brevane-core.exe") == 0; },
                          seconds(5)))
        << "5 s after the kill: " << ::testing::PrintToString(ProxyValues{}) << ", "
        << processesNamed(L"brevane-core.exe") << " core(s)";
    EXPECT_EQ(logOnNetValue(), std::nullopt);
    ASSERT_NE(watcher, nullptr) << watchers.size() << " watcher(s) while connected";
    EXPECT_EQ(WaitForSingleObject(watcher, 10000), WAIT_OBJECT_0) << "the watcher did not end";
    DWORD status = 1;
    GetExitCodeProcess(watcher, &status);
    EXPECT_EQ(status, 0u);
    CloseHandle(watcher);
    EXPECT_EQ(processesAt(widen(exe())), 0) << "something started the program again";
    const std::string log = logText();
    EXPECT_NE(log.find("watcher: the program ended with status 0x00000001; log-on value present"), std::string::npos)
        << log;
    releaseBrowser();
}

// One watcher for the whole run, however often it connects; it ends with the program's
// orderly exit, having touched nothing.
TEST_F(Scenario, OneWatcherPerRunAndNoneAfterAnOrderlyExit) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return watchersOf(*program).size() == 1; }, seconds(10))) << "no watcher";
    const std::vector<DWORD> first = watchersOf(*program);

    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const auto toggle = [&] {
        return orlo::testing::roundTrip(page.port,
                                        orlo::testing::rawRequest("POST", "/local/api/toggle",
                                                                  "127.0.0.1:" + std::to_string(page.port),
                                                                  {{"X-Local-Token", page.token}}),
                                        seconds(30))
            .status;
    };
    ASSERT_EQ(toggle(), 200);
    ASSERT_TRUE(waitUntil([&] { return ProxyValues{} == company; }, seconds(30))) << "never disconnected";
    ASSERT_EQ(toggle(), 200);
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected again";
    EXPECT_EQ(watchersOf(*program), first) << "a second watcher, or a new one";
    EXPECT_EQ(processesAt(widen(exe())), 2);

    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_TRUE(waitUntil([&] { return processesAt(widen(exe())) == 0; }, seconds(10)))
        << "the watcher outlived the program's orderly exit";
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_NE(logText().find("watcher: the program handed the proxy back itself; nothing to do"), std::string::npos)
        << logText();
}

}  // namespace
}  // namespace orlo::win
