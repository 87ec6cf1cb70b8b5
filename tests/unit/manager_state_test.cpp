// The manager as built at start-up, and the JSON the page polls.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/manager_state.h"
#include "manager/vpn_manager.h"
#include "support/fake_platform.h"
#include "support/manager_test_access.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace orlo {
namespace {

using testing::FakePlatform;
using testing::TempDir;

// Tests the manager as it stands right after construction, the state it reports and the encoders
// behind that report. The fixture supplies two temporary folders and a fake platform; a test
// prepares these, calls make(), then changes the manager or the platform and compares Snapshot(),
// StateReply() or what the status listener heard. The manager keeps reading the fixture's platform
// object, so flags flipped after make() show in later snapshots. The tests at the end call the
// token and JSON functions directly, without a manager.
class FreshManager : public ::testing::Test {
protected:
    // The folders and the platform are declared further down but are already constructed when this
    // body runs, so their paths can be read here.
    FreshManager() {
        platform.exePath = joinPath(exeDir.path(), "OrloVPN.exe");
        platform.appData = appData.path();
    }
    // Called by each test rather than by the fixture, because start-up itself acts on the platform
    // and the disk: a stale proxy or a stored configuration has to be in place first.
    std::unique_ptr<VPNManager> make() {
        ManagerOptions options;
        // Without the loop, whole-state comparisons and call counts depend only on what the test
        // does.
        options.startQuotaLoop = false;
        return NewVPNManager(platform, options);
    }
    TempDir exeDir;
    TempDir appData;
    // Managers are locals of the test bodies, so they are gone before this object and the folders
    // are destroyed.
    FakePlatform platform;
};

TEST_F(FreshManager, StateJsonIsExactlyTheNineteenMembersInOrder) {
    auto m = make();
    // Compared as text, not as parsed JSON, so member order, the absence of spaces, unescaped
    // Chinese text and null (rather than 0) for an unmeasured latency are all part of the contract
    // with the page.
    EXPECT_EQ(EncodeManagerState(m->Snapshot()),
              R"({"isConnected":false,"isBusy":false,"isElevated":false,"statusMessage":"未连接",)"
              R"("errorMessage":"","latencyMs":null,"upSpeed":0,"downSpeed":0,"launchAtLogin":false,)"
              R"("mode":"rule","tunEnabled":false,"allowLan":false,"bypassAppleCN":true,"blockQuic":true,)"
              R"("customRules":[],"quota":null,"quotaError":"","connections":null,"proxyTakenOver":false})");
}

TEST_F(FreshManager, SnapshotAsksElevationAndLaunchAtLoginEveryTime) {
    auto m = make();
    // This first snapshot matters: a value remembered from it would make the checks after the flip
    // fail.
    EXPECT_FALSE(m->Snapshot().IsElevated);
    platform.elevated = true;
    platform.launchAtLogin = true;
    const ManagerState s = m->Snapshot();
    EXPECT_TRUE(s.IsElevated);
    EXPECT_TRUE(s.LaunchAtLogin);
}

TEST_F(FreshManager, TheStateReplyIsEncodedOnceAndAgainAfterEveryChange) {
    auto m = make();
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The changes pile up on one manager, and each reply is compared with the one before it, so
    // every step must alter the text by itself.
    const std::vector<Change> changes = {
        {"measurements", [&] { ManagerTestAccess::setMeasurements(*m, 42, 10, 20); }},
        {"the error line", [&] { ManagerTestAccess::setErrorMessage(*m, "内核已意外退出，请重新连接"); }},
        {"a setting", [&] { m->updateConfig([](AppConfig& c) { c.CustomRules.push_back({"example.org", "DIRECT"}); }); }},
        // Asked of the platform at every request, with no version of their own.
        {"the elevation", [&] { platform.elevated = true; }},
        {"the start-at-login entry", [&] { platform.launchAtLogin = true; }},
        {"a failed connect", [&] {
             m->Connect({});
             // The attempt ends on a background thread, so the reply is compared only after that
             // has finished. A failed ASSERT here leaves just this lambda, not the whole test.
             ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(*m, std::chrono::seconds(30)));
         }},
    };
    std::shared_ptr<const std::string> before = m->StateReply();
    // Compares addresses, not text: the same buffer proves nothing was encoded again. Holding the
    // old pointer keeps its memory from being reused, so equal addresses cannot be a coincidence.
    EXPECT_EQ(m->StateReply().get(), before.get()) << "nothing changed: the same bytes again";
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        const std::shared_ptr<const std::string> after = m->StateReply();
        EXPECT_NE(*after, *before);
        EXPECT_EQ(*after, EncodeManagerState(m->Snapshot()));
        EXPECT_EQ(m->StateReply().get(), after.get());
        before = after;
    }
}

TEST_F(FreshManager, TheStatusListenerHearsOfEachChangeOfTheConnectionsStatusAndOfNothingElse) {
    auto m = make();
    std::mutex heardMu;
    std::vector<VPNManager::ConnectionStatus> heard;
    // Reads the status from inside the listener: told after the change, with the
    // manager's lock free (a listener called under it would deadlock here).
    m->setStatusListener([&] {
        const VPNManager::ConnectionStatus now = m->connectionStatus();
        std::lock_guard lock(heardMu);
        heard.push_back(now);
    });
    // Returns a copy made under the lock, since the listener may append from a background thread
    // during a connect.
    const auto heardSoFar = [&] {
        std::lock_guard lock(heardMu);
        return heard;
    };
    ManagerTestAccess::setMeasurements(*m, 42, 10, 20);
    m->updateConfig([](AppConfig& c) { c.Mode = "global"; });
    EXPECT_TRUE(heardSoFar().empty()) << "the tray shows neither rates nor settings";

    ManagerTestAccess::setErrorMessage(*m, "x");
    // No wait is needed: the listener has been called by the time the setter returns. ASSERT
    // guards back() against an empty list.
    ASSERT_EQ(heardSoFar().size(), 1u);
    EXPECT_EQ(heardSoFar().back().errorMessage, "x");
    ManagerTestAccess::setErrorMessage(*m, "x");
    EXPECT_EQ(heardSoFar().size(), 1u) << "the same status again is no change";

    m->Connect({});  // no core beside the program: busy, then idle with the reason
    ASSERT_TRUE(ManagerTestAccess::waitForBackgroundThreads(*m, std::chrono::seconds(30)));
    // One entry from "x" above plus two from the attempt gives the three expected.
    const auto told = heardSoFar();
    // Busy (its error line cleared), then idle with the reason: two changes, two calls.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told.back(), m->connectionStatus());
    EXPECT_FALSE(told.back().isBusy);
    EXPECT_NE(told.back().errorMessage, "x");
}

TEST_F(FreshManager, StartUpCleansTheStaleProxyThenKillsTheOrphanedCore) {
    // What a run that was killed while connected leaves: the proxy on, pointing at us.
    platform.setSystemProxy(ProxySetting{regDword(1), regText("127.0.0.1:17890"), regText(kProxyBypassList)});
    auto m = make();
    // The whole list is compared, so an extra call or the reverse order fails too. The port equals
    // the one in the leftover proxy address.
    EXPECT_EQ(platform.calls(), (std::vector<std::string>{"applySystemProxy false 17890", "killOrphanCore"}));
    EXPECT_EQ(storedNumber(platform.systemProxy()->enable), 0u);
}

TEST_F(FreshManager, FoldersComeFromAppDataOrFallBackToTheExecutableFolder) {
    auto m = make();
    EXPECT_EQ(m->exeDir(), exeDir.path());
    EXPECT_EQ(m->dataDir(), joinPath(appData.path(), "OrloVPN"));
    EXPECT_EQ(m->configPath(), joinPath(m->dataDir(), "app_config.json"));
    EXPECT_EQ(m->yamlPath(), joinPath(m->dataDir(), "config.yaml"));
    EXPECT_TRUE(testing::fileExists(m->dataDir()));

    // The folder is chosen at construction, so only a second manager sees the emptied path.
    platform.appData.clear();
    auto fallback = make();
    EXPECT_EQ(fallback->dataDir(), joinPath(exeDir.path(), "OrloVPN"));
    EXPECT_TRUE(testing::fileExists(fallback->dataDir()));
}

TEST_F(FreshManager, LoadsTheConfigurationFromTheDataFolder) {
    // No manager has created the data folder yet, and the file must exist before make() reads it.
    std::filesystem::create_directories(fsPath(joinPath(appData.path(), "OrloVPN")));
    testing::writeFile(joinPath(joinPath(appData.path(), "OrloVPN"), "app_config.json"),
                       R"({"mode":"global","allowLan":true})");
    auto m = make();
    const ManagerState s = m->Snapshot();
    EXPECT_EQ(s.Mode, "global");
    EXPECT_TRUE(s.AllowLan);
}

TEST_F(FreshManager, TokensAreThirtyTwoLowercaseHexAndNewEveryRun) {
    auto a = make();
    auto b = make();
    for (const std::string& t : {a->authNonce(), b->authNonce(), a->controllerSecret()}) {
        // Two hex digits per byte, so 32 characters stand for 16 random bytes.
        EXPECT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
    EXPECT_NE(a->authNonce(), b->authNonce());
    EXPECT_NE(a->authNonce(), a->controllerSecret());
}

TEST(MakeToken, EncodesHighNibbleFirst) {
    struct FixedBytes : FakePlatform {
        bool randomBytes(unsigned char* out, std::size_t n) override {
            // The first byte tells the nibble orders apart: 0xa5 gives "a5" high nibble first and
            // would give "5a" the other way. The rest, 1 to 15, show that small bytes keep their
            // leading zero.
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i == 0 ? 0xa5 : i);
            return true;
        }
    } platform;
    EXPECT_EQ(makeToken(platform), "a5010203040506070809" "0a0b0c0d0e0f");
}

TEST(EncodeManagerState, EmbedsTheQuotaDocumentAsAValue) {
    ManagerState s;
    s.LatencyMs = 180;
    s.CustomRules = {{"a<b>&.com", "DIRECT"}};
    s.Quota = std::make_shared<const std::string>(R"({"used_bytes":5,"reset_day":4,"extra":[1,2]})");
    const auto j = nlohmann::json::parse(EncodeManagerState(s));
    EXPECT_EQ(j["latencyMs"], 180);
    // Indexing works only if the quota was written as an object; a quoted string would make
    // nlohmann throw.
    EXPECT_EQ(j["quota"]["used_bytes"], 5);
    EXPECT_EQ(j["quota"]["extra"], nlohmann::json::parse("[1,2]"));
    // Read after parsing, so this holds whether the encoder writes these characters raw or
    // escaped.
    EXPECT_EQ(j["customRules"][0]["pattern"], "a<b>&.com");
    EXPECT_TRUE(j["connections"].is_null());
    EXPECT_EQ(j.size(), 19u);
}

TEST(EncodeManagerState, QuotaBytesThatAreNotOneJsonValueBecomeNull) {
    // A byte order mark is skipped by a JSON reader only at the very start of a text,
    // and nlohmann's reader takes a NUL byte for the end of its input: inside the
    // state reply either would make the whole reply unreadable.
    using namespace std::string_literals;
    // The s suffix keeps the full length: "{}\0"s is three bytes, whereas a plain C string would
    // end at the NUL and leave a valid {}.
    for (const std::string& bytes :
         {"{\"used_bytes\":"s, "not json"s, "{} {}"s, ""s, "\xEF\xBB\xBF{}"s, "{}\0"s, "[1]\0garbage"s}) {
        ManagerState s;
        s.Quota = std::make_shared<const std::string>(bytes);
        const std::string out = EncodeManagerState(s);
        ASSERT_EQ(out.find('\0'), std::string::npos) << bytes;
        // ASSERT, because parse() on the next line throws on invalid text.
        ASSERT_TRUE(nlohmann::json::accept(out)) << bytes;
        EXPECT_TRUE(nlohmann::json::parse(out)["quota"].is_null()) << bytes;
    }
}

TEST(EncodeConnectionItems, WritesAnArrayNeverNull) {
    // An empty list gives an empty array, unlike the state's connections member, which is null
    // while unset.
    EXPECT_EQ(EncodeConnectionItems({}), "[]");
    EXPECT_EQ(EncodeConnectionItems({{"a.com", "DomainSuffix", "PROXY"}}),
              R"([{"host":"a.com","rule":"DomainSuffix","chain":"PROXY"}])");
}

}  // namespace
}  // namespace orlo
