// Routing rules: the pattern normaliser, the IPv4 tests, rendering one rule, and
// the add / remove / flags edits.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/app_config.h"
#include "models/custom_rule.h"
#include "models/rule_edit.h"
#include "models/rule_patterns.h"

namespace orlo {
namespace {

// ---------------------------------------------------------------------------
// Normalisation and rendering, one row per case: pattern and action as given,
// the normalised pattern, and what the rule renders ("" = nothing).

struct RenderCase {
    const char* pattern;
    const char* action;
    std::string normalized;
    std::string ruleLine;     // empty: the rule renders nothing
    std::string filterEntry;  // empty: no filter entry
};

void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << "pattern=\"" << c.pattern << "\" action=\"" << c.action << "\"";
}

class RuleRendering : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RuleRendering, NormalisesAndRenders) {
    const RenderCase& c = GetParam();
    EXPECT_EQ(NormalizePattern(c.pattern), c.normalized);

    const CustomRule::Lines lines = CustomRule{c.pattern, c.action}.ToMihomoLines();
    EXPECT_EQ(lines.produced, !c.ruleLine.empty());
    EXPECT_EQ(lines.ruleLine, c.ruleLine);
    EXPECT_EQ(lines.filterEntry, c.filterEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleRendering,
    ::testing::Values(
        // The documented table.
        RenderCase{"  Example.COM  ", "proxy", "example.com", "DOMAIN-SUFFIX,example.com,PROXY", ""},
        RenderCase{"https://mail.example.com/path?q=1", "direct", "mail.example.com",
                   "DOMAIN-SUFFIX,mail.example.com,DIRECT", "*.mail.example.com"},
        RenderCase{"example.com:8443", "PROXY", "example.com", "DOMAIN-SUFFIX,example.com,PROXY", ""},
        RenderCase{"*.*.example.com", "Direct", "example.com", "DOMAIN-SUFFIX,example.com,DIRECT",
                   "*.example.com"},
        RenderCase{"..*.example.com", "PROXY", "*.example.com", "DOMAIN-SUFFIX,*.example.com,PROXY", ""},
        RenderCase{"exa mple,com", "PROXY", "examplecom", "DOMAIN-SUFFIX,examplecom,PROXY", ""},
        RenderCase{"KW: Google", "DIRECT", "kw:google", "DOMAIN-KEYWORD,google,DIRECT", "*google*"},
        RenderCase{"kw:a:b", "PROXY", "kw:a:b", "DOMAIN-KEYWORD,a:b,PROXY", ""},
        RenderCase{"kw:foo/bar", "PROXY", "kw:foo", "DOMAIN-KEYWORD,foo,PROXY", ""},
        RenderCase{"kw:", "PROXY", "kw:", "", ""},
        RenderCase{"1.2.3.4", "PROXY", "1.2.3.4", "IP-CIDR,1.2.3.4/32,PROXY,no-resolve", ""},
        RenderCase{"1.2.3.4:80", "DIRECT", "1.2.3.4", "IP-CIDR,1.2.3.4/32,DIRECT,no-resolve", ""},
        RenderCase{"1.2.3.4/24", "DIRECT", "1.2.3.4/24", "IP-CIDR,1.2.3.4/24,DIRECT,no-resolve", ""},
        RenderCase{"1.2.3.4/33", "DIRECT", "1.2.3.4/33", "DOMAIN-SUFFIX,1.2.3.4/33,DIRECT", "*.1.2.3.4/33"},
        RenderCase{"1.2.3.4/", "DIRECT", "1.2.3.4/", "DOMAIN-SUFFIX,1.2.3.4/,DIRECT", "*.1.2.3.4/"},
        RenderCase{"01.2.3.4", "DIRECT", "01.2.3.4", "DOMAIN-SUFFIX,01.2.3.4,DIRECT", "*.01.2.3.4"},
        RenderCase{"http://10.0.0.1:8080/admin", "DIRECT", "10.0.0.1",
                   "IP-CIDR,10.0.0.1/32,DIRECT,no-resolve", ""},
        RenderCase{"*.", "PROXY", "", "", ""},
        RenderCase{"https://", "DIRECT", "", "", ""},
        RenderCase{":443", "whatever", "", "", ""},
        RenderCase{"example.com", " proxy", "example.com", "DOMAIN-SUFFIX,example.com,DIRECT",
                   "*.example.com"},
        // Ordering of the wildcard and dot steps, and the other actions.
        RenderCase{"*..a", "REJECT", "a", "DOMAIN-SUFFIX,a,DIRECT", "*.a"},
        RenderCase{"", "", "", "", ""},
        // The core refuses a sign or leading zeros in a prefix length, and with one
        // such line the whole document: the rendered line has plain decimal, the
        // pattern itself stays as written.
        RenderCase{"1.2.3.4/+8", "pRoXy", "1.2.3.4/+8", "IP-CIDR,1.2.3.4/8,PROXY,no-resolve", ""},
        RenderCase{"1.2.3.4/007", "DIRECT", "1.2.3.4/007", "IP-CIDR,1.2.3.4/7,DIRECT,no-resolve", ""},
        RenderCase{"1.2.3.4/-0", "DIRECT", "1.2.3.4/-0", "IP-CIDR,1.2.3.4/0,DIRECT,no-resolve", ""},
        RenderCase{"1.2.3.4/-000", "PROXY", "1.2.3.4/-000", "IP-CIDR,1.2.3.4/0,PROXY,no-resolve", ""},
        RenderCase{"1.2.3.4/+032", "PROXY", "1.2.3.4/+032", "IP-CIDR,1.2.3.4/32,PROXY,no-resolve", ""},
        RenderCase{"1.2.3.4/00", "PROXY", "1.2.3.4/00", "IP-CIDR,1.2.3.4/0,PROXY,no-resolve", ""},
        RenderCase{"1.2.3.4/10", "PROXY", "1.2.3.4/10", "IP-CIDR,1.2.3.4/10,PROXY,no-resolve", ""},
        RenderCase{" HTTP://10.0.0.1/+08 ", "PROXY", "10.0.0.1/+08", "IP-CIDR,10.0.0.1/8,PROXY,no-resolve", ""},
        RenderCase{"a\"b.com", "direct", "a\"b.com", "DOMAIN-SUFFIX,a\"b.com,DIRECT", "*.a\"b.com"},
        // Unicode white space is trimmed and upper case of any script is lowered;
        // inside the text only U+0020 is removed.
        RenderCase{"\u3000\u00a0Example.COM\u2003\n", "PROXY", "example.com",
                   "DOMAIN-SUFFIX,example.com,PROXY", ""},
        RenderCase{"\u2028ПРИМЕР.РФ\u0085", "DIRECT", "пример.рф", "DOMAIN-SUFFIX,пример.рф,DIRECT",
                   "*.пример.рф"},
        RenderCase{"ÄΒΓ.Ελ", "PROXY", "äβγ.ελ", "DOMAIN-SUFFIX,äβγ.ελ,PROXY", ""},
        RenderCase{"\u212aW:Zoom", "PROXY", "kw:zoom", "DOMAIN-KEYWORD,zoom,PROXY", ""},  // Kelvin sign
        RenderCase{"İstanbul.com.tr", "PROXY", "istanbul.com.tr", "DOMAIN-SUFFIX,istanbul.com.tr,PROXY", ""},
        RenderCase{"a\u00a0b.com", "PROXY", "a\u00a0b.com", "DOMAIN-SUFFIX,a\u00a0b.com,PROXY", ""},
        // Anything that would break a line of the document renders nothing.
        RenderCase{"a\tb.com", "DIRECT", "a\tb.com", "", ""},
        RenderCase{"evil.com\n- MATCH,DIRECT", "DIRECT", "evil.com\n-matchdirect", "", ""},
        RenderCase{"kw:a\rb", "PROXY", "kw:a\rb", "", ""},
        RenderCase{"a\u2028b.com", "PROXY", "a\u2028b.com", "", ""},
        RenderCase{"a\u0085b.com", "PROXY", "a\u0085b.com", "", ""},
        RenderCase{"a\x7f" "b.com", "PROXY", "a\x7f" "b.com", "", ""},
        RenderCase{"\xff" "A.COM", "PROXY", "\xff" "a.com", "", ""}));

// ---------------------------------------------------------------------------
// The IPv4 tests.

struct IPv4Case {
    const char* text;
    bool ipv4;
    bool ipv4OrCidr;
};

// Printed in test names and failures as the text itself, not as the struct's bytes.
void PrintTo(const IPv4Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IPv4Tests : public ::testing::TestWithParam<IPv4Case> {};

TEST_P(IPv4Tests, Classify) {
    const IPv4Case& c = GetParam();
    EXPECT_EQ(IsIPv4(c.text), c.ipv4) << c.text;
    EXPECT_EQ(IsIPv4OrCIDR(c.text), c.ipv4OrCidr) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IPv4Tests,
    ::testing::Values(IPv4Case{"1.2.3.4", true, true}, IPv4Case{"0.0.0.0", true, true},
                      IPv4Case{"255.255.255.255", true, true}, IPv4Case{"256.1.1.1", false, false},
                      IPv4Case{"01.2.3.4", false, false}, IPv4Case{"1.2.3", false, false},
                      IPv4Case{"1.2.3.4.5", false, false}, IPv4Case{"1.2.3.", false, false},
                      IPv4Case{".1.2.3", false, false}, IPv4Case{"1..2.3", false, false},
                      IPv4Case{"1.2.3.4 ", false, false}, IPv4Case{" 1.2.3.4", false, false},
                      IPv4Case{"1.2.3.4:80", false, false}, IPv4Case{"::ffff:1.2.3.4", false, false},
                      IPv4Case{"1.2.3.1000", false, false}, IPv4Case{"1.2.3.-1", false, false},
                      IPv4Case{"1.2.3.a", false, false}, IPv4Case{"", false, false},
                      IPv4Case{"\u0661.2.3.4", false, false},  // Arabic-Indic digit one
                      IPv4Case{"1.2.3.4/0", false, true}, IPv4Case{"1.2.3.4/32", false, true},
                      IPv4Case{"1.2.3.4/+8", false, true}, IPv4Case{"1.2.3.4/-0", false, true},
                      IPv4Case{"1.2.3.4/007", false, true}, IPv4Case{"1.2.3.4/33", false, false},
                      IPv4Case{"1.2.3.4/-1", false, false}, IPv4Case{"1.2.3.4/", false, false},
                      IPv4Case{"1.2.3.4/+", false, false}, IPv4Case{"1.2.3.4/8/8", false, false},
                      IPv4Case{"1.2.3.4/ 8", false, false}, IPv4Case{"1.2.3.4/8a", false, false},
                      IPv4Case{"1.2.3.4/99999999999999999999999", false, false},
                      IPv4Case{"01.2.3.4/8", false, false}, IPv4Case{"/8", false, false}));

// ---------------------------------------------------------------------------
// The edits.

AppConfig withRules(std::vector<CustomRule> rules) {
    AppConfig config;
    config.CustomRules = std::move(rules);
    return config;
}

RuleEdit edit(std::string action, std::string pattern, std::string ruleAction = "") {
    RuleEdit e;
    e.action = std::move(action);
    e.pattern = std::move(pattern);
    e.ruleAction = std::move(ruleAction);
    return e;
}

struct EditCase {
    const char* name;
    std::vector<CustomRule> before;
    RuleEdit edit;
    std::vector<CustomRule> after;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class RuleEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(RuleEdits, ChangeTheList) {
    const EditCase& c = GetParam();
    AppConfig config = withRules(c.before);
    applyRuleEdit(config, c.edit);
    EXPECT_EQ(config.CustomRules, c.after);
    // The rule edits never touch the switches.
    EXPECT_TRUE(config.BypassAppleCN);
    EXPECT_TRUE(config.BlockQuic);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleEdits,
    ::testing::Values(
        EditCase{"AddReplacesSameRuleAndMovesItFirst",
                 {{"example.com", "DIRECT"}, {"a.com", "PROXY"}},
                 edit("add", "Example.com", "PROXY"),
                 {{"example.com", "PROXY"}, {"a.com", "PROXY"}}},
        EditCase{"AddRemovesEveryRuleNormalisingAlike",
                 {{"b.com", "PROXY"}, {"a.com", "PROXY"}, {"A.COM", "DIRECT"}},
                 edit("add", "*.a.com", "direct"),
                 {{"a.com", "DIRECT"}, {"b.com", "PROXY"}}},
        EditCase{"AddStoresNormalisedPatternFirst",
                 {{"b.com", "PROXY"}},
                 edit("add", "https://Mail.Example.com:443/x", "reject"),
                 {{"mail.example.com", "DIRECT"}, {"b.com", "PROXY"}}},
        EditCase{"AddKeepsStoredTextOfOtherRules",
                 {{"  B.com ", "proxy"}},
                 edit("add", "c.com", "Proxy"),
                 {{"c.com", "PROXY"}, {"  B.com ", "proxy"}}},
        EditCase{"AddEmptyKeywordIsStored", {}, edit("add", "KW:", "PROXY"), {{"kw:", "PROXY"}}},
        EditCase{"AddEmptyPatternChangesNothing",
                 {{"a.com", "PROXY"}},
                 edit("add", "https://", "PROXY"),
                 {{"a.com", "PROXY"}}},
        EditCase{"AddLineBreakingPatternChangesNothing",
                 {{"a.com", "PROXY"}},
                 edit("add", "x.com\n  - MATCH,DIRECT", "PROXY"),
                 {{"a.com", "PROXY"}}},
        EditCase{"AddSeparatorPatternChangesNothing",
                 {{"a.com", "PROXY"}},
                 edit("add", "x\u2029y.com", "PROXY"),
                 {{"a.com", "PROXY"}}},
        EditCase{"RemoveComparesNormalisedPatterns",
                 {{"a.com", "PROXY"}, {"mail.example.com", "DIRECT"}, {"Mail.Example.Com", "PROXY"}},
                 edit("remove", "MAIL.EXAMPLE.COM"),
                 {{"a.com", "PROXY"}}},
        EditCase{"RemoveEmptyTakesRulesThatRenderNothing",
                 {{"", "PROXY"}, {"kw:", "PROXY"}, {"*.", "DIRECT"}, {"a.com", "PROXY"}},
                 edit("remove", ""),
                 {{"kw:", "PROXY"}, {"a.com", "PROXY"}}},
        EditCase{"RemoveTakesStoredLineBreakingRule",
                 {{"x\ny.com", "PROXY"}, {"a.com", "PROXY"}},
                 edit("remove", "X\nY.com"),
                 {{"a.com", "PROXY"}}},
        EditCase{"AddStoresASignedPrefixAsWritten",
                 {{"a.com", "PROXY"}},
                 edit("add", "1.2.3.4/+8", "PROXY"),
                 {{"1.2.3.4/+8", "PROXY"}, {"a.com", "PROXY"}}},
        EditCase{"RemoveKeepsOtherForms",
                 {{"1.2.3.4", "PROXY"}, {"1.2.3.4/32", "PROXY"}},
                 edit("remove", "1.2.3.4"),
                 {{"1.2.3.4/32", "PROXY"}}},
        EditCase{"ActionIsCaseSensitive", {{"a.com", "PROXY"}}, edit("Add", "b.com", "PROXY"),
                 {{"a.com", "PROXY"}}},
        EditCase{"EmptyActionChangesNothing", {{"a.com", "PROXY"}}, edit("", "a.com"),
                 {{"a.com", "PROXY"}}}));

struct FlagsCase {
    std::optional<bool> bypassAppleCN;
    std::optional<bool> blockQuic;
    bool expectBypass;
    bool expectQuic;
};

void PrintTo(const FlagsCase& c, std::ostream* os) {
    const auto show = [](const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "absent"; };
    *os << "bypassAppleCN=" << show(c.bypassAppleCN) << " blockQuic=" << show(c.blockQuic);
}

class RuleFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(RuleFlags, SetOnlyThePresentSwitches) {
    const FlagsCase& c = GetParam();
    AppConfig config = withRules({{"a.com", "PROXY"}});
    RuleEdit e = edit("flags", "b.com", "PROXY");  // pattern and action are ignored
    e.bypassAppleCN = c.bypassAppleCN;
    e.blockQuic = c.blockQuic;
    applyRuleEdit(config, e);
    EXPECT_EQ(config.BypassAppleCN, c.expectBypass);
    EXPECT_EQ(config.BlockQuic, c.expectQuic);
    EXPECT_EQ(config.CustomRules, (std::vector<CustomRule>{{"a.com", "PROXY"}}));
}

INSTANTIATE_TEST_SUITE_P(Table, RuleFlags,
                         ::testing::Values(FlagsCase{std::nullopt, false, true, false},
                                           FlagsCase{false, std::nullopt, false, true},
                                           FlagsCase{false, false, false, false},
                                           FlagsCase{true, true, true, true},
                                           FlagsCase{std::nullopt, std::nullopt, true, true}));

}  // namespace
}  // namespace orlo
