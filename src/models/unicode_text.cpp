/*
 * Steps through UTF-8 text one code point at a time and classifies, trims or lower-cases it
 * against sorted Unicode tables. Code points below 128 are answered from a small array filled on
 * first use, the others by binary search. The string functions decode a unit, ask the code point
 * functions about it and advance by the decoded length. A malformed byte comes back as an invalid
 * unit of length 1, so it stops trimming but passes through lower-casing unchanged.
 */
#include "models/unicode_text.h"

#include <algorithm>
#include <array>

#include "models/unicode_tables.h"

namespace orlo::unicode {
namespace {

using tables::CaseMapping;
using tables::CodeRange;

bool inRanges(const CodeRange* ranges, std::size_t count, char32_t c) {
    const CodeRange* end = ranges + count;
    // First range whose end is not below c; c is inside it or in no range at all.
    const CodeRange* it =
        std::lower_bound(ranges, end, c, [](const CodeRange& r, char32_t v) { return r.last < v; });
    return it != end && it->first <= c;
}

char32_t searchLower(char32_t c) {
    const CaseMapping* end = tables::kLowerCase + tables::kLowerCaseCount;
    const CaseMapping* it = std::lower_bound(
        tables::kLowerCase, end, c, [](const CaseMapping& m, char32_t v) { return m.from < v; });
    return (it != end && it->from == c) ? it->to : c;
}

// Classes and lower case of the ASCII characters, derived once from the generated
// tables so that the common case needs no search.
enum : unsigned char { kSpaceBit = 1, kPrintableBit = 2, kControlBit = 4 };
// The zero initialisation matters: the class bits are only ever OR-ed in.
struct AsciiTable {
    std::array<unsigned char, 128> classes{};
    std::array<char32_t, 128> lower{};
};

// The table is built on the first call, and C++ makes that initialisation safe between threads.
// The initialiser must use inRanges and searchLower directly: isWhiteSpace or toLower would call
// ascii() again while its static is still being built.
const AsciiTable& ascii() {
    static const AsciiTable table = [] {
        AsciiTable t;
        for (char32_t c = 0; c < 128; ++c) {
            unsigned char& bits = t.classes[c];
            if (inRanges(tables::kWhiteSpace, tables::kWhiteSpaceCount, c)) bits |= kSpaceBit;
            if (inRanges(tables::kPrintable, tables::kPrintableCount, c)) bits |= kPrintableBit;
            if (inRanges(tables::kControlOrSeparator, tables::kControlOrSeparatorCount, c)) bits |= kControlBit;
            t.lower[c] = searchLower(c);
        }
        return t;
    }();
    return table;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes from the end of `text` backwards; used to trim trailing white space.
// Only a well-formed sequence that ends exactly at `end` counts.
Decoded decodeBefore(std::string_view text, std::size_t end) {
    // Steps back over at most four bytes, the longest UTF-8 sequence, until one is not a
    // continuation byte. For E3 80 80 ending at 3, start goes 2, 1, 0 and the three bytes decode
    // as U+3000.
    std::size_t start = end;
    for (std::size_t n = 0; n < 4 && start > 0; ++n) {
        --start;
        if (!isContinuation(static_cast<unsigned char>(text[start]))) {
            Decoded d = decodeUtf8(text, start);
            // The length must match exactly: in "A" followed by a stray 80, the step back finds
            // "A", which ends one byte before end, so the result is invalid.
            if (d.valid && start + d.length == end) return d;
            break;
        }
    }
    return Decoded{};
}

}  // namespace

// The caller must pass pos < text.size(), since the first byte is read without a check.
Decoded decodeUtf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t length;
    char32_t cp;
    char32_t minimum;
    // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so
    // they fall through to the invalid result along with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    // Must come before the loop, which reads length - 1 further bytes.
    if (pos + length > text.size()) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) return {};
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length, true};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isWhiteSpace(char32_t c) {
    if (c < 0x80) return ascii().classes[c] & kSpaceBit;
    return inRanges(tables::kWhiteSpace, tables::kWhiteSpaceCount, c);
}

bool isPrintable(char32_t c) {
    if (c < 0x80) return c == U' ' || (ascii().classes[c] & kPrintableBit);
    return inRanges(tables::kPrintable, tables::kPrintableCount, c);
}

bool isControlOrSeparator(char32_t c) {
    if (c < 0x80) return ascii().classes[c] & kControlBit;
    return inRanges(tables::kControlOrSeparator, tables::kControlOrSeparatorCount, c);
}

char32_t toLower(char32_t c) {
    return c < 0x80 ? ascii().lower[c] : searchLower(c);
}

// The result is a view into the caller's text and lives only as long as that storage. Text that is
// all white space gives an empty view, as begin reaches the end and the second loop never runs.
std::string_view trimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decodeUtf8(text, begin);
        if (!d.valid || !isWhiteSpace(d.codePoint)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        Decoded d = decodeBefore(text, end);
        if (!d.valid || !isWhiteSpace(d.codePoint)) break;
        end -= d.length;
    }
    return text.substr(begin, end - begin);
}

std::string toLower(std::string_view text) {
    std::string out;
    // Only an estimate, as a mapping can change the encoded length: U+023A takes two bytes, its
    // lower case U+2C65 three.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decodeUtf8(text, pos);
        if (d.valid) {
            appendUtf8(out, toLower(d.codePoint));
        } else {
            out += text[pos];
        }
        pos += d.length;
    }
    return out;
}

}  // namespace orlo::unicode
