// Whole-program scenarios under Wine: a day on a laptop -- sleep and wake, a core the
// sleep wedged, and the system proxy taken over by another program.

#include "scenario_support_windows.h"

#include <algorithm>

namespace orlo::win {
namespace {

using namespace scenario;

// --- A day on a laptop: sleep and wake, a core the sleep wedged, the proxy taken over ---

TEST_F(Scenario, AWakeWhileConnectedAsksTheCoreThenClosesItsConnectionsAndStaysConnected) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const std::size_t before = coreRequests(dataDir()).size();

    sleepAndWake(program->pid());
    std::vector<std::string> after;  // the core's requests since the wake
    const auto readAfter = [&] {
        const auto all = coreRequests(dataDir());
        after.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    };
    const auto closed = [&] {
        readAfter();
        return std::find(after.begin(), after.end(), "DELETE /connections") != after.end();
    };
    ASSERT_TRUE(waitUntil(closed, seconds(5))) << "the core's connections were not closed within 5 s";
    const auto version = std::find(after.begin(), after.end(), "GET /version");
    ASSERT_NE(version, after.end()) << "the core was not asked first";
    EXPECT_LT(version - after.begin(), std::find(after.begin(), after.end(), "DELETE /connections") - after.begin());
    // One wake, one check. A second check (the second resume message taken for a wake
    // of its own) would follow the first within milliseconds, so the count is taken
    // once the check's own follow-up, the fresh traffic stream, has come, and a second
    // later.
    ASSERT_TRUE(waitUntil([&] { return closed() && std::count(after.begin(), after.end(), "GET /traffic") >= 1; },
                          seconds(5)))
        << "no fresh traffic stream after the check";
    std::this_thread::sleep_for(seconds(1));
    readAfter();
    EXPECT_EQ(std::count(after.begin(), after.end(), "GET /version"), 1) << "two resume messages, one wake";
    EXPECT_EQ(std::count(after.begin(), after.end(), "DELETE /connections"), 1) << "two resume messages, one wake";
    EXPECT_TRUE(proxyPointsAtTheCore());
    const auto state = pageState(page);
    EXPECT_EQ(state.value("isConnected", false), true) << state.dump();
    EXPECT_EQ(state.value("statusMessage", ""), "已连接");
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1);

    // Not connected, a wake sends the controller's address nothing and starts no core.
    // No core runs to log a request, so the test listens on the controller's port
    // itself: whatever the program sends there, it connects first.
    ASSERT_EQ(callPage(page, "POST", "/local/api/toggle").status, 200);
    ASSERT_TRUE(waitUntil([] { return processesNamed(L"brevane-core.exe") == 0; }, seconds(30)));
    const PortListener controllerPort(19090);
    ASSERT_TRUE(controllerPort.listening()) << "the controller's port is still held";
    sleepAndWake(program->pid());
    ASSERT_TRUE(waitUntil([&] { return logText().find("not connected, quota refresh only") != std::string::npos; },
                          seconds(10)))
        << "the wake was not heard while not connected";
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(controllerPort.accepted(), 0) << "the program reached for a core while not connected";
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
    EXPECT_EQ(pageState(page).value("isConnected", true), false);
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
}

TEST_F(Scenario, ACoreTheSleepWedgedIsReplacedOrTheUsersProxyComesBackWithTheMessage) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    std::filesystem::create_directories(widen(dataDir()));
    orlo::testing::writeFile(dataDir() + "\\testcore.json", R"({"wedgeFile":"wedge"})");
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const DWORD wedged = corePid();
    ASSERT_NE(wedged, 0u);

    // The core wedges as it takes the file away (at its next traffic line, a second on
    // at the latest); the wake comes after, as it would after a night.
    orlo::testing::writeFile(dataDir() + "\\wedge", "");
    ASSERT_TRUE(waitUntil([&] { return !orlo::testing::fileExists(dataDir() + "\\wedge"); }, seconds(10)))
        << "the core did not wedge";
    sleepAndWake(program->pid());
    nlohmann::json state;
    const auto streamedFrom = [&](DWORD pid) {
        const auto lines = coreRequests(dataDir(), pid);
        return std::find(lines.begin(), lines.end(), "GET /traffic") != lines.end();
    };
    const auto settled = [&] {
        state = pageState(page);
        // One look at the processes: between the wedged core's end and the new core's
        // start none runs, and two looks could see the wedged one, then none, and take
        // that for a new core. The restart is done once the program streams the
        // traffic from the new core (it does so last, after the core answered).
        const DWORD now = corePid();
        const bool replaced = state.value("isConnected", false) && now != 0 && now != wedged && streamedFrom(now) &&
                              proxyPointsAtTheCore();
        const bool givenUp = !state.value("isConnected", true) &&
                              state.value("errorMessage", "") == "内核无响应，已断开连接" && ProxyValues{} == company;
        return replaced || givenUp;
    };
    ASSERT_TRUE(waitUntil(settled, seconds(30))) << state.dump() << "\nthe log:\n" << logText();
    if (state.value("isConnected", false)) {
        EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1) << "the wedged core was not ended; the log:\n" << logText();
        EXPECT_EQ(state.value("errorMessage", "x"), "");
    }
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
}


TEST_F(Scenario, AProxyAnotherProgramSetsIsShownAndTheButtonTakesItBack) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    ASSERT_TRUE(waitUntil([&] { return pageState(page).value("isConnected", false); }, seconds(10)));
    EXPECT_EQ(pageState(page).value("proxyTakenOver", true), false);

    // A company VPN client points the system elsewhere while we are connected.
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"10.8.0.1:3128"));
    const ProxyValues theirs;
    EXPECT_TRUE(waitUntil([&] { return pageState(page).value("proxyTakenOver", false); }, seconds(2)))
        << "the page's state did not say so within 2 s";
    EXPECT_EQ(ProxyValues{}, theirs) << "the program fought the other program's setting";
    EXPECT_EQ(pageState(page).value("isConnected", false), true);

    ASSERT_EQ(callPage(page, "POST", "/local/api/reclaim").status, 200);
    EXPECT_TRUE(proxyPointsAtTheCore()) << "the button did not take the proxy back";
    EXPECT_TRUE(waitUntil([&] { return !pageState(page).value("proxyTakenOver", true); }, seconds(2)))
        << "the line stayed";

    // The setting it replaced is the user's now, and comes back at the disconnect.
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, theirs);
}

}  // namespace
}  // namespace orlo::win
