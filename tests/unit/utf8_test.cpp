// UTF-8 repair.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace orlo {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // é 中 😀
        {"\xEF\xBF\xBD", R},                       // U+FFFD itself is fine
        {"a\xFF" "b", "a" + R + "b"},
        {"\x80\xBF", R + R},                       // stray continuation bytes
        {"\xE2\x82" "A", R + "A"},                 // truncated three-byte sequence: one
        {"\xE2\x82", R},                           // ... also at the end of the text
        {"\xF0\x9F\x98", R},                       // truncated four-byte sequence: one
        {"\xC0\xAF", R + R},                       // overlong lead bytes never start anything
        {"\xE0\x80\xAF", R + R + R},               // overlong three-byte form
        {"\xF0\x80\x80", R + R + R},               // overlong four-byte form
        {"\xED\xA0\x80", R + R + R},               // a surrogate
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below them
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xE2\x82\xF0\x9F\x98", R + R},
        {"\xC2", R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(toValidUtf8(c.in), c.out);
        EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
        // The JSON writer repairs strings with nlohmann's replacement; both must agree.
        const std::string dumped = nlohmann::json(c.in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (c.in.find('\0') == std::string::npos) {
            EXPECT_EQ(dumped, "\"" + c.out + "\"");
        }
    }
}

}  // namespace
}  // namespace orlo
