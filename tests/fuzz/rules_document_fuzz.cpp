// The pattern normaliser and the core's document, with the rules and node values a
// hand-edited configuration file or the control page can bring. The document is
// parsed back with a real YAML parser (yaml-cpp) and must keep its shape:
//   - the same top-level keys, the same DNS keys, the same proxies with the same
//     keys, one group with its members;
//   - the rule list a list of strings: the QUIC block, then exactly one line for
//     each custom rule that renders (none for one that does not), in list order,
//     each read back as rendered, then the fixed lines;
//   - the fake-IP filter a list of strings, each custom entry read back as rendered;
//   - every node value read back as the text it was given (a byte that is not
//     UTF-8 as U+FFFD), and never as a null, boolean, number or date;
//   - adding a rule through the page's edit puts it first in normalised form and
//     leaves no other rule that normalises to the same pattern.
//
// Input: a few switches, five node values and then (pattern, action) pairs, cut by
// LLVM's FuzzedDataProvider (a string ends at a backslash followed by any other
// character; "\\" stands for one backslash).

#include <fuzzer/FuzzedDataProvider.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "models/app_config.h"
#include "models/custom_rule.h"
#include "models/mihomo_yaml.h"
#include "models/rule_edit.h"
#include "models/rule_patterns.h"
#include "service_values.h"

namespace orlo {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

std::string context;  // the document under test, for failure reports

#define DOC_CHECK(condition, what) FUZZ_CHECK(condition, std::string(what) + "\ndocument:\n" + context)

// The text a YAML reader gives back for `value`: each byte that is not part of valid
// UTF-8 becomes U+FFFD.
std::string asReadBack(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        const unsigned char b = static_cast<unsigned char>(value[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= value.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
        if (ok && len == 2) ok = b >= 0xC2;
        if (ok && len == 3) {
            const unsigned cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(value[i + 1]) & 0x3Fu) << 6);
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            const unsigned hi = ((b & 0x07u) << 2) | ((static_cast<unsigned char>(value[i + 1]) >> 4) & 0x3u);
            ok = hi >= 1 && hi <= 0x10;
        }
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

// True when a plain (unquoted) scalar with this text would reach the core as
// something other than that text: the null, boolean, number and date forms of the
// YAML readers a core may use (YAML 1.2's core schema, 1.1's wider booleans,
// underscores in numbers, C-style prefixes, old octals, and timestamps).
bool resolvesToNonString(const std::string& text) {
    static const std::regex kWords(
        "~|null|Null|NULL|true|True|TRUE|false|False|FALSE|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF|"
        "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|<<");
    static const std::regex kNumber(
        "[-+]?(0b_*[01][01_]*|0o_*[0-7][0-7_]*|0x_*[0-9a-fA-F][0-9a-fA-F_]*|[0-9][0-9_]*(:[0-5]?[0-9])*|"
        "(_*\\.[0-9_]*[0-9][0-9_]*|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
    static const std::regex kDate("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
    return std::regex_match(text, kWords) || std::regex_match(text, kNumber) || std::regex_match(text, kDate);
}

void checkKeys(const YAML::Node& map, const std::vector<std::string>& expected, const std::string& where) {
    DOC_CHECK(map.IsMap(), where + " is not a mapping");
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first.as<std::string>());
    std::string shown;
    for (const auto& k : keys) shown += " " + k;
    DOC_CHECK(keys == expected, where + " has the keys" + shown);
}

// A node value written by the document: empty text is an empty (null) value,
// anything else reads back as given.
void checkValue(const YAML::Node& node, const std::string& given, const std::string& where) {
    if (given.empty()) {
        DOC_CHECK(node.IsNull(), where + " is not empty");
        return;
    }
    DOC_CHECK(node.IsScalar(), where + " is not a scalar");
    const std::string read = node.Scalar();
    DOC_CHECK(read == asReadBack(given), where + " reads back as [" + fuzz::printable(read) + "]");
    DOC_CHECK(node.Tag() != "?" || !resolvesToNonString(read),
              where + " is a plain scalar of another type: " + fuzz::printable(read));
}

void checkStringList(const YAML::Node& list, const std::vector<std::string>& expected, std::size_t from,
                     std::size_t total, const std::string& where) {
    DOC_CHECK(list.IsSequence(), where + " is not a list");
    DOC_CHECK(list.size() == total,
              where + " has " + std::to_string(list.size()) + " items, expected " + std::to_string(total));
    for (std::size_t i = 0; i < list.size(); ++i) {
        DOC_CHECK(list[i].IsScalar(), where + " item " + std::to_string(i) + " is not a string");
        DOC_CHECK(list[i].Tag() != "?" || !resolvesToNonString(list[i].Scalar()),
                  where + " item " + std::to_string(i) + " is not a string");
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string read = list[from + i].Scalar();
        DOC_CHECK(read == expected[i], where + " item " + std::to_string(from + i) + " reads [" +
                                           fuzz::printable(read) + "], rendered [" + fuzz::printable(expected[i]) +
                                           "]");
    }
}

const std::vector<std::string> kTopKeys = {"mixed-port", "allow-lan", "mode",    "log-level",
                                           "external-controller", "secret", "geodata-mode", "dns",
                                           "tun",        "proxies",   "proxy-groups", "rules"};
const std::vector<std::string> kDnsKeys = {"enable",         "listen",     "enhanced-mode",
                                           "fake-ip-range",  "fake-ip-filter", "default-nameserver",
                                           "nameserver",     "proxy-server-nameserver"};

void checkDocument(const AppConfig& config) {
    context = BuildMihomoYAML(config, kSecret);
    YAML::Node doc;
    try {
        doc = YAML::Load(context);
    } catch (const YAML::Exception& e) {
        DOC_CHECK(false, std::string("the document does not parse: ") + e.what());
    }
    checkKeys(doc, kTopKeys, "the document");
    DOC_CHECK(doc["mode"].Scalar() == config.Mode && doc["secret"].Scalar() == kSecret, "mode or secret moved");
    checkKeys(doc["dns"], kDnsKeys, "dns");

    // The lists as rendered, rule by rule.
    std::vector<std::string> lines;
    std::vector<std::string> entries;
    for (const CustomRule& rule : config.CustomRules) {
        const CustomRule::Lines out = rule.ToMihomoLines();
        DOC_CHECK(out.produced || (out.ruleLine.empty() && out.filterEntry.empty()), "a rule half rendered");
        if (!out.produced) continue;
        DOC_CHECK(!out.ruleLine.empty(), "a rendered rule without a line");
        lines.push_back(out.ruleLine);
        if (!out.filterEntry.empty()) entries.push_back(out.filterEntry);
    }
    const std::size_t quic = config.BlockQuic ? 1 : 0;
    const std::size_t apple = config.BypassAppleCN ? 1 : 0;
    const std::size_t server = IsIPv4(config.ServerIP) ? 1 : 0;
    checkStringList(doc["rules"], lines, quic, quic + lines.size() + 8 + apple + server + 3, "rules");
    const std::size_t fixedEntries = service::kFakeIpFilter.size() + apple;
    checkStringList(doc["dns"]["fake-ip-filter"], entries, fixedEntries, fixedEntries + entries.size(),
                    "fake-ip-filter");

    const bool extras = config.ServerIP == service::kPrimaryServerAddress && config.ServerPort == 443;
    const YAML::Node proxies = doc["proxies"];
    DOC_CHECK(proxies.IsSequence() && proxies.size() == (extras ? 3u : 1u), "the proxies changed");
    const YAML::Node reality = proxies[proxies.size() - 1];
    checkKeys(reality,
              {"name", "type", "server", "port", "uuid", "network", "tls", "udp", "flow", "servername",
               "reality-opts", "client-fingerprint"},
              "the REALITY proxy");
    checkKeys(reality["reality-opts"], {"public-key", "short-id", "support-x25519mlkem768"}, "reality-opts");
    checkValue(reality["server"], config.ServerIP, "server");
    checkValue(reality["uuid"], config.UUID, "uuid");
    checkValue(reality["servername"], config.SNI, "servername");
    checkValue(reality["reality-opts"]["public-key"], config.PublicKey, "public-key");
    checkValue(reality["reality-opts"]["short-id"], config.ShortID, "short-id");
    DOC_CHECK(reality["port"].Scalar() == std::to_string(config.ServerPort), "the port moved");
    if (extras) {
        checkValue(proxies[0]["uuid"], config.UUID, "the CDN proxy's uuid");
        checkValue(proxies[1]["password"], config.UUID, "the second proxy's password");
    }
    const YAML::Node groups = doc["proxy-groups"];
    DOC_CHECK(groups.IsSequence() && groups.size() == 1, "the groups changed");
    DOC_CHECK(groups[0]["proxies"].size() == (extras ? 3u : 1u), "the group's members changed");
}

// The page's add edit: the rule goes first in normalised form, and no other rule
// normalises to the same pattern.
void checkAdd(const AppConfig& config, const std::string& pattern, const std::string& action) {
    AppConfig edited = config;
    applyRuleEdit(edited, RuleEdit{"add", pattern, action, std::nullopt, std::nullopt});
    const std::string n = NormalizePattern(pattern);
    if (!isUsablePattern(n)) {
        FUZZ_CHECK(edited == config, "an unusable pattern was added: " + fuzz::printable(pattern));
        return;
    }
    const CustomRule added{n, normalizeRuleAction(action)};
    FUZZ_CHECK(!edited.CustomRules.empty() && edited.CustomRules.front() == added,
               "the added rule is not first: " + fuzz::printable(pattern));
    for (std::size_t i = 1; i < edited.CustomRules.size(); ++i) {
        FUZZ_CHECK(NormalizePattern(edited.CustomRules[i].Pattern) != n,
                   "a duplicate stayed: " + fuzz::printable(edited.CustomRules[i].Pattern));
    }
}

}  // namespace
}  // namespace orlo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orlo;
    FuzzedDataProvider in(data, size);
    AppConfig config;
    config.Mode = in.ConsumeBool() ? "global" : "rule";
    config.TunEnabled = in.ConsumeBool();
    config.AllowLan = in.ConsumeBool();
    config.BypassAppleCN = in.ConsumeBool();
    config.BlockQuic = in.ConsumeBool();
    const bool primary = in.ConsumeBool();
    // The loader never lets a port below 1 through.
    config.ServerPort = in.ConsumeBool() ? 443 : std::max<std::int64_t>(1, in.ConsumeIntegral<std::int64_t>());
    config.ServerIP = in.ConsumeRandomLengthString(64);
    if (primary) config.ServerIP = service::kPrimaryServerAddress;
    config.UUID = in.ConsumeRandomLengthString(64);
    config.SNI = in.ConsumeRandomLengthString(64);
    config.PublicKey = in.ConsumeRandomLengthString(64);
    config.ShortID = in.ConsumeRandomLengthString(64);
    while (in.remaining_bytes() > 0 && config.CustomRules.size() < 64) {
        std::string pattern = in.ConsumeRandomLengthString(128);
        std::string action = in.ConsumeRandomLengthString(16);
        config.CustomRules.push_back(CustomRule{std::move(pattern), std::move(action)});
    }
    checkDocument(config);
    if (!config.CustomRules.empty()) {
        AppConfig rest = config;
        const CustomRule first = rest.CustomRules.front();
        rest.CustomRules.erase(rest.CustomRules.begin());
        checkAdd(rest, first.Pattern, first.Action);
    }
    return 0;
}
