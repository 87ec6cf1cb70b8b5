// The Windows integration functions against the registry, named mutexes and windows
// of the (throwaway) Wine prefix.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "manager/system_proxy.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/win_sys_windows.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "unit/win_test_support_windows.h"

namespace orlo::win {
namespace {

using namespace orlo::testing::win;
using orlo::testing::TempDir;

// The bypass list as documented, character for character (99 of them: 12 entries,
// "172.2*" one wildcard entry, "<local>" WinINet's token for dot-less host names).
const std::wstring kBypass =
    L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>";

// A scratch "Internet Settings" key and a recorder in place of WinINet.
class ProxyFixture : public ::testing::Test {
protected:
    ProxyFixture() {
        target.subkey = scratch.sub(L"Internet Settings");
        target.notify = [this](DWORD option) { notified.push_back(option); };
    }
    std::optional<RawValue> value(const wchar_t* name) { return readRaw(HKEY_CURRENT_USER, target.subkey, name); }
    void preset(const wchar_t* name, const RawValue& v) { writeRaw(HKEY_CURRENT_USER, target.subkey, name, v); }

    ScratchKey scratch;
    ProxySettingsTarget target;
    std::vector<DWORD> notified;
};

const std::vector<DWORD> kBothNotifications = {39, 37};

StoredValue stored(const RawValue& v) {
    return StoredValue{v.type, std::string(v.bytes.begin(), v.bytes.end())};
}

// The recording platform with the scratch key as its system proxy setting, so the
// program's own hand-back logic (manager/system_proxy.h) runs against the registry.
class ScratchRegistryPlatform : public orlo::testing::FakePlatform {
public:
    explicit ScratchRegistryPlatform(ProxySettingsTarget t) : target(std::move(t)) {}
    std::optional<ProxySetting> readSystemProxy() override { return readProxySetting(target); }
    void applySystemProxy(bool enable, int port) override { win::applySystemProxy(target, enable, port); }
    void restoreSystemProxy(const ProxySetting& setting) override { restoreProxySetting(target, setting); }
    ProxySettingsTarget target;
};

class UserProxyFixture : public ProxyFixture {
protected:
    std::string savedPath() const { return dir.file(kSavedProxyFileName); }
    // A company proxy, the way a user (or a domain policy) set it up.
    void presetCompanyProxy() {
        preset(L"ProxyEnable", dwordValue(1));
        preset(L"ProxyServer", stringValue(L"proxy.corp.example:8080"));
        preset(L"ProxyOverride", stringValue(L"*.corp.example;<local>"));
    }
    void expectCompanyProxy() {
        EXPECT_EQ(value(L"ProxyEnable"), dwordValue(1));
        EXPECT_EQ(value(L"ProxyServer"), stringValue(L"proxy.corp.example:8080"));
        EXPECT_EQ(value(L"ProxyOverride"), stringValue(L"*.corp.example;<local>"));
    }
    bool pointsAtTheCore() {
        return value(L"ProxyEnable") == dwordValue(1) && value(L"ProxyServer") == stringValue(L"127.0.0.1:17890") &&
               value(L"ProxyOverride") == stringValue(kBypass);
    }
    TempDir dir;
    ScratchRegistryPlatform platform{target};
    SystemProxy proxy{platform, savedPath()};
};

TEST_F(ProxyFixture, EnablingCreatesTheKeyWritesThreeValuesAndNotifiesInOrder) {
    applySystemProxy(target, true, 17890);
    EXPECT_EQ(value(L"ProxyEnable"), dwordValue(1));
    EXPECT_EQ(value(L"ProxyServer"), stringValue(L"127.0.0.1:17890"));
    EXPECT_EQ(value(L"ProxyOverride"), stringValue(kBypass));
    EXPECT_EQ(notified, kBothNotifications);

    applySystemProxy(target, true, 17890);  // twice: same values, notified again
    EXPECT_EQ(value(L"ProxyServer"), stringValue(L"127.0.0.1:17890"));
    EXPECT_EQ(notified.size(), 4u);
}

TEST_F(ProxyFixture, DisablingWritesOnlyProxyEnableAndLeavesTheUsersServer) {
    preset(L"ProxyEnable", dwordValue(1));
    preset(L"ProxyServer", stringValue(L"proxy.corp.example:8080"));
    preset(L"ProxyOverride", stringValue(L"*.corp"));
    applySystemProxy(target, false, 17890);
    EXPECT_EQ(value(L"ProxyEnable"), dwordValue(0));
    EXPECT_EQ(value(L"ProxyServer"), stringValue(L"proxy.corp.example:8080"));
    EXPECT_EQ(value(L"ProxyOverride"), stringValue(L"*.corp"));
    EXPECT_EQ(notified, kBothNotifications);
}

// A program can be ended between any two of the three writes. No moment may have
// ProxyEnable 1 with a server that is not meant to be on (the user's old, switched-off
// proxy switched on); and until the last write the server is the program's own, so a
// setting cut short is never taken for the user's.
TEST_F(ProxyFixture, NoMomentBetweenTwoWritesSwitchesOnAServerThatIsNotMeant) {
    struct Moment {
        std::optional<RawValue> enable;
        std::optional<RawValue> server;
    };
    std::vector<Moment> moments;
    target.afterWrite = [&](ProxyValue) { moments.push_back({value(L"ProxyEnable"), value(L"ProxyServer")}); };
    const RawValue ours = stringValue(L"127.0.0.1:17890");
    const RawValue corp = stringValue(L"proxy.corp.example:8080");

    // The user's company proxy, switched off, is replaced by ours.
    preset(L"ProxyEnable", dwordValue(0));
    preset(L"ProxyServer", corp);
    preset(L"ProxyOverride", stringValue(L"*.corp"));
    applySystemProxy(target, true, 17890);
    ASSERT_EQ(moments.size(), 3u);
    // Ours from the first write on: ProxyEnable 1 only ever comes with it.
    for (const Moment& m : moments)
        EXPECT_EQ(m.server, ours) << "a kill here leaves a setting that is neither the user's nor ours";
    EXPECT_EQ(moments.back().enable, dwordValue(1));

    // It is put back, switched off as it was: ours goes off first.
    const ProxySetting offCorp{regDword(0), regText("proxy.corp.example:8080"), regText("*.corp")};
    moments.clear();
    restoreProxySetting(target, offCorp);
    ASSERT_EQ(moments.size(), 3u);
    for (std::size_t i = 0; i < moments.size(); ++i) {
        EXPECT_NE(moments[i].enable, dwordValue(1)) << "moment " << i;
        if (i + 1 < moments.size()) {
            EXPECT_EQ(moments[i].server, ours) << "moment " << i;
        }
    }
    EXPECT_EQ(moments.back().server, corp);

    // Switched on, from ours: on throughout, with our server until the last write.
    applySystemProxy(target, true, 17890);
    const ProxySetting onCorp{regDword(1), regText("proxy.corp.example:8080"), regText("*.corp")};
    moments.clear();
    restoreProxySetting(target, onCorp);
    ASSERT_EQ(moments.size(), 3u);
    for (std::size_t i = 0; i + 1 < moments.size(); ++i) EXPECT_EQ(moments[i].server, ours) << "moment " << i;
    EXPECT_EQ(moments.back().enable, dwordValue(1));
    EXPECT_EQ(moments.back().server, corp);
}

TEST_F(ProxyFixture, AKeyThatCannotBeOpenedMeansNoWritesAndNoNotifications) {
    ProxySettingsTarget broken = target;
    broken.root = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x7ffe1234));  // no such key handle
    applySystemProxy(broken, true, 17890);
    applySystemProxy(broken, false, 17890);
    EXPECT_EQ(readProxySetting(broken), std::nullopt);  // unknown, not "nothing set"
    restoreProxySetting(broken, ProxySetting{});
    EXPECT_TRUE(notified.empty());
}

TEST_F(ProxyFixture, AMissingKeyReadsAsNothingSetAndIsNotCreated) {
    EXPECT_EQ(readProxySetting(target), ProxySetting{});
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, target.subkey));
}

TEST_F(ProxyFixture, ReadAndRestoreKeepEveryValueExactlyAndAbsentOnesAbsent) {
    // Types and bytes a user's setting may carry: a QWORD switch, an unexpanded
    // REG_EXPAND_SZ server, a list with text after its NUL, an odd byte count.
    std::wstring listWithTail = L"*.corp";
    listWithTail.push_back(L'\0');
    listWithTail += L"tail";
    const RawValue enable = qwordValue(1);
    const RawValue server = stringValue(L"%CORP_PROXY%:8080", REG_EXPAND_SZ);
    RawValue bypass = stringValue(listWithTail);
    bypass.bytes.push_back(0x41);
    preset(L"ProxyEnable", enable);
    preset(L"ProxyServer", server);
    preset(L"ProxyOverride", bypass);

    const auto read = readProxySetting(target);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (ProxySetting{stored(enable), stored(server), stored(bypass)}));

    applySystemProxy(target, true, 17890);
    restoreProxySetting(target, *read);
    EXPECT_EQ(value(L"ProxyEnable"), enable);
    EXPECT_EQ(value(L"ProxyServer"), server);
    EXPECT_EQ(value(L"ProxyOverride"), bypass);

    // Absent before, absent after: deleted, not written as an empty text or a 0.
    notified.clear();
    restoreProxySetting(target, ProxySetting{std::nullopt, stored(server), std::nullopt});
    EXPECT_EQ(value(L"ProxyEnable"), std::nullopt);
    EXPECT_EQ(value(L"ProxyServer"), server);
    EXPECT_EQ(value(L"ProxyOverride"), std::nullopt);
    EXPECT_EQ(notified, kBothNotifications);
}

TEST_F(UserProxyFixture, TheCompanyProxyComesBackAfterDisconnectingAndAfterACrash) {
    presetCompanyProxy();
    proxy.apply(true, 17890);
    EXPECT_TRUE(pointsAtTheCore());
    proxy.apply(false, 17890);
    expectCompanyProxy();
    proxy.apply(false, 17890);  // once more, as the quit path does: left as it is
    expectCompanyProxy();

    // Killed while connected: the proxy stays on; the next start puts the setting back.
    proxy.apply(true, 17890);
    ASSERT_TRUE(pointsAtTheCore());
    SystemProxy nextRun(platform, savedPath());
    notified.clear();
    nextRun.cleanupStale(17890);
    expectCompanyProxy();
    EXPECT_EQ(notified, kBothNotifications);
}

TEST_F(UserProxyFixture, AUserWhoChangedTheProxyWhileConnectedKeepsTheChange) {
    presetCompanyProxy();
    proxy.apply(true, 17890);
    preset(L"ProxyServer", stringValue(L"home.example:3128"));
    notified.clear();
    proxy.apply(false, 17890);
    EXPECT_EQ(value(L"ProxyEnable"), dwordValue(1));
    EXPECT_EQ(value(L"ProxyServer"), stringValue(L"home.example:3128"));
    EXPECT_EQ(value(L"ProxyOverride"), stringValue(kBypass));
    EXPECT_TRUE(notified.empty());

    // Also after a crash: the start-up leaves the user's change alone.
    proxy.apply(true, 17890);
    preset(L"ProxyServer", stringValue(L"home.example:3128"));
    SystemProxy(platform, savedPath()).cleanupStale(17890);
    EXPECT_EQ(value(L"ProxyServer"), stringValue(L"home.example:3128"));
}

TEST_F(UserProxyFixture, AUserWithoutAnyProxySettingHasNoneAgainAfterwards) {
    proxy.apply(true, 17890);  // the key does not even exist yet: it is created
    ASSERT_TRUE(pointsAtTheCore());
    proxy.apply(false, 17890);
    EXPECT_EQ(value(L"ProxyEnable"), std::nullopt);
    EXPECT_EQ(value(L"ProxyServer"), std::nullopt);
    EXPECT_EQ(value(L"ProxyOverride"), std::nullopt);
}

TEST_F(UserProxyFixture, TheStartUpCleanUpOfAMissingKeyDoesNothingAndCreatesNothing) {
    proxy.cleanupStale(17890);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, target.subkey));
    EXPECT_TRUE(notified.empty());
}

struct StaleCase {
    const char* name;
    std::optional<RawValue> enable;
    std::optional<RawValue> server;
    bool stale;
};

class StaleProxyTable : public UserProxyFixture, public ::testing::WithParamInterface<StaleCase> {};

// A leftover of a run that remembered nothing (one before the setting was
// remembered): switched off only when it is on and points exactly at us.
TEST_P(StaleProxyTable, SwitchesOffOnlyOurOwnLeftover) {
    const StaleCase& c = GetParam();
    const RawValue overrideList = stringValue(L"leave-me");
    preset(L"ProxyOverride", overrideList);
    if (c.enable) preset(L"ProxyEnable", *c.enable);
    if (c.server) preset(L"ProxyServer", *c.server);

    proxy.cleanupStale(17890);

    if (c.stale) {
        EXPECT_EQ(value(L"ProxyEnable"), dwordValue(0));
        EXPECT_EQ(notified, kBothNotifications);
    } else {
        EXPECT_EQ(value(L"ProxyEnable"), c.enable);
        EXPECT_TRUE(notified.empty());
    }
    EXPECT_EQ(value(L"ProxyServer"), c.server);
    EXPECT_EQ(value(L"ProxyOverride"), overrideList);
}

RawValue withTrailingJunk() {
    // "127.0.0.1:17890" NUL "junk" NUL: read up to the first NUL.
    std::wstring s = L"127.0.0.1:17890";
    s.push_back(L'\0');
    s += L"junk";
    return stringValue(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleProxyTable,
    ::testing::Values(
        StaleCase{"ours", dwordValue(1), stringValue(L"127.0.0.1:17890"), true},
        StaleCase{"qword_enable", qwordValue(1), stringValue(L"127.0.0.1:17890"), true},
        StaleCase{"expand_sz_server", dwordValue(1), stringValue(L"127.0.0.1:17890", REG_EXPAND_SZ), true},
        StaleCase{"text_after_nul", dwordValue(1), withTrailingJunk(), true},
        StaleCase{"other_port", dwordValue(1), stringValue(L"127.0.0.1:17891"), false},
        StaleCase{"localhost", dwordValue(1), stringValue(L"localhost:17890"), false},
        StaleCase{"leading_blank", dwordValue(1), stringValue(L" 127.0.0.1:17890"), false},
        StaleCase{"trailing_blank", dwordValue(1), stringValue(L"127.0.0.1:17890 "), false},
        StaleCase{"per_protocol", dwordValue(1), stringValue(L"http=127.0.0.1:17890"), false},
        StaleCase{"server_as_binary", dwordValue(1),
                  RawValue{REG_BINARY, stringValue(L"127.0.0.1:17890").bytes}, false},
        StaleCase{"enable_0", dwordValue(0), stringValue(L"127.0.0.1:17890"), false},
        StaleCase{"enable_2", dwordValue(2), stringValue(L"127.0.0.1:17890"), false},
        StaleCase{"enable_as_string", stringValue(L"1"), stringValue(L"127.0.0.1:17890"), false},
        StaleCase{"server_missing", dwordValue(1), std::nullopt, false},
        StaleCase{"enable_missing", std::nullopt, stringValue(L"127.0.0.1:17890"), false}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// The public functions on the real key of the prefix, with the real WinINet calls.
TEST(WinSystemProxyRealKey, SwitchOnOffAndPutBack) {
    SavedValue e(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyEnable");
    SavedValue s(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyServer");
    SavedValue o(HKEY_CURRENT_USER, kInternetSettingsKey, L"ProxyOverride");
    auto real = [](const wchar_t* name) { return readRaw(HKEY_CURRENT_USER, kInternetSettingsKey, name); };
    const auto before = readProxySetting();
    ASSERT_TRUE(before);

    applySystemProxy(true, 17890);
    EXPECT_EQ(real(L"ProxyEnable"), dwordValue(1));
    EXPECT_EQ(real(L"ProxyServer"), stringValue(L"127.0.0.1:17890"));
    EXPECT_EQ(real(L"ProxyOverride"), stringValue(kBypass));

    applySystemProxy(false, 17890);
    EXPECT_EQ(real(L"ProxyEnable"), dwordValue(0));
    EXPECT_EQ(real(L"ProxyServer"), stringValue(L"127.0.0.1:17890"));

    restoreProxySetting(*before);
    EXPECT_EQ(readProxySetting(), before);
}

// --- Launch at login (the real Run key of the prefix; the value is put back) ------------

class LaunchAtLoginFixture : public ::testing::Test {
protected:
    std::optional<RawValue> runValue() { return readRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName); }
    void preset(const RawValue& v) { writeRaw(HKEY_CURRENT_USER, kRunKey, kRunValueName, v); }
    SavedValue saved{HKEY_CURRENT_USER, kRunKey, kRunValueName};
};

TEST_F(LaunchAtLoginFixture, OnWritesTheQuotedPathWholeAndOffDeletesIt) {
    const std::string path = "C:\\Program Files\\Orlo VPN\\\xE5\xB7\xA5\xE5\x85\xB7\\OrloVPN.exe";  // 工具
    setLaunchAtLogin(true, path);
    EXPECT_EQ(runValue(), stringValue(L"\"C:\\Program Files\\Orlo VPN\\\u5DE5\u5177\\OrloVPN.exe\""));
    EXPECT_TRUE(getLaunchAtLogin());

    setLaunchAtLogin(false, path);
    EXPECT_EQ(runValue(), std::nullopt);
    EXPECT_FALSE(getLaunchAtLogin());

    setLaunchAtLogin(false, path);  // nothing to delete: still off, no harm
    EXPECT_FALSE(getLaunchAtLogin());
}

TEST_F(LaunchAtLoginFixture, ReadsAnyNonBlankStringAsOn) {
    struct Case {
        std::optional<RawValue> v;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {stringValue(L""), false},
        {stringValue(L" \t "), false},
        {stringValue(L"\u3000\r\n\u00A0"), false},  // Unicode blanks are blank too
        {stringValue(L"\"D:\\Old Install\\OrloVPN.exe\""), true},
        {stringValue(L"%ProgramFiles%\\Orlo\\OrloVPN.exe", REG_EXPAND_SZ), true},
        {dwordValue(1), false},
        {RawValue{REG_BINARY, stringValue(L"C:\\x.exe").bytes}, false},
    };
    for (const Case& c : cases) {
        deleteValue(HKEY_CURRENT_USER, kRunKey, kRunValueName);
        if (c.v) preset(*c.v);
        EXPECT_EQ(getLaunchAtLogin(), c.on) << "type " << (c.v ? c.v->type : 0);
    }
}

// --- Single instance ----------------------------------------------------------------------

using std::chrono::milliseconds;

// A top-level window with a unique title, destroyed at the end of the test.
class TitledWindow {
public:
    explicit TitledWindow(const std::wstring& title) {
        hwnd_ = CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    }
    ~TitledWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

TEST(WinSingleInstance, FirstHoldsSecondIsRefusedAndTheLockVanishesWithTheHandle) {
    const std::wstring name = L"Local\\" + uniqueName(L"OrloVPNTestLock");
    SingleInstance first = acquireInstanceLock(name.c_str(), L"no such window", milliseconds(0));
    ASSERT_TRUE(first.ok);
    EXPECT_TRUE(first.handle);

    SingleInstance second = acquireInstanceLock(name.c_str(), L"no such window", milliseconds(0));
    EXPECT_FALSE(second.ok);
    EXPECT_FALSE(second.handle);

    first.handle.reset();
    SingleInstance third = acquireInstanceLock(name.c_str(), L"no such window", milliseconds(0));
    EXPECT_TRUE(third.ok);
}

TEST(WinSingleInstance, ARefusedStartRestoresAndRaisesTheFirstInstancesWindow) {
    const std::wstring name = L"Local\\" + uniqueName(L"OrloVPNTestLock");
    const std::wstring title = uniqueName(L"Orlo VPN test window");
    TitledWindow window(title);
    ASSERT_TRUE(window.get());
    ShowWindow(window.get(), SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(window.get()));

    SingleInstance first = acquireInstanceLock(name.c_str(), title.c_str(), milliseconds(0));
    ASSERT_TRUE(first.ok);
    SingleInstance second = acquireInstanceLock(name.c_str(), title.c_str(), milliseconds(0));
    EXPECT_FALSE(second.ok);
    EXPECT_FALSE(IsIconic(window.get()));
    EXPECT_TRUE(IsWindowVisible(window.get()));
    EXPECT_EQ(GetForegroundWindow(), window.get());
}

TEST(WinSingleInstance, AWaitingStartTakesOverWhenTheHolderLetsGo) {
    const std::wstring name = L"Local\\" + uniqueName(L"OrloVPNTestLock");
    SingleInstance holder = acquireInstanceLock(name.c_str(), L"no such window", milliseconds(0));
    ASSERT_TRUE(holder.ok);
    std::atomic<bool> releasing{false};
    std::thread release([&] {
        // A head start, so that the start below is already waiting when the lock goes.
        std::this_thread::sleep_for(milliseconds(300));
        releasing = true;  // set before the handle goes: a lock taken earlier finds it false
        holder.handle.reset();
    });
    SingleInstance next = acquireInstanceLock(name.c_str(), L"no such window", milliseconds(10000), milliseconds(20));
    const bool tookItAfterTheRelease = releasing;  // read before the join, as soon as it returns
    release.join();
    EXPECT_TRUE(next.ok);
    EXPECT_TRUE(next.handle);
    EXPECT_TRUE(tookItAfterTheRelease) << "the lock was taken while the holder still held it";
}

TEST(WinSingleInstance, AWaitingStartGivesUpWhenTheHolderStays) {
    const std::wstring name = L"Local\\" + uniqueName(L"OrloVPNTestLock");
    SingleInstance holder = acquireInstanceLock(name.c_str(), L"no such window", milliseconds(0));
    ASSERT_TRUE(holder.ok);
    SingleInstance next = acquireInstanceLock(name.c_str(), L"no such window", milliseconds(200), milliseconds(20));
    EXPECT_FALSE(next.ok);
    EXPECT_FALSE(next.handle);
}

TEST(WinShowNativeWindow, RestoresMinimisedAndShowsHiddenWindows) {
    TitledWindow window(uniqueName(L"show test"));
    ASSERT_TRUE(window.get());
    ShowWindow(window.get(), SW_HIDE);
    showNativeWindow(window.get());
    EXPECT_TRUE(IsWindowVisible(window.get()));

    ShowWindow(window.get(), SW_MINIMIZE);
    showNativeWindow(window.get());
    EXPECT_FALSE(IsIconic(window.get()));
    EXPECT_EQ(GetForegroundWindow(), window.get());

    showNativeWindow(nullptr);  // nothing to do, nothing happens
}

// --- Elevated relaunch (Wine starts the program without a consent prompt) ---------------

class RelaunchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.file("with blank");
        CreateDirectoryW(widen(folder).c_str(), nullptr);
        exe = folder + "\\standin.exe";
        ASSERT_TRUE(CopyFileW(standinPath().c_str(), widen(exe).c_str(), FALSE)) << "orlo_standin.exe missing";
    }
    std::string record() { return standinRecord(exe); }
    TempDir dir;
    std::string folder;
    std::string exe;
};

TEST_F(RelaunchFixture, PassesTheArgumentsAndStartsInTheProgramsFolder) {
    ASSERT_TRUE(relaunchAsAdmin(exe, "--auto-connect"));
    EXPECT_EQ(record(), "--auto-connect\ncwd=" + folder + "\n");
}

TEST_F(RelaunchFixture, EmptyArgumentsPassNoParameterAtAll) {
    ASSERT_TRUE(relaunchAsAdmin(exe, ""));
    EXPECT_EQ(record(), "cwd=" + folder + "\n");
}

TEST_F(RelaunchFixture, AMissingProgramIsRefused) {
    EXPECT_FALSE(relaunchAsAdmin(folder + "\\missing.exe", "--auto-connect"));
}

}  // namespace
}  // namespace orlo::win
