// Settings that cannot be saved: every change the user makes stays live, and the
// error line says that the save failed and why.
//
// The data folder is made unwritable by putting a plain file where the folder must
// be. That stops every write into it, natively and under Wine; permission bits would
// not, because the tests run as root.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "manager/vpn_manager.h"
#include "models/app_config.h"
#include "models/rule_edit.h"
#include "support/manager_fixture.h"
#include "support/manager_test_access.h"
#include "util/paths.h"

namespace orlo {
namespace {

using testing::FakeController;
using testing::ManagerFixture;
using testing::readFile;
using testing::writeFile;

constexpr char kSaveFailed[] = "保存设置失败: ";
constexpr char kBlocker[] = "a file where the data folder must be";

class SettingsSave : public ManagerFixture {
public:
    ~SettingsSave() override { manager.reset(); }  // before the controller goes
    using ManagerFixture::platform;

    void blockDataFolder() {
        std::filesystem::remove_all(fsPath(dataDir()));
        writeFile(dataDir(), kBlocker);
    }
    void unblockDataFolder() {
        std::filesystem::remove(fsPath(dataDir()));
        std::filesystem::create_directories(fsPath(dataDir()));
    }
    // The failure really was one: the blocker is untouched, nothing was written.
    void expectBlockerUntouched() {
        ASSERT_TRUE(std::filesystem::is_regular_file(fsPath(dataDir())));
        EXPECT_EQ(readFile(dataDir()), kBlocker);
    }
    AppConfig savedConfig() { return LoadAppConfig(dataFile("app_config.json"), ""); }

    FakeController controller;
};

struct SaveCase {
    const char* name;
    std::function<void(SettingsSave&, VPNManager&)> act;
    std::function<void(const ManagerState&)> expectLiveSetting;
    std::string messageBefore;  // what the line says before the save failure, if anything
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveFailures : public SettingsSave, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveFailures, KeepTheSettingLiveAndSayTheSaveFailed) {
    const SaveCase& c = GetParam();
    VPNManager& m = makeManagerFor(controller);
    blockDataFolder();

    c.act(*this, m);
    const ManagerState s = m.Snapshot();
    c.expectLiveSetting(s);
    const std::string prefix = c.messageBefore + kSaveFailed;
    EXPECT_EQ(s.ErrorMessage.rfind(prefix, 0), 0u) << s.ErrorMessage;
    EXPECT_GT(s.ErrorMessage.size(), prefix.size()) << "no reason given";
    expectBlockerUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailures,
    ::testing::Values(
        SaveCase{"ModeSwitch", [](SettingsSave&, VPNManager& m) { m.SwitchMode("global"); },
                 [](const ManagerState& s) { EXPECT_EQ(s.Mode, "global"); }, ""},
        SaveCase{"TunSwitchElevated",
                 [](SettingsSave& t, VPNManager& m) {
                     t.platform.elevated = true;
                     m.ToggleTun(true, nullptr);
                 },
                 [](const ManagerState& s) { EXPECT_TRUE(s.TunEnabled); }, ""},
        SaveCase{"TunSwitchElevationRefused",
                 [](SettingsSave& t, VPNManager& m) {
                     t.platform.relaunchResult = false;
                     m.ToggleTun(true, nullptr);
                 },
                 [](const ManagerState& s) { EXPECT_FALSE(s.TunEnabled); },
                 "未授予管理员权限，保持系统代理模式；"},
        SaveCase{"ConnectElevationRefused",
                 [](SettingsSave& t, VPNManager& m) {
                     t.platform.relaunchResult = false;
                     m.updateConfig([](AppConfig& cfg) { cfg.TunEnabled = true; });
                     m.Connect(nullptr);
                 },
                 [](const ManagerState& s) {
                     EXPECT_FALSE(s.TunEnabled);
                     EXPECT_FALSE(s.IsBusy);
                 },
                 "未授予管理员权限，已自动切回系统代理模式；"},
        SaveCase{"RuleEdit",
                 [](SettingsSave&, VPNManager& m) {
                     // What the rules route does.
                     m.updateConfig([](AppConfig& cfg) { applyRuleEdit(cfg, RuleEdit{"add", "kept.example", "DIRECT", std::nullopt, std::nullopt}); });
                     m.ReloadRules();
                 },
                 [](const ManagerState& s) {
                     EXPECT_EQ(s.CustomRules, (std::vector<CustomRule>{{"kept.example", "DIRECT"}}));
                 },
                 ""},
        SaveCase{"LanSwitch",
                 [](SettingsSave&, VPNManager& m) {
                     // What the LAN route does.
                     m.updateConfig([](AppConfig& cfg) { cfg.AllowLan = !cfg.AllowLan; });
                     m.ReloadRules();
                 },
                 [](const ManagerState& s) { EXPECT_TRUE(s.AllowLan); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsSave, ARuleEditWhileConnectedSaysTheSaveFailedAndStaysConnected) {
    placeCoreFile();
    VPNManager& m = makeManagerFor(controller);
    ASSERT_TRUE(connectAndWait(m));
    blockDataFolder();

    m.updateConfig([](AppConfig& cfg) { applyRuleEdit(cfg, RuleEdit{"add", "kept.example", "PROXY", std::nullopt, std::nullopt}); });
    m.ReloadRules();
    const ManagerState s = m.Snapshot();
    EXPECT_TRUE(s.IsConnected);
    EXPECT_EQ(s.CustomRules, (std::vector<CustomRule>{{"kept.example", "PROXY"}}));
    // The save failure is the cause; the document beside it could not be written either.
    EXPECT_EQ(s.ErrorMessage.rfind(kSaveFailed, 0), 0u) << s.ErrorMessage;
    EXPECT_TRUE(controller.linesFor("/configs").empty());
    expectBlockerUntouched();
}

TEST_F(SettingsSave, TheNextSaveThatWorksClearsTheLineAndWritesTheSettings) {
    VPNManager& m = makeManagerFor(controller);
    blockDataFolder();
    m.SwitchMode("global");
    ASSERT_EQ(m.Snapshot().ErrorMessage.rfind(kSaveFailed, 0), 0u);

    unblockDataFolder();
    m.updateConfig([](AppConfig& cfg) { cfg.AllowLan = true; });
    m.ReloadRules();
    EXPECT_EQ(m.Snapshot().ErrorMessage, "");
    const AppConfig saved = savedConfig();
    EXPECT_EQ(saved.Mode, "global");  // the setting that could not be saved before
    EXPECT_TRUE(saved.AllowLan);
}

TEST_F(SettingsSave, ASuccessfulSaveLeavesAnotherKindOfErrorAlone) {
    VPNManager& m = makeManagerFor(controller);
    ManagerTestAccess::setErrorMessage(m, "内核已意外退出，请重新连接");
    m.SwitchMode("global");
    EXPECT_EQ(m.Snapshot().ErrorMessage, "内核已意外退出，请重新连接");
}

}  // namespace
}  // namespace orlo
