// The core's configuration document: golden documents compared byte for byte, the
// quoting of fake-IP filter entries, and the form of node values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/app_config.h"
#include "models/mihomo_yaml.h"
#include "models/yaml_quote.h"
#include "service_values.h"
#include "support/temp_dir.h"
#include "util/paths.h"

namespace orlo {
namespace {

// Golden documents hold the primary address of this repository's own builds.
constexpr std::string_view kRepositoryPrimaryAddress = "127.0.0.1";

std::string golden(const std::string& name) {
    return testing::readFile(joinPath(joinPath(ORLO_TEST_DATA_DIR, "yaml"), name));
}

// The built-in defaults with the default server name, built here field by field so
// the document tests do not depend on the configuration loader.
AppConfig defaults() {
    AppConfig c;
    c.Mode = "rule";
    c.SNI = "www.microsoft.com";
    c.SpiderX = "/";
    return c;
}

// A node as a real configuration names it, on a host that is not the primary server.
AppConfig node() {
    AppConfig c = defaults();
    c.ServerIP = "203.0.113.10";
    c.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    c.PublicKey = "-NXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI_T4E7RoLJS0";  // base64url may start with "-"
    c.ShortID = "6ba85179e30d4fc2";
    c.SNI = "www.apple.com";
    // Fields that never reach the document.
    c.APIBaseURL = "http://127.0.0.1:38422";
    c.QuotaURL = "http://127.0.0.1:38422/api/quota";
    c.SpiderX = "/spider";
    return c;
}

AppConfig primaryNode(std::int64_t port) {
    AppConfig c = node();
    c.ServerIP = service::kPrimaryServerAddress;
    c.ServerPort = port;
    return c;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Items of the block list under the line "<key>:" indented by `keyIndent` spaces:
// the "- " lines one level deeper, in order (their own nested lines are skipped).
std::vector<std::string> listUnder(const std::string& doc, const std::string& key,
                                   std::size_t keyIndent = 0) {
    std::vector<std::string> items;
    const std::string header = std::string(keyIndent, ' ') + key + ":";
    bool inside = false;
    for (const std::string& line : splitLines(doc)) {
        if (!inside) {
            inside = line == header;
            continue;
        }
        const std::size_t lead = line.find_first_not_of(' ');
        if (lead == std::string::npos || lead <= keyIndent) break;
        if (lead == keyIndent + 2 && line.compare(lead, 2, "- ") == 0) items.push_back(line.substr(lead + 2));
    }
    return items;
}

struct GoldenCase {
    const char* file;
    AppConfig config;
    std::string secret;
    bool usesPrimaryAddress = false;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.file; }

class MihomoYamlGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MihomoYamlGolden, MatchesByteForByte) {
    const GoldenCase& c = GetParam();
    if (c.usesPrimaryAddress && service::kPrimaryServerAddress != kRepositoryPrimaryAddress) {
        GTEST_SKIP() << "built with another primary server address";
    }
    const std::string expected = golden(c.file);
    const std::string actual = BuildMihomoYAML(c.config, c.secret);
    EXPECT_EQ(actual, expected) << "regenerate nothing blindly: compare with " << c.file;
    ASSERT_FALSE(actual.empty());
    EXPECT_EQ(actual.back(), '\n');
    EXPECT_EQ(actual.find('\r'), std::string::npos);
    EXPECT_EQ(actual.find("\n\n\n"), std::string::npos);
}

AppConfig tunOn() {
    AppConfig c = node();
    c.TunEnabled = true;
    return c;
}

AppConfig lanOn() {
    AppConfig c = node();
    c.AllowLan = true;
    c.Mode = "global";
    return c;
}

AppConfig switchesOffHostName() {
    AppConfig c = node();
    c.ServerIP = "node.example.net";
    c.BlockQuic = false;
    c.BypassAppleCN = false;
    return c;
}

// Rules of every kind, in an order the document must keep.
AppConfig everyKindOfRule() {
    AppConfig c = node();
    c.CustomRules = {
        {"  Example.COM  ", "proxy"},                      // domain, proxy: no filter entry
        {"https://mail.example.com/path?q=1", "direct"},   // domain, direct
        {"KW: Google", "DIRECT"},                          // keyword, direct
        {"kw:video", "PROXY"},                             // keyword, proxy
        {"kw:", "PROXY"},                                  // renders nothing
        {"1.2.3.4", "PROXY"},                              // address
        {"1.2.3.4/32", "DIRECT"},                          // same line shape as the one above
        {"10.0.0.0/8", "DIRECT"},                          // repeats a fixed line
        {"lan", "DIRECT"},                                 // repeats a fixed filter entry
        {"a\"b.com", "direct"},                            // a double quote
        {"", "DIRECT"},                                    // renders nothing
        {"192.168.0.0/16", "PROXY"},                       // overrides a fixed line
        {"1.2.3.4/33", "DIRECT"},                          // not a network: a domain
    };
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, MihomoYamlGolden,
    ::testing::Values(GoldenCase{"defaults_empty_server.yaml", defaults(), ""},
                      GoldenCase{"extras_primary_443.yaml", primaryNode(443), "", true},
                      GoldenCase{"primary_8443.yaml", primaryNode(8443), "", true},
                      GoldenCase{"tun_on.yaml", tunOn(), ""},
                      GoldenCase{"lan_on.yaml", lanOn(), ""},
                      GoldenCase{"switches_off_hostname.yaml", switchesOffHostName(), ""},
                      GoldenCase{"rules_every_kind.yaml", everyKindOfRule(), ""},
                      GoldenCase{"secret.yaml", node(), "3f9a1c0d5e7b2468ace013579bdf8642"}));

// The documented shapes, checked on the lists rather than on whole documents.

TEST(MihomoYaml, DefaultsHaveSeventeenFilterEntriesAndThirteenRules) {
    const std::string doc = BuildMihomoYAML(defaults());
    const auto filter = listUnder(doc, "fake-ip-filter", 2);
    const auto rules = listUnder(doc, "rules");
    ASSERT_EQ(filter.size(), 17u);
    EXPECT_EQ(filter.back(), "\"geosite:apple-cn\"");
    ASSERT_EQ(rules.size(), 13u);
    EXPECT_EQ(rules.front(), "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT");
    EXPECT_EQ(rules[9], "GEOSITE,apple-cn,DIRECT");
    EXPECT_EQ(rules.back(), "MATCH,PROXY");
}

TEST(MihomoYaml, SwitchesOffLeaveOnlyFixedLists) {
    const std::string doc = BuildMihomoYAML(switchesOffHostName());
    EXPECT_EQ(listUnder(doc, "fake-ip-filter", 2).size(), 16u);
    const auto rules = listUnder(doc, "rules");
    ASSERT_EQ(rules.size(), 11u);
    EXPECT_EQ(rules.front(), "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve");
}

TEST(MihomoYaml, ServerLineOnlyForAnExactIPv4Address) {
    struct Case {
        std::string serverIP;
        std::int64_t port;
        std::size_t proxies;
        bool serverLine;
    };
    const std::string primary = service::kPrimaryServerAddress;
    for (const Case& c : std::vector<Case>{{primary, 443, 3, true},
                                           {primary, 8443, 1, true},
                                           {primary + " ", 443, 1, false},
                                           {" " + primary, 443, 1, false},
                                           {"198.51.100.7", 443, 1, true},
                                           {"node.example.net", 443, 1, false},
                                           {"", 443, 1, false}}) {
        AppConfig config = node();
        config.ServerIP = c.serverIP;
        config.ServerPort = c.port;
        const std::string doc = BuildMihomoYAML(config);
        EXPECT_EQ(listUnder(doc, "proxies").size(), c.proxies) << "[" << c.serverIP << "]";
        EXPECT_EQ(listUnder(doc, "proxies", 4).size(), c.proxies) << "group members";
        const auto rules = listUnder(doc, "rules");
        const std::string line = "IP-CIDR," + c.serverIP + "/32,DIRECT,no-resolve";
        ASSERT_GE(rules.size(), 4u);
        EXPECT_EQ(rules[rules.size() - 4] == line, c.serverLine) << "[" << c.serverIP << "]";
    }
}

TEST(MihomoYaml, RuleWithoutOutputLeavesNoTrace) {
    AppConfig withNothing = node();
    withNothing.CustomRules = {{"kw:", "DIRECT"}, {"", "PROXY"}, {"https://", "DIRECT"},
                               {"a\nb.com", "DIRECT"}};
    EXPECT_EQ(BuildMihomoYAML(withNothing), BuildMihomoYAML(node()));
}

TEST(MihomoYaml, SecretFollowsTheControllerLine) {
    const std::string doc = BuildMihomoYAML(node(), "abc123");
    EXPECT_NE(doc.find("external-controller: 127.0.0.1:19090\nsecret: abc123\ngeodata-mode: false\n"),
              std::string::npos);
    EXPECT_EQ(BuildMihomoYAML(node(), ""), BuildMihomoYAML(node()));
}

// ---------------------------------------------------------------------------
// Quoting of fake-IP filter entries.

struct QuoteCase {
    std::string text;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.quoted; }

class FilterEntryQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(FilterEntryQuoting, Quotes) { EXPECT_EQ(quoteDoubleQuoted(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Table, FilterEntryQuoting,
    ::testing::Values(
        QuoteCase{"*.lan", R"("*.lan")"}, QuoteCase{"", R"("")"},
        QuoteCase{"a b", R"("a b")"},
        QuoteCase{"a\"b\\c", R"("a\"b\\c")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
        // Bytes that are not valid UTF-8: stray, overlong, surrogate, truncated.
        QuoteCase{"\xff\x80", R"("\xff\x80")"}, QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"}, QuoteCase{"a\xe4\xb8", R"("a\xe4\xb8")"},
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        // Characters that are not printable: separators, format, unassigned, private use.
        QuoteCase{"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
        QuoteCase{"\u2028\u2029\u3000\ufeff", R"("\u2028\u2029\u3000\ufeff")"},
        QuoteCase{"\u0378\ue000", R"("\u0378\ue000")"},
        QuoteCase{"\U000E0001\U000F0000\U0010FFFF", R"("\U000e0001\U000f0000\U0010ffff")"},
        // Printable non-ASCII stays as it is: letters, marks, numbers, symbols.
        QuoteCase{"*.例子.中国", "\"*.例子.中国\""}, QuoteCase{"e\u0301\u0663", "\"e\u0301\u0663\""},
        QuoteCase{"\U0001F600\u20ac", "\"\U0001F600\u20ac\""}));

// ---------------------------------------------------------------------------
// Node values: plain when they read back as themselves, quoted otherwise.

class NodeValueForm : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(NodeValueForm, PlainOrQuoted) { EXPECT_EQ(yamlValue(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Table, NodeValueForm,
    ::testing::Values(
        // Ordinary values stay as they are.
        QuoteCase{"", ""}, QuoteCase{"203.0.113.10", "203.0.113.10"},
        QuoteCase{"node.example.net", "node.example.net"},
        QuoteCase{"-NXHt1yRo0vDuchQ", "-NXHt1yRo0vDuchQ"}, QuoteCase{"a#b", "a#b"},
        QuoteCase{"a:b", "a:b"}, QuoteCase{"a\"b'c", "a\"b'c"}, QuoteCase{"a,b[c]{d}", "a,b[c]{d}"},
        QuoteCase{"узел.рф", "узел.рф"},
        // Anything that would change the document is quoted.
        QuoteCase{"a\nb", R"("a\nb")"}, QuoteCase{"a\tb", R"("a\tb")"},
        QuoteCase{"- x", R"("- x")"}, QuoteCase{"-", R"("-")"}, QuoteCase{"#x", R"("#x")"},
        QuoteCase{"a #x", R"("a #x")"}, QuoteCase{"a: b", R"("a: b")"}, QuoteCase{"a:", R"("a:")"},
        QuoteCase{"{a: 1}", R"("{a: 1}")"}, QuoteCase{"[a]", R"("[a]")"},
        QuoteCase{"\"a\"", R"("\"a\"")"}, QuoteCase{"'a'", R"("'a'")"}, QuoteCase{"*a", R"("*a")"},
        QuoteCase{"&a", R"("&a")"}, QuoteCase{"!a", R"("!a")"}, QuoteCase{"|", R"("|")"},
        QuoteCase{">a", R"(">a")"}, QuoteCase{"%a", R"("%a")"}, QuoteCase{"@a", R"("@a")"},
        QuoteCase{"`a", R"("`a")"}, QuoteCase{"?a", R"("?a")"}, QuoteCase{",a", R"(",a")"},
        QuoteCase{" a", R"(" a")"}, QuoteCase{"a ", R"("a ")"},
        QuoteCase{"a\u2028b", R"("a\u2028b")"}, QuoteCase{"a\u00a0b", R"("a\u00a0b")"},
        QuoteCase{"a\\b\rc", R"("a\\b\rc")"},
        // No raw byte can be carried: an invalid byte becomes U+FFFD.
        QuoteCase{"a\xff", "\"a\ufffd\""},
        // A plain value that a YAML reader takes as null, a boolean, a number or a date
        // would reach the core as that: a short id of digits only, say, as a number
        // (with a leading zero even as an octal one).
        QuoteCase{"null", R"("null")"}, QuoteCase{"~", R"("~")"}, QuoteCase{"NULL", R"("NULL")"},
        QuoteCase{"true", R"("true")"}, QuoteCase{"False", R"("False")"}, QuoteCase{"yes", R"("yes")"},
        QuoteCase{"OFF", R"("OFF")"}, QuoteCase{"y", R"("y")"}, QuoteCase{"<<", R"("<<")"},
        QuoteCase{"12345678", R"("12345678")"}, QuoteCase{"0123", R"("0123")"}, QuoteCase{"+12", R"("+12")"},
        QuoteCase{"-5", R"("-5")"}, QuoteCase{"0x1F", R"("0x1F")"}, QuoteCase{"0o17", R"("0o17")"},
        QuoteCase{"0b101", R"("0b101")"}, QuoteCase{"1_000", R"("1_000")"}, QuoteCase{"190:20:30", R"("190:20:30")"},
        QuoteCase{"12e4", R"("12e4")"}, QuoteCase{"1.5", R"("1.5")"}, QuoteCase{".5", R"(".5")"},
        QuoteCase{"-.inf", R"("-.inf")"}, QuoteCase{".NaN", R"(".NaN")"}, QuoteCase{"2001-12-14", R"("2001-12-14")"},
        QuoteCase{"2001-12-14t21:59:43.10-05:00", R"("2001-12-14t21:59:43.10-05:00")"},
        // ... while text that only starts like one stays plain.
        QuoteCase{"6ba85179e30d4fc2", "6ba85179e30d4fc2"}, QuoteCase{"1.2.3", "1.2.3"},
        QuoteCase{"e5", "e5"}, QuoteCase{"0xZZ", "0xZZ"}, QuoteCase{"nullx", "nullx"},
        QuoteCase{"yess", "yess"}, QuoteCase{"2001-12", "2001-12"}, QuoteCase{"1-2", "1-2"}));

TEST(MihomoYaml, NodeValuesUseTheSafeForm) {
    AppConfig config = primaryNode(443);
    config.UUID = "id\n  - name: injected";
    config.SNI = "sni #comment";
    const std::string doc = BuildMihomoYAML(config);
    EXPECT_NE(doc.find("    uuid: \"id\\n  - name: injected\"\n"), std::string::npos);
    EXPECT_NE(doc.find("    password: \"id\\n  - name: injected\"\n"), std::string::npos);
    EXPECT_NE(doc.find("    servername: \"sni #comment\"\n"), std::string::npos);
    EXPECT_EQ(doc.find("\n  - name: injected"), std::string::npos);
}

}  // namespace
}  // namespace orlo
