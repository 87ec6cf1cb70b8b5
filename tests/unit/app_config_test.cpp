// The configuration file: reading rules, the exact saved bytes, seeding,
// normalisation, the API base, and saves that fail.

#include <gtest/gtest.h>

// GCC 12 at -O2 warns wrongly about overlapping copies when a short literal is
// assigned to a std::string inside the case lambdas below (GCC bug 105651).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/app_config.h"
#include "service_values.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/paths.h"

namespace orlo {

// Failures show the record as the file would hold it.
static void PrintTo(const AppConfig& c, std::ostream* os) { *os << EncodeAppConfig(c); }

namespace {

using testing::fileExists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kBuiltInBase = std::string("http://") + service::kPrimaryServerAddress + ":38422";
const std::string kFFFD = "\xEF\xBF\xBD";

std::string dataFile(const std::string& name) {
    return joinPath(joinPath(ORLO_TEST_DATA_DIR, "config"), name);
}

// Loads `document` as "app_config.json" (no seed) and returns the record.
AppConfig loadDocument(const std::string& document) {
    TempDir dir;
    writeFile(dir.file("app_config.json"), document);
    return LoadAppConfig(dir.file("app_config.json"), "");
}

TEST(AppConfigDefaults, AreTheBuiltInValues) {
    const AppConfig c = DefaultAppConfig();
    EXPECT_EQ(c.APIBaseURL, kBuiltInBase);
    EXPECT_EQ(c.QuotaURL, kBuiltInBase + "/api/quota");
    EXPECT_EQ(c.ServerIP, "");
    EXPECT_EQ(c.ServerPort, 443);
    EXPECT_EQ(c.UUID, "");
    EXPECT_EQ(c.PublicKey, "");
    EXPECT_EQ(c.ShortID, "");
    EXPECT_EQ(c.SNI, service::kDefaultServerName);
    EXPECT_FALSE(c.SNI.empty());
    EXPECT_EQ(c.SpiderX, "/");
    EXPECT_EQ(c.Mode, "rule");
    EXPECT_FALSE(c.TunEnabled);
    EXPECT_FALSE(c.AllowLan);
    EXPECT_TRUE(c.BypassAppleCN);
    EXPECT_TRUE(c.BlockQuic);
    EXPECT_TRUE(c.CustomRules.empty());
}

// --- Reading ------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string document;
    // Turns the defaults into the expected record.
    std::function<void(AppConfig&)> expect;
};

void unchanged(AppConfig&) {}

const std::vector<ReadCase>& readCases() {
    static const std::vector<ReadCase> cases = {
        {"keys without regard to letter case",
         R"({"SERVERIP":"10.0.0.1","ServerPort":8443,"TUNENABLED":true,"sNi":"a.example","MODE":"global"})",
         [](AppConfig& c) {
             c.ServerIP = "10.0.0.1";
             c.ServerPort = 8443;
             c.TunEnabled = true;
             c.SNI = "a.example";
             c.Mode = "global";
         }},
        {"keys matched through Unicode case folding (long s, Kelvin sign)",
         "{\"\xC5\xBF" "erverIP\":\"s\",\"public\xE2\x84\xAA" "ey\":\"k\"}",
         [](AppConfig& c) {
             c.ServerIP = "s";
             c.PublicKey = "k";
         }},
        {"unknown keys and other spellings ignored",
         R"({"server_ip":"a","server-ip":"b","serverIP2":"c","extra":{"deep":[1,{"x":null}]},"uuid":"u"})",
         [](AppConfig& c) { c.UUID = "u"; }},
        {"the later duplicate wins", R"({"serverIP":"first","serverIP":"second"})",
         [](AppConfig& c) { c.ServerIP = "second"; }},
        {"duplicates differing in case: document order decides",
         R"({"serverIP":"first","SERVERIP":"second","mode":"global","MODE":"rule","Mode":"global"})",
         [](AppConfig& c) {
             c.ServerIP = "second";
             c.Mode = "global";
         }},
        {"a wrong-typed duplicate keeps the earlier value",
         R"({"serverPort":8443,"SERVERPORT":"9000","allowLan":true,"allowLan":1})",
         [](AppConfig& c) {
             c.ServerPort = 8443;
             c.AllowLan = true;
         }},
        {"wrong types skipped, the rest taken",
         R"({"serverPort":"8443","tunEnabled":"true","sni":5,"blockQuic":0,"mode":["global"],"uuid":"u"})",
         [](AppConfig& c) { c.UUID = "u"; }},
        {"a fraction-typed port is skipped", R"({"serverPort":8443.0})", unchanged},
        {"an exponent port is skipped", R"({"serverPort":8.443e3})", unchanged},
        {"a port beyond 64 bits is skipped", R"({"serverPort":9223372036854775808})", unchanged},
        {"the largest 64-bit port is kept", R"({"serverPort":9223372036854775807})",
         [](AppConfig& c) { c.ServerPort = INT64_MAX; }},
        {"a port above 65535 is kept", R"({"serverPort":70000})", [](AppConfig& c) { c.ServerPort = 70000; }},
        // A number beyond a double's range is one member of the wrong type, not a
        // broken file: the node, keys and rules around it survive.
        {"numbers beyond a double's range skipped, the rest taken",
         R"({"serverIP":"198.51.100.7","junk":1e400,"serverPort":1e999})",
         [](AppConfig& c) { c.ServerIP = "198.51.100.7"; }},
        {"a 400-digit port skipped, the earlier port and later members kept",
         R"({"serverPort":8443,"SERVERPORT":)" + std::string(400, '9') + R"(,"uuid":"u"})",
         [](AppConfig& c) {
             c.ServerPort = 8443;
             c.UUID = "u";
         }},
        {"huge numbers anywhere: negative, nested too deep to keep, inside a rule",
         R"({"a":-1e400,"b":{"c":[[)" + std::string(400, '1') + R"(]]},"customRules":[{"pattern":"p","n":1e309,)"
         R"("action":"PROXY"}],"blockQuic":false})",
         [](AppConfig& c) {
             c.CustomRules = {{"p", "PROXY"}};
             c.BlockQuic = false;
         }},
        {"null leaves text, number and boolean fields",
         R"({"serverIP":"a","serverIP":null,"serverPort":8443,"serverPort":null,"blockQuic":false,"blockQuic":null})",
         [](AppConfig& c) {
             c.ServerIP = "a";
             c.ServerPort = 8443;
             c.BlockQuic = false;
         }},
        {"null empties the rule list",
         R"({"customRules":[{"pattern":"a.example","action":"PROXY"}],"customRules":null})", unchanged},
        {"a rule list of the wrong type keeps the earlier list",
         R"({"customRules":[{"pattern":"a.example","action":"PROXY"}],"customRules":"x","CUSTOMRULES":{"pattern":"b"}})",
         [](AppConfig& c) { c.CustomRules = {{"a.example", "PROXY"}}; }},
        {"a later rule list replaces the earlier one",
         R"({"customRules":[{"pattern":"a","action":"PROXY"},{"pattern":"b","action":"PROXY"}],"customRules":[{"pattern":"c"}]})",
         [](AppConfig& c) { c.CustomRules = {{"c", ""}}; }},
        {"rule elements: names in any case, wrong types skipped, non-objects dropped",
         R"({"customRules":[{"PATTERN":"a","Action":"DIRECT","extra":1},5,null,"b",[],)"
         R"({"pattern":7,"action":"PROXY"},{"pattern":"x","pattern":"y","action":null}]})",
         [](AppConfig& c) { c.CustomRules = {{"a", "DIRECT"}, {"", "PROXY"}, {"y", ""}}; }},
        {"invalid UTF-8 read as U+FFFD", "{\"serverIP\":\"a\xFF" "b\",\"uuid\":\"\xE2\x82\",\"customRules\":[{\"pattern\":\"\xC0\xAF\"}]}",
         [](AppConfig& c) {
             c.ServerIP = "a" + kFFFD + "b";
             c.UUID = kFFFD;
             c.CustomRules = {{kFFFD + kFFFD, ""}};
         }},
        {"an escaped lone surrogate read as U+FFFD, a pair as its character",
         R"({"uuid":"x\ud800y","shortId":"\ud83d\ude00"})",
         [](AppConfig& c) {
             c.UUID = "x" + kFFFD + "y";
             c.ShortID = "\xF0\x9F\x98\x80";
         }},
        {"a byte order mark before the object is accepted", "\xEF\xBB\xBF{\"serverIP\":\"a\"}",
         [](AppConfig& c) { c.ServerIP = "a"; }},
        {"a document cut off inside the object", R"({"serverIP":"10.0.0.1","mode":"global","uuid":)", unchanged},
        {"an empty file", "", unchanged},
        {"white space only", " \n\t", unchanged},
        {"text after the object", R"({"serverIP":"a"} {"uuid":"b"})", unchanged},
        {"a NUL byte after the object", std::string("{\"serverIP\":\"a\"}\0{", 18), unchanged},
        {"a comment", "{\"serverIP\":\"a\" /* note */}", unchanged},
        {"an array at the top level", R"([{"serverIP":"a"}])", unchanged},
        {"a string at the top level", R"("serverIP")", unchanged},
        {"null at the top level", "null", unchanged},
    };
    return cases;
}

TEST(AppConfigRead, FollowsTheLenientRules) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        AppConfig expected = DefaultAppConfig();
        c.expect(expected);
        EXPECT_EQ(loadDocument(c.document), expected);
    }
}

TEST(AppConfigRead, MemberOrderOfTheRecordDoesNotMatter) {
    // Every field written in reverse order and odd case still lands in its field.
    const AppConfig c = loadDocument(R"({"customRules":[{"action":"PROXY","pattern":"p"}],"blockquic":false,)"
                                     R"("bypassapplecn":false,"allowlan":true,"tunenabled":true,"mode":"global",)"
                                     R"("quotaurl":"http://q","spiderx":"/s","sni":"n","shortid":"ab",)"
                                     R"("publickey":"pk","uuid":"u","serverport":1,"serverip":"h","apibaseurl":"http://a"})");
    const AppConfig expected{"http://a", "h", 1, "u", "pk", "ab", "n", "/s", "http://q", "global",
                             true, true, false, false, {{"p", "PROXY"}}};
    EXPECT_EQ(c, expected);
}

// --- Normalisation --------------------------------------------------------------------

TEST(AppConfigNormalise, FixesPortModeServerNameAndSpiderPath) {
    struct Case {
        std::string document;
        std::int64_t port;
        std::string mode, sni, spiderX;
    };
    const std::string defaultSni = service::kDefaultServerName;
    const Case cases[] = {
        {R"({"serverPort":0})", 443, "rule", defaultSni, "/"},
        {R"({"serverPort":-5})", 443, "rule", defaultSni, "/"},
        {R"({"serverPort":1})", 1, "rule", defaultSni, "/"},
        {R"({"mode":"global"})", 443, "global", defaultSni, "/"},
        {R"({"mode":"Global"})", 443, "rule", defaultSni, "/"},
        {R"({"mode":"GLOBAL"})", 443, "rule", defaultSni, "/"},
        {R"({"mode":" global"})", 443, "rule", defaultSni, "/"},
        {R"({"mode":"direct"})", 443, "rule", defaultSni, "/"},
        {R"({"mode":""})", 443, "rule", defaultSni, "/"},
        {R"({"sni":"","spiderX":""})", 443, "rule", defaultSni, "/"},
        {R"({"sni":" ","spiderX":"/x"})", 443, "rule", " ", "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const AppConfig got = loadDocument(c.document);
        EXPECT_EQ(got.ServerPort, c.port);
        EXPECT_EQ(got.Mode, c.mode);
        EXPECT_EQ(got.SNI, c.sni);
        EXPECT_EQ(got.SpiderX, c.spiderX);
    }
}

TEST(AppConfigNormalise, NullRulesAreSavedAsAnEmptyList) {
    TempDir dir;
    const std::string path = dir.file("app_config.json");
    writeFile(path, R"({"customRules":null,"uuid":"u"})");
    const AppConfig c = LoadAppConfig(path, "");
    ASSERT_EQ(SaveAppConfig(path, c), "");
    EXPECT_NE(readFile(path).find("  \"customRules\": []\n}"), std::string::npos) << readFile(path);
}

// --- Writing --------------------------------------------------------------------------

AppConfig goldenRecord() {
    AppConfig c;
    c.APIBaseURL = "http://192.0.2.10:38422";
    c.ServerIP = "203.0.113.7";
    c.ServerPort = 8443;
    c.UUID = "1b671a64-40d5-491e-99b0-da01ff1f3341";
    c.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
    c.ShortID = "6ba85179e30d4fc2";
    c.SNI = "www.example.com";
    c.SpiderX = "/";
    c.QuotaURL = "http://192.0.2.10:38422/api/quota?a=1&b=2";
    c.Mode = "global";
    c.TunEnabled = true;
    c.AllowLan = false;
    c.BypassAppleCN = true;
    c.BlockQuic = false;
    c.CustomRules = {
        {"<b>&\"x\"</b>.example", "PROXY"},
        {"kw:line\xE2\x80\xA8para\xE2\x80\xA9" "end", "DIRECT"},
        {"bad\xFF" "byte\xE2\x82", "direct\\tab\t"},
        {"中文.example", "PROXY"},
    };
    return c;
}

TEST(AppConfigWrite, ProducesTheExactFileLayout) {
    EXPECT_EQ(EncodeAppConfig(goldenRecord()), readFile(dataFile("saved_with_rules.json")));

    AppConfig empty = goldenRecord();
    empty.CustomRules.clear();
    empty.ServerPort = -1;  // written as decoded, whatever its value
    empty.QuotaURL = "";
    EXPECT_EQ(EncodeAppConfig(empty), readFile(dataFile("saved_without_rules.json")));
}

TEST(AppConfigWrite, SaveWritesTheEncodedBytesAndTheyReadBack) {
    TempDir dir;
    const std::string path = dir.file("app_config.json");
    ASSERT_EQ(SaveAppConfig(path, goldenRecord()), "");
    EXPECT_EQ(readFile(path), EncodeAppConfig(goldenRecord()));

    // Reading the file gives the record back, with U+FFFD where the bytes were invalid.
    AppConfig expected = goldenRecord();
    expected.CustomRules[2].Pattern = "bad" + kFFFD + "byte" + kFFFD;
    EXPECT_EQ(LoadAppConfig(path, ""), expected);
}

// --- Seeding ---------------------------------------------------------------------------

class Seeding : public ::testing::Test {
protected:
    TempDir dataDir;
    TempDir exeDir;
    std::string configPath = joinPath(dataDir.path(), "app_config.json");
    std::string seedPath = joinPath(exeDir.path(), "default_config.json");
};

TEST_F(Seeding, SeedIsCopiedAsDecodedAndNormalisedOnlyInMemory) {
    writeFile(seedPath, R"({"mode":"Global","serverPort":0,"SERVERIP":"198.51.100.1","customRules":null})");
    const AppConfig c = LoadAppConfig(configPath, seedPath);
    EXPECT_EQ(c.Mode, "rule");
    EXPECT_EQ(c.ServerPort, 443);
    EXPECT_EQ(c.ServerIP, "198.51.100.1");

    ASSERT_TRUE(fileExists(configPath));
    const auto file = nlohmann::json::parse(readFile(configPath));
    EXPECT_EQ(file["mode"], "Global");
    EXPECT_EQ(file["serverPort"], 0);
    AppConfig asDecoded = DefaultAppConfig();
    asDecoded.Mode = "Global";
    asDecoded.ServerPort = 0;
    asDecoded.ServerIP = "198.51.100.1";
    EXPECT_EQ(readFile(configPath), EncodeAppConfig(asDecoded));
    EXPECT_EQ(readFile(seedPath), R"({"mode":"Global","serverPort":0,"SERVERIP":"198.51.100.1","customRules":null})");
}

TEST_F(Seeding, NoFilesGiveTheDefaultsAndWriteNothing) {
    AppConfig expected = DefaultAppConfig();
    EXPECT_EQ(LoadAppConfig(configPath, seedPath), expected);
    EXPECT_EQ(LoadAppConfig(configPath, ""), expected);
    EXPECT_FALSE(fileExists(configPath));
}

TEST_F(Seeding, AMalformedSeedIsCopiedAsTheDefaults) {
    writeFile(seedPath, R"({"serverIP":"198.51.100.1",)");
    EXPECT_EQ(LoadAppConfig(configPath, seedPath), DefaultAppConfig());
    EXPECT_EQ(readFile(configPath), EncodeAppConfig(DefaultAppConfig()));
}

TEST_F(Seeding, AMalformedConfigLeavesDefaultsAndTheSeedUnread) {
    writeFile(seedPath, R"({"serverIP":"198.51.100.1"})");
    writeFile(configPath, R"({"serverIP":"203.0.113.9")");
    EXPECT_EQ(LoadAppConfig(configPath, seedPath), DefaultAppConfig());
    EXPECT_EQ(readFile(configPath), R"({"serverIP":"203.0.113.9")");
}

TEST_F(Seeding, AnExistingConfigIsPreferredToTheSeed) {
    writeFile(seedPath, R"({"serverIP":"198.51.100.1","uuid":"seed"})");
    writeFile(configPath, R"({"serverIP":"203.0.113.9"})");
    const AppConfig c = LoadAppConfig(configPath, seedPath);
    EXPECT_EQ(c.ServerIP, "203.0.113.9");
    EXPECT_EQ(c.UUID, "");
}

TEST_F(Seeding, AConfigPathThatIsAFolderFallsBackToTheSeed) {
    std::filesystem::create_directories(fsPath(configPath));
    writeFile(joinPath(configPath, "inside"), "x");
    writeFile(seedPath, R"({"uuid":"seed"})");
    EXPECT_EQ(LoadAppConfig(configPath, seedPath).UUID, "seed");
    // The copy cannot replace a folder; the folder and its contents stay.
    EXPECT_EQ(readFile(joinPath(configPath, "inside")), "x");
}

// --- Saving ------------------------------------------------------------------------------

TEST(AppConfigSave, RecreatesADeletedDataFolder) {
    TempDir dir;
    const std::string folder = joinPath(joinPath(dir.path(), "Roaming"), "OrloVPN");
    const std::string path = joinPath(folder, "app_config.json");
    ASSERT_EQ(SaveAppConfig(path, DefaultAppConfig()), "");
    std::filesystem::remove_all(fsPath(joinPath(dir.path(), "Roaming")));
    ASSERT_FALSE(fileExists(folder));

    AppConfig changed = DefaultAppConfig();
    changed.Mode = "global";
    EXPECT_EQ(SaveAppConfig(path, changed), "");
    EXPECT_EQ(readFile(path), EncodeAppConfig(changed));
}

TEST(AppConfigSave, ReportsAFolderThatCannotBeCreated) {
    TempDir dir;
    writeFile(dir.file("blocker"), "a file, not a folder");
    const std::string path = joinPath(joinPath(dir.file("blocker"), "OrloVPN"), "app_config.json");
    EXPECT_NE(SaveAppConfig(path, DefaultAppConfig()), "");
    EXPECT_EQ(readFile(dir.file("blocker")), "a file, not a folder");
}

TEST(AppConfigSave, AFailedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.file("app_config.json");
    ASSERT_EQ(SaveAppConfig(path, goldenRecord()), "");
    const std::string oldBytes = readFile(path);
    const AppConfig old = LoadAppConfig(path, "");

    AppConfig changed = old;
    changed.CustomRules.clear();
    for (AtomicWriteFault fault : {AtomicWriteFault::midWrite, AtomicWriteFault::flush, AtomicWriteFault::replace}) {
        SCOPED_TRACE(static_cast<int>(fault));
        setAtomicWriteFaultForTesting(fault);
        const std::string error = SaveAppConfig(path, changed);
        setAtomicWriteFaultForTesting(AtomicWriteFault::none);
        EXPECT_NE(error, "");
        EXPECT_EQ(readFile(path), oldBytes);
        EXPECT_EQ(LoadAppConfig(path, ""), old);
    }
    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir.path()))) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"app_config.json"});
}

// --- The API base -------------------------------------------------------------------------

TEST(AppConfigResolvedAPIBaseURL, PrefersTheBaseThenTheQuotaHostThenTheBuiltIn) {
    struct Case {
        std::string apiBase, quotaURL, expected;
    };
    const Case cases[] = {
        {" \thttp://api.example:38422/// \n", "http://q.example/api/quota", "http://api.example:38422"},
        {"http://api.example/v1/", "", "http://api.example/v1"},
        {"\xC2\xA0http://api.example\xE3\x80\x80", "", "http://api.example"},  // U+00A0, U+3000
        {"  ///\t", "https://q.example:8443/api/quota?x=1#top", "https://q.example:8443"},
        {"/ /", "https://q.example/", "/ "},  // trimmed, then trailing "/" removed
        {"", "http://user:secret@q.example:9000/api/quota", "http://q.example:9000"},
        {"", "HTTPS://Q.Example/api", "https://Q.Example"},
        {"", "http://[2001:db8::1]:8080/api", "http://[2001:db8::1]:8080"},
        {"", "", kBuiltInBase},
        {"", "q.example/api/quota", kBuiltInBase},          // no scheme
        {"", "//q.example/api/quota", kBuiltInBase},        // no scheme
        {"", "mailto:ops@q.example", kBuiltInBase},         // no host
        {"", "http:///api/quota", kBuiltInBase},            // empty host
        {"", "http://q example/api", kBuiltInBase},         // does not parse
        {"", "http://q.example:port/api", kBuiltInBase},    // does not parse
        {"", "http://q.example\n/api", kBuiltInBase},       // does not parse
        {"", "1http://q.example/api", kBuiltInBase},        // not a scheme
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apiBase + " | " + c.quotaURL);
        AppConfig config = DefaultAppConfig();
        config.APIBaseURL = c.apiBase;
        config.QuotaURL = c.quotaURL;
        EXPECT_EQ(config.ResolvedAPIBaseURL(), c.expected);
    }
}

}  // namespace
}  // namespace orlo
