/*
 * Looks up one parameter in a raw query by cutting it at "&" and decoding only then, so an escaped
 * "&" or "=" stays part of its key or value.
 */
#include "net/query_string.h"

#include "util/hex.h"

namespace orlo::net {

// Clears `out` first; on false it holds what was decoded before the bad escape.
bool decodeQueryComponent(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must exist: "a%4" has i = 1 and size 3, so 3 >= 3 fails.
            if (i + 2 >= text.size()) return false;  // fewer than two characters follow
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

std::string firstQueryValue(std::string_view rawQuery, std::string_view name) {
    while (!rawQuery.empty()) {
        const auto amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;

        const auto eq = pair.find('=');
        std::string key, value;
        if (!decodeQueryComponent(pair.substr(0, eq), key)) continue;
        if (key != name) continue;
        // A malformed value skips just this pair, so in "a=%zz&a=1" the second one answers.
        if (eq != std::string_view::npos && !decodeQueryComponent(pair.substr(eq + 1), value)) continue;
        return value;
    }
    return {};
}

}  // namespace orlo::net
