#include "models/custom_rule.h"

#include "models/rule_patterns.h"
#include "models/unicode_text.h"
#include "models/yaml_quote.h"

#include <string>
#include <string_view>

namespace orlo {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void removeAll(std::string& text, char c) { std::erase(text, c); }

// One field of a dotted-decimal address: 1-3 digits, 0-255, no leading zero.
bool isOctet(std::string_view field) {
    if (field.empty() || field.size() > 3) return false;
    for (char c : field) {
        if (!isDigit(c)) return false;
    }
    if (field.size() > 1 && field[0] == '0') return false;
    int value = 0;
    for (char c : field) value = value * 10 + (c - '0');
    return value <= 255;
}

// A decimal integer with an optional sign whose value lies in 0..32.
bool isPrefixLength(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        const bool negative = text[0] == '-';
        text.remove_prefix(1);
        if (text.empty()) return false;
        for (char c : text) {
            if (!isDigit(c)) return false;
        }
        // "-0" is zero, not negative; any other negative value fails.
        if (negative) return text.find_first_not_of('0') == std::string_view::npos;
    }
    if (text.empty()) return false;
    long value = 0;
    for (char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
        if (value > 32) return false;  // also keeps long digit runs from overflowing
    }
    return true;
}

// "address/prefix" with the prefix length in plain decimal, "/32" when there is
// none. The core parses the length strictly: a sign or a leading zero ("/+8",
// "/007", "/-0") makes it refuse the line, and with it the whole document, so
// every connect and reload would fail. `cidr` has passed IsIPv4OrCIDR.
std::string canonicalCidr(std::string_view cidr) {
    const std::size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::string(cidr) + "/32";
    int length = 0;
    for (char c : cidr.substr(slash + 1)) {
        if (isDigit(c)) length = length * 10 + (c - '0');  // at most 32 once the zeros are read
    }
    return std::string(cidr.substr(0, slash)) + "/" + std::to_string(length);
}

// The upper-cased action is exactly "PROXY". Plain ASCII folding gives the same
// answer as full Unicode upper-casing here: the only characters outside ASCII that
// upper-case into ASCII are U+0131 and U+017F (to "I" and "S"), neither of which
// is in "PROXY"; scripts/gen_unicode_tables.py checks this for every table it makes.
bool isProxyAction(std::string_view action) {
    static constexpr std::string_view kProxy = "PROXY";
    if (action.size() != kProxy.size()) return false;
    for (std::size_t i = 0; i < action.size(); ++i) {
        char c = action[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != kProxy[i]) return false;
    }
    return true;
}

}  // namespace

std::string NormalizePattern(std::string_view input) {
    std::string text = unicode::toLower(unicode::trimWhiteSpace(input));

    if (std::size_t scheme = text.find("://"); scheme != std::string::npos) {
        text.erase(0, scheme + 3);
    }
    if (std::size_t slash = text.find('/'); slash != std::string::npos) {
        if (!IsIPv4(std::string_view(text).substr(0, slash))) text.resize(slash);
    }
    if (!startsWith(text, "kw:")) {
        if (std::size_t colon = text.find(':'); colon != std::string::npos) text.resize(colon);
    }
    std::size_t cut = 0;
    while (startsWith(std::string_view(text).substr(cut), "*.")) cut += 2;
    while (cut < text.size() && text[cut] == '.') ++cut;
    text.erase(0, cut);

    removeAll(text, ',');
    removeAll(text, ' ');
    return text;
}

bool IsIPv4(std::string_view text) {
    int fields = 0;
    for (;;) {
        const std::size_t dot = text.find('.');
        if (!isOctet(text.substr(0, dot))) return false;
        ++fields;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return fields == 4;
}

bool IsIPv4OrCIDR(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return IsIPv4(text);
    const std::string_view prefix = text.substr(slash + 1);
    if (prefix.find('/') != std::string_view::npos) return false;  // three or more pieces
    return isPrefixLength(prefix) && IsIPv4(text.substr(0, slash));
}

bool isUsablePattern(std::string_view normalized) {
    // Control characters and line separators are refused so that no pattern can
    // add, break or spoil a line of the unquoted rule list.
    return !normalized.empty() && !breaksYamlLine(normalized);
}

std::string normalizeRuleAction(std::string_view action) {
    return isProxyAction(action) ? "PROXY" : "DIRECT";
}

CustomRule::Lines CustomRule::ToMihomoLines() const {
    const std::string p = NormalizePattern(Pattern);
    if (!isUsablePattern(p)) return {};
    const std::string act = normalizeRuleAction(Action);
    const bool direct = act == "DIRECT";

    Lines lines;
    if (startsWith(p, "kw:")) {
        const std::string keyword = p.substr(3);
        if (keyword.empty()) return {};
        lines.ruleLine = "DOMAIN-KEYWORD," + keyword + "," + act;
        if (direct) lines.filterEntry = "*" + keyword + "*";
    } else if (IsIPv4OrCIDR(p)) {
        lines.ruleLine = "IP-CIDR," + canonicalCidr(p) + "," + act + ",no-resolve";
    } else {
        lines.ruleLine = "DOMAIN-SUFFIX," + p + "," + act;
        if (direct) lines.filterEntry = "*." + p;
    }
    lines.produced = true;
    return lines;
}

}  // namespace orlo
