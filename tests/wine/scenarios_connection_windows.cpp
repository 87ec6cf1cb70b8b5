// Whole-program scenarios under Wine: the whole connection with the stand-in core (the
// system proxy switched and handed back, the user's own proxy kept), and the ways a run
// can end -- a crash, a kill, a power cut, an exit request -- with the log-on net that
// puts the user's proxy back at the next log-on.

#include "scenario_support_windows.h"

#include "platform/windows/exit_request_windows.h"
#include "platform/windows/text_windows.h"
#include "util/stack_guarantee.h"

namespace orlo::win {
namespace {

using namespace scenario;

// --- The whole connection (needs the lifecycle, the local server and the stand-in core) --

TEST_F(Scenario, AutoConnectSetsTheSystemProxyAndExitingPutsTheSettingBackAndStopsTheCore) {
    installCore();
    installBrowser(true);
    const ProxyValues before;
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    EXPECT_EQ(proxyValue(L"ProxyOverride"),
              stringValue(L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;"
                          L"192.168.*;<local>"));
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1);
    // The main thread keeps room on its stack for the crash guard, as every thread the
    // program starts does (the others: tests/unit/stack_guarantee_windows_test.cpp).
    EXPECT_GE(stackKeptBack(program->pid(), program->mainThreadId()).value_or(0), kCrashStackGuarantee);

    releaseBrowser();  // the user closes the app window
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, before);  // whatever the prefix had, even nothing at all
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
}

TEST_F(Scenario, AUsersCompanyProxyIsBackAfterDisconnecting) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
}

TEST_F(Scenario, AUsersCompanyProxyIsBackAtTheNextStartAfterTheProgramWasKilled) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto killed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return watchersOf(*killed).size() == 1; }, seconds(10))) << "no watcher";
    killWithWatcher(*killed);
    ASSERT_TRUE(proxyPointsAtTheCore()) << "a killed program cannot switch anything off";

    // The killed run's app window stays open; the next run opens one of its own, and
    // both end when released.
    auto next = start();
    EXPECT_TRUE(waitUntil([&] { return ProxyValues{} == company; }, seconds(20)))
        << "the start-up did not put the company proxy back";
    releaseBrowser();
    EXPECT_EQ(next->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0) << "the killed run's core must not survive the next run";
}

TEST_F(Scenario, AProxyTheUserChangedWhileConnectedIsKept) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    // The user points the system at another proxy in the system's own dialog.
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"home.example:3128"));
    const ProxyValues theirs;
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, theirs);
}

TEST_F(Scenario, LoggingOffWhileConnectedSwitchesTheProxyOffFirst) {
    installCore();
    const ProxyValues before = presetCompanyProxy();
    auto program = start({L"--auto-connect"});  // tray-only mode: no browser anywhere
    HWND tray = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (tray = windowOf(program->pid(), L"OrloVPNTrayWindow")) != nullptr; },
                          seconds(20)));
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";

    EXPECT_EQ(SendMessageW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    SendMessageW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);  // returns once it has disconnected
    EXPECT_EQ(ProxyValues{}, before);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
    // The icon went with the session (the tray's window with it).
    EXPECT_TRUE(waitUntil([&] { return !IsWindow(tray); }, seconds(10))) << "the tray outlived the session";

    program->kill();  // Windows ends the process once its windows have answered
}

// --- A crash, a kill, and the next log-on ------------------------------------------------

TEST_F(Scenario, ACrashWhileConnectedHandsTheCompanyProxyBackEndsTheCoreAndLeavesADump) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_EQ(processesNamed(L"brevane-core.exe"), 1);
    ASSERT_TRUE(logOnNetValue()) << "no log-on net while connected";

    ASSERT_TRUE(program->crashFromOutside());
    EXPECT_EQ(program->exitCode(seconds(60)), static_cast<long>(0xC0000005));
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_TRUE(waitUntil([] { return processesNamed(L"brevane-core.exe") == 0; }, seconds(10)))
        << "the core outlived the crash";
    EXPECT_EQ(logOnNetValue(), std::nullopt);
    std::vector<std::filesystem::path> dumps;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(widen(dataDir() + "\\crash"), ec))
        dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u) << "no minidump in the crash folder";
    const std::string name = narrow(dumps[0].filename().wstring());
    EXPECT_EQ(name.rfind("OrloVPN-", 0), 0u) << name;
    EXPECT_EQ(orlo::testing::readFile(narrow(dumps[0].wstring())).substr(0, 4), "MDMP");
    releaseBrowser();
}

TEST_F(Scenario, TheLogOnNetIsThereWhileTheProxyIsOursAndGoneAfterADisconnect) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    EXPECT_EQ(valueText(logOnNetValue()), L"\"" + widen(exe()) + L"\" --restore-proxy");

    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    const auto reply = orlo::testing::roundTrip(
        page.port, orlo::testing::rawRequest("POST", "/local/api/toggle", "127.0.0.1:" + std::to_string(page.port),
                                             {{"X-Local-Token", page.token}}),
        seconds(30));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(waitUntil([] { return !logOnNetValue(); }, seconds(30))) << "the net stayed after a disconnect";
    EXPECT_FALSE(proxyPointsAtTheCore());
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
    EXPECT_EQ(logOnNetValue(), std::nullopt);
}

TEST_F(Scenario, ACopyAskedToQuitWhileConnectedIsConnectedAgainByTheNextStartOnly) {
    installCore();
    installBrowser(true);
    const std::string note = dataDir() + "\\restart_connected.json";
    auto first = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    // The installer's exit request, before it replaces the files.
    ASSERT_TRUE(requestExit(kExitRequestEventName)) << "the program does not listen for the exit request";
    EXPECT_EQ(first->exitCode(seconds(30)), 0);
    EXPECT_FALSE(proxyPointsAtTheCore());
    ASSERT_TRUE(orlo::testing::fileExists(note)) << "the connection was not noted for the restart";

    // Started as the installer starts the new version: without arguments.
    std::filesystem::remove(widen(browser + ".args"));
    auto second = start();
    EXPECT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "not connected again; the log:\n" << logText();
    EXPECT_FALSE(orlo::testing::fileExists(note)) << "the note was left for a later start";
    releaseBrowser();  // the user closes the app window: an ordinary quit
    EXPECT_EQ(second->exitCode(seconds(30)), 0);

    // An ordinary start after that does not connect, nor does one that finds a note
    // older than a few minutes. (Connect comes before the app window in this mode: by
    // the time the browser has the page, a connect would show in the state.)
    for (const bool staleNote : {false, true}) {
        SCOPED_TRACE(staleNote ? "a stale note" : "after an ordinary quit");
        if (staleNote) {
            orlo::testing::writeFile(note, R"({"connected":true,"tun":false,"writtenAt":)" +
                                               std::to_string(std::time(nullptr) - 600) + "}");
        }
        std::filesystem::remove(widen(browser + ".args"));
        installBrowser(true);
        auto later = start();
        const Page page = pageOf(browser);
        ASSERT_GT(page.port, 0) << "no page address";
        const std::string state = stateOf(page);
        EXPECT_NE(state.find("\"isConnected\":false"), std::string::npos) << state;
        EXPECT_NE(state.find("\"isBusy\":false"), std::string::npos) << state;
        EXPECT_FALSE(proxyPointsAtTheCore());
        EXPECT_FALSE(orlo::testing::fileExists(note));
        releaseBrowser();
        EXPECT_EQ(later->exitCode(seconds(30)), 0);
    }
}

// The installer asks a copy to quit while another program holds the system proxy: the
// copy started after the upgrade connects again, leaves that program's setting, and
// shows the takeover line as the copy before did.
TEST_F(Scenario, ACopyStartedAfterAnUpgradeLeavesAProxyAnotherProgramHadTakenOver) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto first = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const Page page = pageOf(browser);
    ASSERT_GT(page.port, 0) << "no page address";
    writeRaw(HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer", stringValue(L"10.8.0.1:3128"));
    const ProxyValues theirs;
    ASSERT_TRUE(waitUntil([&] { return pageState(page).value("proxyTakenOver", false); }, seconds(5)));
    ASSERT_TRUE(requestExit(kExitRequestEventName));
    EXPECT_EQ(first->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, theirs);

    std::filesystem::remove(widen(browser + ".args"));
    auto second = start();  // as the installer starts the new version
    const Page again = pageOf(browser);
    ASSERT_GT(again.port, 0) << "no page address";
    nlohmann::json state;
    EXPECT_TRUE(waitUntil(
        [&] {
            state = pageState(again);
            return state.value("isConnected", false) && state.value("proxyTakenOver", false);
        },
        seconds(30)))
        << state.dump() << "\nthe log:\n" << logText();
    EXPECT_EQ(ProxyValues{}, theirs) << "the copy after the upgrade took the proxy back";
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1);
    releaseBrowser();
    EXPECT_EQ(second->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, theirs);
}

// A power cut: the program and its watcher end at once, and the restart ends the core.
// The log-on net puts the company proxy back at the next log-on.
TEST_F(Scenario, AfterAPowerCutTheLogOnNetPutsTheCompanyProxyBackWithoutStartingTheProgram) {
    const ProxyValues company = presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto killed = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    ASSERT_TRUE(waitUntil([&] { return watchersOf(*killed).size() == 1; }, seconds(10))) << "no watcher";
    killWithWatcher(*killed);
    killAllNamed(L"brevane-core.exe");
    ASSERT_TRUE(proxyPointsAtTheCore()) << "a killed program cannot switch anything off";
    const std::optional<RawValue> net = logOnNetValue();
    ASSERT_TRUE(net) << "the killed program left no log-on net";

    // The next log-on: Windows deletes the value, then runs its command (in the user's
    // environment, which is the one the program had).
    ASSERT_EQ(valueText(net), L"\"" + widen(exe()) + L"\" --restore-proxy");
    deleteValue(HKEY_CURRENT_USER, kRunOnceKey, kRunValueName);
    // The killed run's app window records how it was started when it comes up, which
    // under load can be seconds after the connect: wait for that record before taking
    // it as the one the log-on run must leave as it is.
    const std::string recordBefore = standinRecord(browser, seconds(30));
    ASSERT_NE(recordBefore, "") << "the killed run's app window never came up";
    EXPECT_EQ(start({L"--restore-proxy"})->exitCode(seconds(30)), 0);
    EXPECT_EQ(ProxyValues{}, company);
    EXPECT_EQ(logOnNetValue(), std::nullopt);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 0);
    EXPECT_EQ(orlo::testing::readFile(browser + ".args"), recordBefore) << "the run opened a window";
    releaseBrowser();
}

TEST_F(Scenario, TheLogOnNetsRunLeavesARunningCopyAlone) {
    presetCompanyProxy();
    installCore();
    installBrowser(true);
    auto program = start({L"--auto-connect"});
    ASSERT_TRUE(waitUntil(proxyPointsAtTheCore, seconds(30))) << "never connected";
    const ProxyValues connected;

    // Status 2: it left everything alone (the installer then keeps the log-on value).
    EXPECT_EQ(start({L"--restore-proxy"})->exitCode(seconds(30)), 2);
    EXPECT_EQ(ProxyValues{}, connected);
    EXPECT_EQ(processesNamed(L"brevane-core.exe"), 1);
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(logOnNetValue()) << "the running copy's net was taken away";
    releaseBrowser();
    EXPECT_EQ(program->exitCode(seconds(30)), 0);
}

}  // namespace
}  // namespace orlo::win
