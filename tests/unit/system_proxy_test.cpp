// The user's own proxy setting: how stored values are read, the remembered file, the
// decisions of a switch-off, and the whole round -- remember, switch on, give back --
// on the recording platform, alone and driven by the manager's lifecycle.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "manager/system_proxy.h"
#include "manager/vpn_manager.h"
#include "support/fake_platform.h"
#include "support/gate.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/paths.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::FakePlatform;
using testing::Gate;
using testing::ManagerFixture;
using testing::TempDir;

using Calls = std::vector<std::string>;

constexpr int kPort = 17890;
// How long a test waits for something that must happen before it fails.
constexpr auto kBound = 20s;

// A company proxy, as a user might have it before the first connect.
ProxySetting companyProxy() {
    return ProxySetting{regDword(1), regText("proxy.corp.example:8080"), regText("*.corp.example;<local>")};
}

ProxySetting ourProxy(std::uint32_t enable = 1) {
    return ProxySetting{regDword(enable), regText("127.0.0.1:17890"), regText(kProxyBypassList)};
}

StoredValue bytesOf(std::uint32_t type, std::string bytes) { return StoredValue{type, std::move(bytes)}; }

// --- Reading stored values -------------------------------------------------------------

TEST(StoredValues, NumbersAreDwordsOfFourBytesOrQwordsOfEight) {
    EXPECT_EQ(storedNumber(regDword(1)), 1u);
    EXPECT_EQ(storedNumber(regQword(1)), 1u);
    EXPECT_EQ(storedNumber(regDword(0x12345678)), 0x12345678u);
    EXPECT_EQ(storedNumber(regQword(0x0102030405060708ull)), 0x0102030405060708ull);
    EXPECT_EQ(storedNumber(std::nullopt), std::nullopt);
    EXPECT_EQ(storedNumber(bytesOf(kRegDword, std::string("\x01\x00\x00", 3))), std::nullopt);
    EXPECT_EQ(storedNumber(bytesOf(kRegQword, std::string("\x01\x00\x00\x00", 4))), std::nullopt);
    EXPECT_EQ(storedNumber(regText("1")), std::nullopt);
    EXPECT_EQ(storedNumber(bytesOf(kRegBinary, regDword(1).bytes)), std::nullopt);
}

TEST(StoredValues, TextIsComparedExactlyUpToTheFirstNul) {
    struct Case {
        const char* name;
        std::optional<StoredValue> value;
        bool matches;
    };
    std::string afterNul = regText("127.0.0.1:17890").bytes;
    afterNul += regText("junk").bytes;
    std::string oddByte = regText("127.0.0.1:17890").bytes;
    oddByte.pop_back();  // the NUL cut to one byte: no character, the text still ends
    std::string noNul = regText("127.0.0.1:17890").bytes;
    noNul.resize(noNul.size() - 2);
    const Case cases[] = {
        {"exact", regText("127.0.0.1:17890"), true},
        {"expand_sz", regText("127.0.0.1:17890", kRegExpandString), true},
        {"text_after_nul", bytesOf(kRegString, afterNul), true},
        {"odd_byte_count", bytesOf(kRegString, oddByte), true},
        {"no_terminating_nul", bytesOf(kRegString, noNul), true},
        {"other_port", regText("127.0.0.1:17891"), false},
        {"prefix_only", regText("127.0.0.1:1789"), false},
        {"leading_blank", regText(" 127.0.0.1:17890"), false},
        {"trailing_blank", regText("127.0.0.1:17890 "), false},
        {"per_protocol", regText("http=127.0.0.1:17890"), false},
        {"binary", bytesOf(kRegBinary, regText("127.0.0.1:17890").bytes), false},
        {"empty", regText(""), false},
        {"absent", std::nullopt, false},
    };
    for (const Case& c : cases) EXPECT_EQ(storedTextIs(c.value, "127.0.0.1:17890"), c.matches) << c.name;
}

TEST(StoredValues, TextIsStoredAsUtf16WithItsNul) {
    EXPECT_EQ(regText("a:1").bytes, std::string("a\0:\0001\0\0\0", 8));
    // A character beyond the BMP becomes a surrogate pair; CJK text stays two bytes each.
    EXPECT_EQ(regText("\xF0\x9F\x98\x80").bytes, std::string("\x3D\xD8\x00\xDE\0\0", 6));  // U+1F600
    EXPECT_EQ(regText("\xE4\xBB\xA3").bytes, std::string("\xE3\x4E\0\0", 4));              // U+4EE3
    EXPECT_EQ(regText("x", kRegExpandString).type, kRegExpandString);
}

// --- The remembered file -----------------------------------------------------------------

TEST(SavedProxyFile, KeepsEveryValueExactlyAndAbsentValuesAbsent) {
    const ProxySetting settings[] = {
        companyProxy(),
        ProxySetting{},  // a user who never had a proxy: nothing at all
        ProxySetting{regQword(0), regText("%PROXY%:80", kRegExpandString), std::nullopt},
        ProxySetting{bytesOf(kRegBinary, std::string("\0\xff\x80", 3)), bytesOf(kRegString, std::string("x", 1)),
                     bytesOf(0xFFFFFFFFu, "")},
        ProxySetting{std::nullopt, regText(""), regText("\xE5\x85\xAC\xE5\x8F\xB8.example")},
    };
    for (const ProxySetting& setting : settings) {
        const std::string text = encodeSavedProxySetting(setting);
        EXPECT_EQ(decodeSavedProxySetting(text), setting) << text;
    }
    EXPECT_EQ(encodeSavedProxySetting(ProxySetting{regDword(1), std::nullopt, std::nullopt}),
              "{\"ProxyEnable\":{\"type\":4,\"bytes\":\"01000000\"},\"ProxyServer\":null,\"ProxyOverride\":null}\n");
}

TEST(SavedProxyFile, AnythingButTheExactShapeIsRefused) {
    const char* bad[] = {
        "",
        "not json",
        "null",
        "[]",
        R"({"ProxyEnable":null,"ProxyServer":null})",
        R"({"ProxyEnable":null,"ProxyServer":null,"ProxyOverride":null,"Extra":null})",
        R"({"ProxyEnable":null,"ProxyServer":null,"proxyoverride":null})",
        R"({"ProxyEnable":{"type":4},"ProxyServer":null,"ProxyOverride":null})",
        R"({"ProxyEnable":{"type":4,"bytes":"010"},"ProxyServer":null,"ProxyOverride":null})",
        R"({"ProxyEnable":{"type":4,"bytes":"0g"},"ProxyServer":null,"ProxyOverride":null})",
        R"({"ProxyEnable":{"type":-4,"bytes":"01"},"ProxyServer":null,"ProxyOverride":null})",
        R"({"ProxyEnable":{"type":4294967296,"bytes":"01"},"ProxyServer":null,"ProxyOverride":null})",
        R"({"ProxyEnable":{"type":"4","bytes":"01"},"ProxyServer":null,"ProxyOverride":null})",
        R"({"ProxyEnable":{"type":4,"bytes":"01","more":1},"ProxyServer":null,"ProxyOverride":null})",
        R"({"ProxyEnable":"01000000","ProxyServer":null,"ProxyOverride":null})",
    };
    for (const char* text : bad) EXPECT_EQ(decodeSavedProxySetting(text), std::nullopt) << text;
}

// --- What a switch-off does -----------------------------------------------------------------

struct HandBackCase {
    const char* name;
    ProxySetting current;
    bool haveSaved;
    ProxyHandBack action;
};

void PrintTo(const HandBackCase& c, std::ostream* os) { *os << c.name; }

class HandBackTable : public ::testing::TestWithParam<HandBackCase> {};

TEST_P(HandBackTable, DecidesFromTheValuesAsFound) {
    const HandBackCase& c = GetParam();
    EXPECT_EQ(handBackAction(c.current, c.haveSaved, kPort), c.action);
}

ProxySetting with(ProxySetting s, std::optional<StoredValue> ProxySetting::*member, std::optional<StoredValue> v) {
    s.*member = std::move(v);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandBackTable,
    ::testing::Values(
        // The program's own values: the remembered setting goes back, or without one the
        // proxy is switched off (as a run before this feature left it: on, ours).
        HandBackCase{"ours_saved", ourProxy(), true, ProxyHandBack::restore},
        HandBackCase{"ours_not_saved", ourProxy(), false, ProxyHandBack::switchOff},
        HandBackCase{"ours_qword_enable", with(ourProxy(), &ProxySetting::enable, regQword(1)), false,
                     ProxyHandBack::switchOff},
        HandBackCase{"ours_expand_sz", with(ourProxy(), &ProxySetting::server, regText("127.0.0.1:17890", kRegExpandString)),
                     true, ProxyHandBack::restore},
        // Ours, switched off (by the program, or by the user in the system's dialog).
        HandBackCase{"ours_off_saved", ourProxy(0), true, ProxyHandBack::restore},
        HandBackCase{"ours_off_not_saved", ourProxy(0), false, ProxyHandBack::leave},
        HandBackCase{"ours_enable_absent", with(ourProxy(), &ProxySetting::enable, std::nullopt), false,
                     ProxyHandBack::leave},
        // Our server with another bypass list: the user edited the list while connected
        // (unticked "local addresses", say), or a restore was ended between its writes
        // (ProxyEnable and the list put back, the server not yet). The server is ours:
        // the remembered setting goes back; without one, the proxy is switched off.
        HandBackCase{"user_bypass_saved", with(ourProxy(), &ProxySetting::bypass, regText("*.mine")), true,
                     ProxyHandBack::restore},
        HandBackCase{"user_bypass_off_saved", with(ourProxy(0), &ProxySetting::bypass, regText("*.mine")), true,
                     ProxyHandBack::restore},
        HandBackCase{"user_bypass_not_saved", with(ourProxy(), &ProxySetting::bypass, regText("*.mine")), false,
                     ProxyHandBack::switchOff},
        HandBackCase{"user_bypass_off_not_saved", with(ourProxy(0), &ProxySetting::bypass, regText("*.mine")),
                     false, ProxyHandBack::leave},
        HandBackCase{"restore_cut_short_saved",
                     with(companyProxy(), &ProxySetting::server, regText("127.0.0.1:17890")), true,
                     ProxyHandBack::restore},
        HandBackCase{"bypass_absent_saved", with(ourProxy(), &ProxySetting::bypass, std::nullopt), true,
                     ProxyHandBack::restore},
        HandBackCase{"bypass_absent", with(ourProxy(), &ProxySetting::bypass, std::nullopt), false,
                     ProxyHandBack::switchOff},
        HandBackCase{"ours_enable_absent_saved", with(ourProxy(), &ProxySetting::enable, std::nullopt), true,
                     ProxyHandBack::restore},
        // The user's own setting, whatever is remembered.
        HandBackCase{"company_saved", companyProxy(), true, ProxyHandBack::leave},
        HandBackCase{"company_not_saved", companyProxy(), false, ProxyHandBack::leave},
        HandBackCase{"nothing_set", ProxySetting{}, true, ProxyHandBack::leave},
        HandBackCase{"user_server_our_bypass", with(ourProxy(), &ProxySetting::server, regText("10.0.0.1:3128")),
                     true, ProxyHandBack::leave},
        // Ours in another spelling is not ours (the stale clean-up's long-standing rule).
        HandBackCase{"other_port", with(ourProxy(), &ProxySetting::server, regText("127.0.0.1:17891")), true,
                     ProxyHandBack::leave},
        HandBackCase{"localhost", with(ourProxy(), &ProxySetting::server, regText("localhost:17890")), true,
                     ProxyHandBack::leave},
        HandBackCase{"per_protocol", with(ourProxy(), &ProxySetting::server, regText("http=127.0.0.1:17890")),
                     false, ProxyHandBack::leave},
        HandBackCase{"enable_2", with(with(ourProxy(), &ProxySetting::enable, regDword(2)), &ProxySetting::bypass,
                                      regText("x")),
                     false, ProxyHandBack::leave},
        HandBackCase{"enable_as_string", with(with(ourProxy(), &ProxySetting::enable, regText("1")),
                                              &ProxySetting::bypass, regText("x")),
                     false, ProxyHandBack::leave},
        HandBackCase{"server_absent", with(ourProxy(), &ProxySetting::server, std::nullopt), true,
                     ProxyHandBack::leave}),
    [](const ::testing::TestParamInfo<HandBackCase>& info) { return std::string(info.param.name); });

TEST(Remembering, TheUsersSettingIsTheOneWhoseServerIsNotOurs) {
    EXPECT_TRUE(worthRemembering(companyProxy(), kPort));
    EXPECT_TRUE(worthRemembering(ProxySetting{}, kPort));
    // Another proxy typed into the system's dialog while connected keeps the program's
    // bypass list in the exceptions box: the user's all the same.
    EXPECT_TRUE(worthRemembering(with(companyProxy(), &ProxySetting::bypass, regText(kProxyBypassList)), kPort));
    EXPECT_TRUE(worthRemembering(with(ourProxy(), &ProxySetting::server, regText("127.0.0.1:17891")), kPort));
    // The program's server, on or off, whole or cut short by a kill between two writes
    // (the server is written first): never the user's, an earlier one stays remembered.
    EXPECT_FALSE(worthRemembering(ourProxy(), kPort));
    EXPECT_FALSE(worthRemembering(ourProxy(0), kPort));
    EXPECT_FALSE(worthRemembering(with(companyProxy(), &ProxySetting::server, regText("127.0.0.1:17890")), kPort));
    EXPECT_FALSE(worthRemembering(with(ourProxy(), &ProxySetting::bypass, regText("*.mine")), kPort));
}

// --- The whole round on the recording platform ------------------------------------------

class UserProxy : public ::testing::Test {
protected:
    UserProxy() { platform.setSystemProxy(companyProxy()); }
    ~UserProxy() override { setAtomicWriteFaultForTesting(AtomicWriteFault::none); }
    std::string savedPath() const { return dir.file(kSavedProxyFileName); }
    std::optional<ProxySetting> saved() const {
        if (!testing::fileExists(savedPath())) return std::nullopt;
        return decodeSavedProxySetting(testing::readFile(savedPath()));
    }
    TempDir dir;
    FakePlatform platform;
    SystemProxy proxy{platform, savedPath()};
};

TEST_F(UserProxy, SwitchingOnRemembersTheUsersSettingAndSwitchingOffPutsItBack) {
    proxy.apply(true, kPort);
    EXPECT_EQ(saved(), companyProxy());
    EXPECT_EQ(platform.systemProxy(), ourProxy());

    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    EXPECT_EQ(platform.calls(), (Calls{"applySystemProxy true 17890", "restoreSystemProxy"}));

    // Switched off again (a second Disconnect, or a failed connect after one): the
    // company proxy is the user's now and stays on.
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    EXPECT_EQ(platform.calls().size(), 2u);
}

TEST_F(UserProxy, ValuesThatWereAbsentAreAbsentAgain) {
    platform.setSystemProxy(ProxySetting{});
    proxy.apply(true, kPort);
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), ProxySetting{});  // not empty texts, not ProxyEnable 0

    platform.setSystemProxy(ProxySetting{regDword(0), regText("%CORP%:8080", kRegExpandString), std::nullopt});
    proxy.apply(true, kPort);
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(),
              (ProxySetting{regDword(0), regText("%CORP%:8080", kRegExpandString), std::nullopt}));
}

TEST_F(UserProxy, AUserWhoPointedTheProxyElsewhereMeanwhileKeepsTheChange) {
    proxy.apply(true, kPort);
    const ProxySetting theirs{regDword(1), regText("other.example:3128"), regText(kProxyBypassList)};
    platform.setSystemProxy(theirs);
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), theirs);
}

// The server still ours with another bypass list -- the user unticked "don't use the
// proxy server for local addresses" while connected -- is still the program's proxy:
// the company proxy comes back, not ProxyEnable 0 with the company proxy lost.
TEST_F(UserProxy, ABypassListEditedWhileConnectedStillGivesTheCompanyProxyBack) {
    proxy.apply(true, kPort);
    platform.setSystemProxy(with(ourProxy(), &ProxySetting::bypass, regText("localhost;127.*")));
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());

    // Nothing remembered (a run before this feature): switched off, the list kept.
    std::filesystem::remove(fsPath(savedPath()));
    SystemProxy nothingRemembered(platform, savedPath());
    platform.setSystemProxy(with(ourProxy(), &ProxySetting::bypass, regText("*.mine")));
    nothingRemembered.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), with(ourProxy(0), &ProxySetting::bypass, regText("*.mine")));
}

// A hand-back ended between its writes (ProxyEnable and the list put back, the server
// still ours) is finished by the next start.
TEST_F(UserProxy, ARestoreEndedHalfWayIsFinishedAtTheNextStart) {
    proxy.apply(true, kPort);
    platform.setSystemProxy(with(companyProxy(), &ProxySetting::server, regText("127.0.0.1:17890")));
    SystemProxy nextRun(platform, savedPath());
    nextRun.cleanupStale(kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
}

// An earlier build remembered whatever was current when no file existed, the
// program's own proxy included. Such a file is no setting of the user's: taken as
// absent and deleted, so a disconnect switches the proxy off instead of "restoring"
// 127.0.0.1:17890 after the core has stopped, at every disconnect from then on.
TEST_F(UserProxy, ARememberedFileHoldingTheProgramsOwnProxyIsDeletedNotPutBack) {
    testing::writeFile(savedPath(), encodeSavedProxySetting(ourProxy()));
    platform.setSystemProxy(ourProxy(0));  // what the last "restore" and switch-off left
    proxy.apply(true, kPort);
    EXPECT_EQ(platform.safetyNetsRemembered(), std::nullopt) << "the program's own proxy armed as the user's";
    EXPECT_FALSE(testing::fileExists(savedPath()));
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), ourProxy(0));
    EXPECT_EQ(platform.calls(), (Calls{"applySystemProxy true 17890", "applySystemProxy false 17890"}));

    // Found by the start-up clean-up after a killed run: switched off, file gone.
    testing::writeFile(savedPath(), encodeSavedProxySetting(ourProxy()));
    platform.setSystemProxy(ourProxy());
    SystemProxy nextRun(platform, savedPath());
    nextRun.cleanupStale(kPort);
    EXPECT_EQ(platform.systemProxy(), ourProxy(0));
    EXPECT_FALSE(testing::fileExists(savedPath()));

    // Only its server ours (a half-written setting of the program's): the same.
    testing::writeFile(savedPath(), encodeSavedProxySetting(with(companyProxy(), &ProxySetting::server,
                                                                 regText("127.0.0.1:17890"))));
    platform.setSystemProxy(ourProxy());
    SystemProxy again(platform, savedPath());
    again.cleanupStale(kPort);
    EXPECT_EQ(platform.systemProxy(), ourProxy(0));
    EXPECT_FALSE(testing::fileExists(savedPath()));
}

TEST_F(UserProxy, ARunKilledWhileConnectedIsCleanedUpAtTheNextStart) {
    proxy.apply(true, kPort);
    // The program is killed here: the proxy stays on, the file stays. Next start:
    SystemProxy nextRun(platform, savedPath());
    nextRun.cleanupStale(kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
}

TEST_F(UserProxy, ARunKilledBetweenRememberingAndSwitchingOnLeavesNothingToDo) {
    testing::writeFile(savedPath(), encodeSavedProxySetting(companyProxy()));
    proxy.cleanupStale(kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    EXPECT_TRUE(platform.calls().empty());
}

TEST_F(UserProxy, TheRememberedSettingOutlivesARestoreAndOursNeverReplacesIt) {
    proxy.apply(true, kPort);
    proxy.apply(false, kPort);
    EXPECT_EQ(saved(), companyProxy());  // kept: a switch-on racing the restore may need it
    // A switch-on that finds our values (it read them before a restore running at the
    // same moment finished) keeps the remembered setting ...
    platform.setSystemProxy(ourProxy());
    proxy.apply(true, kPort);
    EXPECT_EQ(saved(), companyProxy());
    // ... so the final switch-off still gives the user's setting back.
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());

    // The next connect from the user's own (changed) setting remembers that one.
    const ProxySetting changed{regDword(0), regText("new.corp.example:8080"), std::nullopt};
    platform.setSystemProxy(changed);
    proxy.apply(true, kPort);
    EXPECT_EQ(saved(), changed);
}

TEST_F(UserProxy, AFileThatCannotBeWrittenLeavesNoOlderSettingToBePutBack) {
    testing::writeFile(savedPath(), encodeSavedProxySetting(ProxySetting{regDword(1), regText("old:1"), {}}));
    setAtomicWriteFaultForTesting(AtomicWriteFault::replace);
    proxy.apply(true, kPort);
    setAtomicWriteFaultForTesting(AtomicWriteFault::none);
    EXPECT_FALSE(testing::fileExists(savedPath()));
    EXPECT_EQ(platform.systemProxy(), ourProxy());  // the connection still gets its proxy
    // The run is killed here. The next start finds nothing older to put back in place
    // of the user's setting: it switches the proxy off.
    SystemProxy nextRun(platform, savedPath());
    nextRun.cleanupStale(kPort);
    EXPECT_EQ(platform.systemProxy(), ourProxy(0));
}

// The remembered setting cannot be saved -- the write fails, or the data folder
// cannot be written at all -- yet this run still gives it back when it switches off.
TEST_F(UserProxy, ASettingThatCouldNotBeSavedIsStillGivenBackInTheSameRun) {
    setAtomicWriteFaultForTesting(AtomicWriteFault::replace);
    proxy.apply(true, kPort);
    setAtomicWriteFaultForTesting(AtomicWriteFault::none);
    ASSERT_FALSE(testing::fileExists(savedPath()));
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());

    testing::writeFile(dir.file("data"), "a file where the data folder should be");
    SystemProxy unwritable(platform, joinPath(dir.file("data"), kSavedProxyFileName));
    unwritable.apply(true, kPort);
    EXPECT_EQ(platform.systemProxy(), ourProxy());
    unwritable.apply(false, kPort);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
}

TEST_F(UserProxy, TheSafetyNetsAreArmedBeforeEachSwitchOnAndDisarmedAfterEachHandBack) {
    bool armedAtSwitchOn = false;
    std::optional<ProxySetting> rememberedAtSwitchOn;
    platform.applySystemProxyImpl = [&](bool enable, int) {
        if (!enable) return;
        armedAtSwitchOn = platform.safetyNetsArmed();
        rememberedAtSwitchOn = platform.safetyNetsRemembered();
    };
    proxy.apply(true, kPort);
    EXPECT_TRUE(armedAtSwitchOn);
    EXPECT_EQ(rememberedAtSwitchOn, companyProxy());
    proxy.apply(false, kPort);
    EXPECT_FALSE(platform.safetyNetsArmed());

    // A hand-back that leaves the user's own setting alone disarms too, and so does
    // the start-up clean-up, whatever it finds.
    proxy.apply(true, kPort);
    platform.setSystemProxy(ProxySetting{regDword(1), regText("home.example:3128"), {}});
    proxy.apply(false, kPort);
    EXPECT_FALSE(platform.safetyNetsArmed());
    proxy.apply(true, kPort);
    SystemProxy nextRun(platform, savedPath());
    nextRun.cleanupStale(kPort);
    EXPECT_FALSE(platform.safetyNetsArmed());
    EXPECT_EQ(platform.safetyNetCalls(), (Calls{"arm", "disarm", "arm", "disarm", "arm", "disarm"}));

    // Nothing remembered and the program's own values found: a hand-back would only
    // switch off, and that is what the nets are told.
    platform.setSystemProxy(ourProxy(0));
    std::filesystem::remove(fsPath(savedPath()));
    SystemProxy fresh(platform, savedPath());
    fresh.apply(true, kPort);
    EXPECT_TRUE(platform.safetyNetsArmed());
    EXPECT_EQ(platform.safetyNetsRemembered(), std::nullopt);
}

TEST_F(UserProxy, WhereNoSettingCanBeReadTheSwitchesAreThePlainOnes) {
    platform.setSystemProxy(std::nullopt);
    proxy.cleanupStale(kPort);
    proxy.apply(true, kPort);
    proxy.apply(false, kPort);
    EXPECT_EQ(platform.calls(), (Calls{"applySystemProxy true 17890", "applySystemProxy false 17890"}));
    EXPECT_FALSE(testing::fileExists(savedPath()));
}

// --- Driven by the manager ------------------------------------------------------------------

class ManagerUserProxy : public ManagerFixture {
protected:
    ManagerUserProxy() { platform.setSystemProxy(companyProxy()); }
    ~ManagerUserProxy() override { manager.reset(); }  // before the controller goes
    std::string savedPath() const { return dataFile(kSavedProxyFileName); }
    FakeController controller;
};

TEST_F(ManagerUserProxy, ConnectRemembersBeforeSwitchingOnAndDisconnectGivesTheSettingBack) {
    placeCoreFile();
    bool rememberedFirst = false;
    platform.applySystemProxyImpl = [&](bool enable, int) {
        if (enable) rememberedFirst = testing::fileExists(savedPath());
    };
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_TRUE(rememberedFirst);
    EXPECT_EQ(platform.systemProxy(), ourProxy());

    m.Disconnect();
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    m.Disconnect();  // the quit path disconnects again: the company proxy stays on
    EXPECT_EQ(platform.systemProxy(), companyProxy());
}

TEST_F(ManagerUserProxy, AFailedConnectAndATunConnectLeaveTheUsersSettingAlone) {
    placeCoreFile();
    controller.setVersionStatus(503);
    options.controllerAttempts = 2;
    options.controllerAttemptTimeout = 50ms;
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(waitIdle(m));
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核启动超时，请重试或关闭 TUN 使用系统代理");
    EXPECT_EQ(platform.systemProxy(), companyProxy());

    // TUN: the adapter carries the traffic; the user's proxy setting is not the program's.
    controller.setVersionStatus(200);
    platform.elevated = true;
    m.ToggleTun(true, nullptr);
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_EQ(m.Snapshot().StatusMessage, "虚拟网卡已连接");
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    EXPECT_TRUE(platform.callsStartingWith("applySystemProxy").empty());
    EXPECT_TRUE(platform.callsStartingWith("restoreSystemProxy").empty());
}

// The user types another proxy into the system's dialog while connected; the
// exceptions box keeps the program's list. That setting is the user's: the next
// connect remembers it, and the next disconnect puts it back, not the older one.
TEST_F(ManagerUserProxy, AProxyTheUserSetWhileConnectedIsTheOneTheNextDisconnectPutsBack) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    const ProxySetting theirs{regDword(1), regText("proxy2:8080"), regText(kProxyBypassList)};
    platform.setSystemProxy(theirs);
    m.Disconnect();
    EXPECT_EQ(platform.systemProxy(), theirs);
    ASSERT_TRUE(connectAndWait(m));
    EXPECT_EQ(platform.systemProxy(), ourProxy());
    m.Disconnect();
    EXPECT_EQ(platform.systemProxy(), theirs);
}

// The quit path (and a log-off, and the installer's exit request) disconnects and then
// ends the process at once. A worker still inside its switch-on must not land its
// switch after Disconnect has returned: Disconnect waits for it, and what the process
// leaves behind when it ends right then is the user's own setting.
TEST_F(ManagerUserProxy, WhenDisconnectReturnsNoSwitchIsInFlightAndTheSettingIsTheUsers) {
    placeCoreFile();
    Gate switching;
    Gate release;
    std::atomic<bool> held{false};
    platform.applySystemProxyImpl = [&](bool enable, int) {
        if (!enable || held.exchange(true)) return;
        switching.open();
        release.waitFor(kBound);
    };
    VPNManager& m = makeManagerFor(controller);
    m.Connect(nullptr);
    ASSERT_TRUE(switching.waitFor(kBound)) << "the worker never switched the proxy on";

    struct AtReturn {
        std::optional<ProxySetting> setting;
        std::size_t switches = 0;
        bool netsArmed = false;
    };
    const auto switches = [&] {
        return platform.callsStartingWith("applySystemProxy").size() +
               platform.callsStartingWith("restoreSystemProxy").size();
    };
    auto quit = std::async(std::launch::async, [&] {
        m.Disconnect();
        // The process ends here: what it leaves is what is there now.
        return AtReturn{platform.systemProxy(), switches(), platform.safetyNetsArmed()};
    });
    // Bounded from below only: a Disconnect that does not wait returns at once.
    EXPECT_NE(quit.wait_for(300ms), std::future_status::ready)
        << "Disconnect returned while the worker was still switching the proxy on";
    release.open();
    ASSERT_EQ(quit.wait_for(kBound), std::future_status::ready) << "Disconnect did not return";
    const AtReturn atReturn = quit.get();
    EXPECT_EQ(atReturn.setting, companyProxy());
    EXPECT_FALSE(atReturn.netsArmed);

    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(m, kBound)) << "the worker did not end";
    EXPECT_EQ(switches(), atReturn.switches) << "a switch landed after Disconnect returned: "
                                             << ::testing::PrintToString(platform.calls());
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    EXPECT_FALSE(m.Snapshot().IsConnected);
}

TEST_F(ManagerUserProxy, TheNextStartPutsBackWhatAKilledRunLeftOn) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    ASSERT_EQ(platform.systemProxy(), ourProxy());
    // The run ends without a Disconnect, as a killed program does: the manager goes
    // (its core with it), its file and the proxy setting remain.
    manager.reset();
    ASSERT_EQ(platform.systemProxy(), ourProxy());

    VPNManager& next = makeManagerFor(controller);
    EXPECT_EQ(platform.systemProxy(), companyProxy());
    EXPECT_FALSE(next.Snapshot().IsConnected);
}

}  // namespace
}  // namespace orlo
