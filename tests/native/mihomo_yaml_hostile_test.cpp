// Outside text written into the core's document must not change its structure.
// Node values come from the configuration file and rule patterns from the control
// page; both are rendered here with hostile content and the document is parsed
// back with a real YAML parser (yaml-cpp): the same top-level keys, the same number
// of proxies, group members, filter entries and rules, and every value read back as
// it was given.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <vector>

#include "models/app_config.h"
#include "models/custom_rule.h"
#include "models/mihomo_yaml.h"
#include "models/rule_patterns.h"
#include "service_values.h"

namespace orlo {
namespace {

// Texts that would each break an unquoted "key: value" line or a rule line in
// some way, plus a few ordinary ones that must survive untouched.
const std::vector<std::string>& hostileTexts() {
    static const std::vector<std::string> texts = {
        "a\nb",
        "x\n  - name: \"CloudCone-LA\"",
        "x\nrules:\n  - MATCH,DIRECT",
        "a\r\nb",
        "a\rb",
        "#comment",
        "a #comment",
        "a: b",
        "a:",
        "- x",
        "-",
        "-abc",
        "{a: 1}",
        "[1, 2]",
        "\"quoted",
        "'single",
        "a\"b'c",
        "\ttab",
        "a\tb",
        "a\\b",
        "*alias",
        "&anchor",
        "!tag",
        "|",
        ">",
        "%x",
        "@x",
        "`x",
        "? x",
        ", x",
        " leading",
        "trailing ",
        "a\u2028b",
        "a\u2029b",
        "a\u0085b",
        std::string("a\0b", 3),
        "\x01\x1b\x7f",
        "\xff\xfe",
        "a\xc3",
        "caf\xc3\xa9",
        "a\u00a0b",
        "a\ufeffb",
        "plain-value_1.2",
    };
    return texts;
}

// How a value reads back: YAML cannot carry a byte that is not UTF-8 (and the
// core's reader refuses the whole document for one), so the document writes
// U+FFFD for each such byte, as the configuration loader does.
std::string asReadBack(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        const unsigned char b = static_cast<unsigned char>(value[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= value.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
        if (ok && len == 2) ok = b >= 0xC2;
        if (ok) {
            out.append(value, i, len);
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// Control characters, the Unicode line and paragraph separators, and bytes that
// are not UTF-8: what a YAML reader takes as a line break or refuses.
bool breaksLines(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    for (const char* s : {"\u0085", "\u2028", "\u2029"}) {
        if (text.find(s) != std::string::npos) return true;
    }
    return asReadBack(text) != text;
}

struct Shape {
    std::vector<std::string> topKeys;
    std::size_t proxies = 0;
    std::size_t groupMembers = 0;
    std::size_t filterEntries = 0;
    std::size_t rules = 0;

    bool operator==(const Shape&) const = default;
};

void PrintTo(const Shape& s, std::ostream* os) {
    *os << "keys:";
    for (const auto& k : s.topKeys) *os << " " << k;
    *os << " proxies=" << s.proxies << " members=" << s.groupMembers << " filter=" << s.filterEntries
        << " rules=" << s.rules;
}

Shape shapeOf(const YAML::Node& doc) {
    Shape s;
    for (const auto& entry : doc) s.topKeys.push_back(entry.first.as<std::string>());
    s.proxies = doc["proxies"].size();
    s.groupMembers = doc["proxy-groups"][0]["proxies"].size();
    s.filterEntries = doc["dns"]["fake-ip-filter"].size();
    s.rules = doc["rules"].size();
    return s;
}

// Parses the document; a parse failure fails the test with the document shown.
YAML::Node parse(const std::string& text) {
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception& e) {
        ADD_FAILURE() << "document does not parse: " << e.what() << "\n" << text;
        return YAML::Node();
    }
}

AppConfig node() {
    AppConfig c;
    c.Mode = "rule";
    c.ServerIP = service::kPrimaryServerAddress;  // all three proxies are written
    c.ServerPort = 443;
    c.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    c.PublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
    c.ShortID = "6ba85179e30d4fc2";
    c.SNI = "www.apple.com";
    c.CustomRules = {{"example.com", "DIRECT"}, {"kw:video", "PROXY"}};
    return c;
}

// Where each node value must read back, located in a parsed document.
struct Field {
    const char* name;
    std::function<void(AppConfig&, std::string&, const std::string&)> set;  // config, secret, value
    std::function<std::vector<YAML::Node>(const YAML::Node&)> locate;
};

YAML::Node reality(const YAML::Node& doc) { return doc["proxies"][doc["proxies"].size() - 1]; }

const std::vector<Field>& fields() {
    static const std::vector<Field> list = {
        {"ServerIP", [](AppConfig& c, std::string&, const std::string& v) { c.ServerIP = v; },
         [](const YAML::Node& d) { return std::vector<YAML::Node>{reality(d)["server"]}; }},
        {"UUID", [](AppConfig& c, std::string&, const std::string& v) { c.UUID = v; },
         [](const YAML::Node& d) {
             return std::vector<YAML::Node>{d["proxies"][0]["uuid"], d["proxies"][1]["password"],
                                            reality(d)["uuid"]};
         }},
        {"PublicKey", [](AppConfig& c, std::string&, const std::string& v) { c.PublicKey = v; },
         [](const YAML::Node& d) { return std::vector<YAML::Node>{reality(d)["reality-opts"]["public-key"]}; }},
        {"ShortID", [](AppConfig& c, std::string&, const std::string& v) { c.ShortID = v; },
         [](const YAML::Node& d) { return std::vector<YAML::Node>{reality(d)["reality-opts"]["short-id"]}; }},
        {"SNI", [](AppConfig& c, std::string&, const std::string& v) { c.SNI = v; },
         [](const YAML::Node& d) { return std::vector<YAML::Node>{reality(d)["servername"]}; }},
        {"secret", [](AppConfig&, std::string& s, const std::string& v) { s = v; },
         [](const YAML::Node& d) { return std::vector<YAML::Node>{d["secret"]}; }},
    };
    return list;
}

TEST(MihomoYamlHostile, NodeValuesKeepTheDocumentsShape) {
    for (const Field& field : fields()) {
        // The shape to keep: the same field holding an ordinary value. (A hostile
        // server address is never the primary one, so that baseline has one proxy.)
        AppConfig plainConfig = node();
        std::string plainSecret = "0123abcd";
        field.set(plainConfig, plainSecret, "ordinary-value");
        const Shape expected = shapeOf(parse(BuildMihomoYAML(plainConfig, plainSecret)));

        for (const std::string& value : hostileTexts()) {
            SCOPED_TRACE(std::string(field.name) + " = [" + value + "]");
            AppConfig config = node();
            std::string secret = "0123abcd";
            field.set(config, secret, value);
            const YAML::Node doc = parse(BuildMihomoYAML(config, secret));
            if (!doc) continue;
            EXPECT_EQ(shapeOf(doc), expected);
            for (const YAML::Node& read : field.locate(doc)) {
                ASSERT_TRUE(read.IsScalar());
                EXPECT_EQ(read.as<std::string>(), asReadBack(value));
            }
        }
    }
}

TEST(MihomoYamlHostile, EmptyNodeValuesStayEmpty) {
    AppConfig config = node();
    config.ServerIP = config.UUID = config.PublicKey = config.ShortID = config.SNI = "";
    const YAML::Node doc = parse(BuildMihomoYAML(config));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc["proxies"].size(), 1u);
    EXPECT_TRUE(reality(doc)["server"].IsNull());
    EXPECT_TRUE(reality(doc)["uuid"].IsNull());
    EXPECT_TRUE(reality(doc)["reality-opts"]["public-key"].IsNull());
}

// Each hostile text as a domain, as a keyword, and with a scheme and port around
// it, in both actions: the rule list read back is exactly the rendered rule lines
// in order, the filter list exactly the rendered entries, and nothing else moves.
TEST(MihomoYamlHostile, RulePatternsKeepTheDocumentsShape) {
    const AppConfig base = node();
    const YAML::Node baseDoc = parse(BuildMihomoYAML(base));
    ASSERT_TRUE(baseDoc);
    const Shape baseShape = shapeOf(baseDoc);

    for (const std::string& text : hostileTexts()) {
        SCOPED_TRACE("pattern [" + text + "]");
        AppConfig config = base;
        std::vector<std::string> lines, entries;
        for (const std::string& pattern : {text, "kw:" + text, "https://" + text + ":443/p", "x" + text + "y"}) {
            for (const char* action : {"DIRECT", "PROXY"}) {
                CustomRule rule{pattern, action};
                const CustomRule::Lines out = rule.ToMihomoLines();
                if (out.produced) lines.push_back(out.ruleLine);
                if (out.produced && !out.filterEntry.empty()) entries.push_back(out.filterEntry);
                // A normalised pattern holding a line-breaking character renders nothing.
                if (breaksLines(NormalizePattern(pattern))) {
                    EXPECT_FALSE(out.produced) << out.ruleLine;
                }
                config.CustomRules.push_back(rule);
            }
        }
        const YAML::Node doc = parse(BuildMihomoYAML(config));
        if (!doc) continue;

        Shape expected = baseShape;
        expected.rules += lines.size();
        expected.filterEntries += entries.size();
        EXPECT_EQ(shapeOf(doc), expected);

        const YAML::Node rules = doc["rules"];
        const YAML::Node filter = doc["dns"]["fake-ip-filter"];
        // Custom lines come right after the QUIC block and the document's own two rules.
        const std::size_t firstCustom = 1 + base.CustomRules.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(rules[firstCustom + i].as<std::string>(), lines[i]);
        }
        const std::size_t firstEntry = baseShape.filterEntries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(filter[firstEntry + i].as<std::string>(), entries[i]);
        }
    }
}

// A long rule list parses with every rule and filter entry where it belongs.
TEST(MihomoYamlHostile, TenThousandRulesStayWellFormed) {
    AppConfig config = node();
    config.CustomRules.clear();
    constexpr int kRules = 10000;
    for (int i = 0; i < kRules; ++i) {
        switch (i % 4) {
            case 0: config.CustomRules.push_back({"site" + std::to_string(i) + ".example.com", "DIRECT"}); break;
            case 1: config.CustomRules.push_back({"kw:word" + std::to_string(i), "PROXY"}); break;
            case 2: config.CustomRules.push_back({"10." + std::to_string(i / 256 % 256) + "." +
                                                  std::to_string(i % 256) + ".0/24", "DIRECT"}); break;
            default: config.CustomRules.push_back({"https://Host" + std::to_string(i) + ".org:8443/x", "direct"});
        }
    }
    const YAML::Node doc = parse(BuildMihomoYAML(config));
    ASSERT_TRUE(doc);
    // QUIC block, the rules, eight fixed lines, apple-cn, the server, three closing lines.
    ASSERT_EQ(doc["rules"].size(), 1u + kRules + 8 + 1 + 1 + 3);
    // The fixed 16, apple-cn, and one entry per direct domain rule (half of them).
    ASSERT_EQ(doc["dns"]["fake-ip-filter"].size(), 17u + kRules / 2);
    EXPECT_EQ(doc["rules"][1].as<std::string>(), "DOMAIN-SUFFIX,site0.example.com,DIRECT");
    EXPECT_EQ(doc["rules"][kRules].as<std::string>(), "DOMAIN-SUFFIX,host9999.org,DIRECT");
    EXPECT_EQ(doc["dns"]["fake-ip-filter"][17 + kRules / 2 - 1].as<std::string>(), "*.host9999.org");
    EXPECT_EQ(doc["rules"][kRules + 13].as<std::string>(), "MATCH,PROXY");
}

}  // namespace
}  // namespace orlo
