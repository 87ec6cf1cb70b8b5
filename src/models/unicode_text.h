#pragma once
// Unicode-aware helpers over UTF-8 text, backed by tables generated from the
// Unicode Character Database (scripts/gen_unicode_tables.py). Bytes that are not
// valid UTF-8 are never fatal: each such byte is seen as one invalid unit and is
// kept as it is by the functions that return text.

#include <cstddef>
#include <string>
#include <string_view>

namespace orlo::unicode {

// One step of UTF-8 decoding. An invalid sequence (stray continuation byte,
// truncated or overlong form, surrogate, value above U+10FFFF) yields valid=false
// and length 1, so a caller can deal with the offending byte and move on.
struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};
Decoded decodeUtf8(std::string_view text, std::size_t pos);

void appendUtf8(std::string& out, char32_t codePoint);

bool isWhiteSpace(char32_t c);         // the White_Space property
bool isPrintable(char32_t c);          // categories L, M, N, P, S, or U+0020
bool isControlOrSeparator(char32_t c); // categories Cc, Zl, Zp
char32_t toLower(char32_t c);          // simple lower-case mapping

// `text` without leading and trailing White_Space characters.
std::string_view trimWhiteSpace(std::string_view text);

// `text` with every character replaced by its simple lower-case mapping; invalid
// bytes are copied unchanged.
std::string toLower(std::string_view text);

}  // namespace orlo::unicode
