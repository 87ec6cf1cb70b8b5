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

// True when `text` (not empty) reads back as exactly itself as a plain scalar
// after "key: " in block context. Deliberately stricter than YAML needs: anything
// unusual is quoted, which costs nothing, while the ordinary values (addresses,
// host names, ids, keys) stay as they are.
bool isSafePlain(std::string_view text) {
    if (!allPrintable(text)) return false;  // controls, tabs, odd spaces, bad bytes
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
