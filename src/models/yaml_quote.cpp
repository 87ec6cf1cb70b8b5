#include "models/yaml_quote.h"

#include <cstdio>

#include "models/unicode_text.h"

namespace orlo {
namespace {

enum class InvalidBytes { hexEscape, replacementCharacter };

void appendEscape(std::string& out, const char* format, unsigned long value) {
    char buf[12];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

// The short escape for c, or nullptr when it has none.
const char* shortEscape(char32_t c) {
    switch (c) {
        case U'"': return "\\\"";
        case U'\\': return "\\\\";
        case U'\a': return "\\a";
        case U'\b': return "\\b";
        case U'\f': return "\\f";
        case U'\n': return "\\n";
        case U'\r': return "\\r";
        case U'\t': return "\\t";
        case U'\v': return "\\v";
        default: return nullptr;
    }
}

std::string quote(std::string_view text, InvalidBytes invalid) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const unicode::Decoded d = unicode::decodeUtf8(text, pos);
        const char32_t c = d.codePoint;
        if (!d.valid) {
            if (invalid == InvalidBytes::hexEscape) {
                appendEscape(out, "\\x%02lx", static_cast<unsigned char>(text[pos]));
            } else {
                unicode::appendUtf8(out, U'\uFFFD');
            }
        } else if (const char* esc = shortEscape(c)) {
            out += esc;
        } else if (c < 0x20 || c == 0x7F) {
            appendEscape(out, "\\x%02lx", c);
        } else if (unicode::isPrintable(c)) {
            out.append(text.substr(pos, d.length));
        } else if (c < 0x10000) {
            appendEscape(out, "\\u%04lx", c);
        } else {
            appendEscape(out, "\\U%08lx", c);
        }
        pos += d.length;
    }
    out += '"';
    return out;
}

bool allPrintable(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const unicode::Decoded d = unicode::decodeUtf8(text, pos);
        if (!d.valid || !unicode::isPrintable(d.codePoint)) return false;
        pos += d.length;
    }
    return true;
}

// Characters that open some other YAML construct when they start a scalar.
bool isIndicator(char c) {
    return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view text, bool (*pred)(char)) {
    for (char c : text) {
        if (!pred(c)) return false;
    }
    return !text.empty();
}

// A number as YAML readers take it: YAML 1.2's integers and floats, and what older
// and laxer readers (YAML 1.1, Go's) add: "_" between digits, 0b/0o/0x prefixes, a
// leading zero for octal, base-60 "1:30".
bool isYamlNumber(std::string_view text) {
    std::string t;
    for (char c : text) {
        if (c != '_') t += c;
    }
    std::string_view v = t;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    if (v.size() > 2 && v[0] == '0') {
        const std::string_view digits = v.substr(2);
        switch (v[1]) {
            case 'b': return allOf(digits, [](char c) { return c == '0' || c == '1'; });
            case 'o': return allOf(digits, [](char c) { return c >= '0' && c <= '7'; });
            case 'x':
                return allOf(digits,
                             [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
            default: break;
        }
    }
    if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
    // Digits, then "." and digits or ":" and digits, then an exponent.
    const std::size_t exponent = v.find_first_of("eE");
    std::string_view mantissa = v.substr(0, exponent);
    if (exponent != std::string_view::npos) {
        std::string_view e = v.substr(exponent + 1);
        if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
        if (!allOf(e, isDigit)) return false;
    }
    if (mantissa.find(':') != std::string_view::npos) {
        return exponent == std::string_view::npos &&
               allOf(mantissa, [](char c) { return isDigit(c) || c == ':'; }) && mantissa.front() != ':' &&
               mantissa.back() != ':';
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    if (!whole.empty() && !allOf(whole, isDigit)) return false;
    if (!fraction.empty() && !allOf(fraction, isDigit)) return false;
    return !whole.empty() || !fraction.empty();
}

// YAML's date and time form: four digits, "-", one or two digits, "-", one or two
// digits, and anything after a "T", "t" or space.
bool isYamlDate(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&](std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (i < text.size() && n < max && isDigit(text[i])) ++i, ++n;
        return n >= min;
    };
    if (!digits(4, 4) || i >= text.size() || text[i++] != '-') return false;
    if (!digits(1, 2) || i >= text.size() || text[i++] != '-') return false;
    if (!digits(1, 2)) return false;
    return i == text.size() || text[i] == 'T' || text[i] == 't' || text[i] == ' ';
}

// True when a plain scalar with this text reaches a YAML reader as something other
// than text: null, a boolean (also YAML 1.1's yes/no/on/off/y/n), a number, a date,
// or the merge key. The core's reader would then see, say, a short id made only of
// digits as a number, and one with a leading zero as an octal one.
bool readsAsAnotherType(std::string_view text) {
    static constexpr std::string_view kWords[] = {
        "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",    "Y",
        "yes", "Yes",  "YES",  "n",    "N",    "no",   "No",   "NO",    "on",    "On",    "ON",   "off",
        "Off", "OFF",  ".nan", ".NaN", ".NAN", "<<",   "=",
    };
    for (std::string_view word : kWords) {
        if (text == word) return true;
    }
    return isYamlNumber(text) || isYamlDate(text);
}

// True when `text` (not empty) reads back as exactly itself as a plain scalar
// after "key: " in block context. Deliberately stricter than YAML needs: anything
// unusual is quoted, which costs nothing, while the ordinary values (addresses,
// host names, ids, keys) stay as they are.
bool isSafePlain(std::string_view text) {
    if (!allPrintable(text)) return false;  // controls, tabs, odd spaces, bad bytes
    if (readsAsAnotherType(text)) return false;
    if (text.front() == ' ' || text.back() == ' ') return false;  // would be trimmed
    if (text.back() == ':') return false;  // a mapping key
    if (text.find(": ") != std::string_view::npos) return false;
    if (text.find(" #") != std::string_view::npos) return false;  // a comment
    if (isIndicator(text.front())) {
        // A leading "-" followed by a non-space stays a plain scalar, and base64url
        // keys may well start with one; every other indicator gets quotes.
        return text.front() == '-' && text.size() > 1 && text[1] != ' ';
    }
    return true;
}

}  // namespace

std::string quoteDoubleQuoted(std::string_view text) {
    return quote(text, InvalidBytes::hexEscape);
}

bool breaksYamlLine(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const unicode::Decoded d = unicode::decodeUtf8(text, pos);
        if (!d.valid) return true;
        if (unicode::isControlOrSeparator(d.codePoint)) return true;
        if (d.codePoint == 0xFFFE || d.codePoint == 0xFFFF) return true;
        pos += d.length;
    }
    return false;
}

std::string yamlValue(std::string_view text) {
    if (text.empty() || isSafePlain(text)) return std::string(text);
    return quote(text, InvalidBytes::replacementCharacter);
}

}  // namespace orlo
