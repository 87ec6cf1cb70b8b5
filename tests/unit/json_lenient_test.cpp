// The lenient JSON reader's tree and field helpers (the configuration's own rules
// are tested through LoadAppConfig).

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "models/json_lenient.h"

namespace orlo::json {
namespace {

TEST(JsonLenient, ObjectsKeepEveryMemberInDocumentOrder) {
    const auto v = parse(R"({"b":1,"a":2,"B":3,"b":4})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 4u);
    EXPECT_EQ(v->members[0].first, "b");
    EXPECT_EQ(v->members[2].first, "B");
    EXPECT_EQ(v->members[3].second.unsignedInteger, 4u);

    std::int64_t b = 0;
    readMembers(*v, {{"b", [&](const Value& x) { readInt64(x, b); }}});
    EXPECT_EQ(b, 4);
}

TEST(JsonLenient, NumbersKeepTheTypeTheyWereWrittenWith) {
    struct Case {
        const char* text;
        Value::Type type;
        bool fitsInt64;
    };
    const Case cases[] = {
        {"443", Value::Type::Unsigned, true},
        {"-443", Value::Type::Integer, true},
        {"-0", Value::Type::Integer, true},
        {"443.0", Value::Type::Float, false},
        {"4.43e2", Value::Type::Float, false},
        {"443e0", Value::Type::Float, false},
        {"9223372036854775807", Value::Type::Unsigned, true},
        {"9223372036854775808", Value::Type::Unsigned, false},
        {"-9223372036854775808", Value::Type::Integer, true},
        {"99999999999999999999999", Value::Type::Float, false},
        {"1e-400", Value::Type::Float, false},  // too small: zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse(c.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, c.type);
        std::int64_t field = 7;
        EXPECT_EQ(readInt64(*v, field), c.fitsInt64);
        if (!c.fitsInt64) {
            EXPECT_EQ(field, 7);
        }
    }
}

// A number beyond a double's range (nlohmann refuses the whole text for one) is read
// as an infinite float: every field reader skips it, and every other member of the
// document, before and after it, is still there. The cases are the shapes the
// readers meet: a configuration file, a request body with trailing text, a traffic
// line, a delay reply, and a connections reply nested deeper than it is kept.
TEST(JsonLenient, NumbersBeyondADoublesRangeAreInfiniteAndTheRestIsKept) {
    const std::string digits400(400, '7');
    struct Case {
        std::string text;
        ReadOptions options;
        std::string member;  // the member that holds the huge number
        bool negative;
    };
    const Case cases[] = {
        {R"({"serverIP":"198.51.100.7","junk":1e400,"serverPort":1e999,"after":"x"})", {}, "junk", false},
        {R"({"mode":"global","n":-)" + digits400 + R"(,"after":"x"} trailing)", ReadOptions{.allowTrailing = true},
         "n", true},
        {R"({"up":)" + digits400 + R"(.5,"down":12,"after":"x"})", {}, "up", false},
        {R"({"delay":1E+400,"after":"x"})", {}, "delay", false},
        {R"({"connections":[{"metadata":{"host":"a","n":[1e400]}}],"memory":-0.1e401,"after":"x"})",
         ReadOptions{.keepDepth = 3}, "memory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const auto v = parse(c.text, c.options);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->type, Value::Type::Object);
        const Value* huge = nullptr;
        std::string after;
        readMembers(*v, {{c.member, [&](const Value& x) { huge = &x; }},
                         {"after", [&](const Value& x) { readText(x, after); }}});
        ASSERT_NE(huge, nullptr);
        EXPECT_EQ(huge->type, Value::Type::Float);
        EXPECT_TRUE(std::isinf(huge->number));
        EXPECT_EQ(std::signbit(huge->number), c.negative);
        std::int64_t field = 7;
        EXPECT_FALSE(readInt64(*huge, field));
        EXPECT_EQ(field, 7);
        EXPECT_EQ(after, "x");
    }
    // Numbers around the huge ones keep their own values, also inside arrays.
    const auto v = parse("[1," + digits400 + ",2,1e400,3.5,-1e-400,4]");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->items.size(), 7u);
    EXPECT_EQ(v->items[0].unsignedInteger, 1u);
    EXPECT_TRUE(std::isinf(v->items[1].number));
    EXPECT_EQ(v->items[2].unsignedInteger, 2u);
    EXPECT_TRUE(std::isinf(v->items[3].number));
    EXPECT_EQ(v->items[4].number, 3.5);
    EXPECT_EQ(v->items[5].number, 0.0);
    EXPECT_EQ(v->items[6].unsignedInteger, 4u);
    // Digits inside strings are text, and a malformed document stays malformed.
    const auto s = parse(R"({"k1e400":"1e400"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->members[0].first, "k1e400");
    EXPECT_EQ(s->members[0].second.text, "1e400");
    EXPECT_FALSE(parse(R"({"a":1e400,})"));
    EXPECT_FALSE(parse(R"({"a":1e400)"));
}

TEST(JsonLenient, TrailingTextIsRefusedUnlessAllowed) {
    EXPECT_FALSE(parse(R"({"a":1} trailing)"));
    EXPECT_FALSE(parse(R"({"a":1}{"a":2})"));
    // A NUL byte is text like any other, not the end of the input.
    EXPECT_FALSE(parse(std::string("{\"a\":1}\0", 8)));
    EXPECT_FALSE(parse(std::string("{\"a\":1}\0 {", 10)));
    const auto v = parse(R"({"a":1} trailing)", ReadOptions{.allowTrailing = true});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->members.size(), 1u);
    // Malformed text before the end of the first value is still refused.
    EXPECT_FALSE(parse(R"({"a":} )", ReadOptions{.allowTrailing = true}));
    EXPECT_FALSE(parse("", ReadOptions{.allowTrailing = true}));
}

TEST(JsonLenient, DeepNestingIsKeptOnlyToTheRequestedDepth) {
    // A hundred thousand nested arrays: parsed without recursion, stored shallow.
    const std::size_t depth = 100000;
    const std::string text = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"y":"kept"})";
    const auto v = parse(text, ReadOptions{.keepDepth = 2});
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 2u);
    EXPECT_EQ(v->members[0].second.type, Value::Type::Array);
    EXPECT_EQ(v->members[0].second.items.size(), 1u);  // depth 2 kept, depth 3 shallow
    EXPECT_TRUE(v->members[0].second.items[0].items.empty());
    EXPECT_EQ(v->members[1].second.text, "kept");
}

TEST(JsonLenient, EscapesAreDecodedAndLoneSurrogatesRepaired) {
    const auto v = parse(R"({"\u006Dode":"a\"\\\/\b\f\n\r\t\u00e9","s":"\udc00\ud83d\ude00\ud800\u0041","k":"\ud800"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->members[0].first, "mode");
    EXPECT_EQ(v->members[0].second.text, "a\"\\/\b\f\n\r\t\xC3\xA9");
    EXPECT_EQ(v->members[1].second.text, "\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD" "A");
    EXPECT_EQ(v->members[2].second.text, "\xEF\xBF\xBD");
    // Outside strings nothing is rewritten: an escape there stays a syntax error.
    EXPECT_FALSE(parse(R"(\ud800)"));
    EXPECT_FALSE(parse(R"({"a":"\ud80"})"));
}

TEST(JsonLenient, NamesMatchWithoutRegardToCase) {
    EXPECT_TRUE(namesMatch("SERVERIP", "serverIP"));
    EXPECT_TRUE(namesMatch("serverip", "serverIP"));
    EXPECT_TRUE(namesMatch("\xC5\xBF" "ni", "sni"));          // U+017F LONG S
    EXPECT_TRUE(namesMatch("bloc\xE2\x84\xAA" "quic", "blockQuic"));  // U+212A KELVIN SIGN
    EXPECT_FALSE(namesMatch("server_ip", "serverIP"));
    EXPECT_FALSE(namesMatch("serverIP ", "serverIP"));
    EXPECT_FALSE(namesMatch("serverI", "serverIP"));
    EXPECT_FALSE(namesMatch("", "sni"));
    EXPECT_FALSE(namesMatch("\xC3\xA9", "e"));
}

TEST(JsonLenient, FieldReadersSkipNullAndWrongTypes) {
    const auto v = parse(R"([null,true,"t",1,-1,1.5,[],{}])");
    ASSERT_TRUE(v);
    const auto& items = v->items;

    std::string text = "keep";
    bool flag = false;
    std::int64_t number = 9;
    std::optional<bool> optional = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readText(items[i], text), i == 2);
        EXPECT_EQ(readBool(items[i], flag), i == 1);
        EXPECT_EQ(readInt64(items[i], number), i == 3 || i == 4);
    }
    EXPECT_EQ(text, "t");
    EXPECT_TRUE(flag);
    EXPECT_EQ(number, -1);

    EXPECT_FALSE(readOptionalBool(items[2], optional));
    EXPECT_EQ(optional, true);
    EXPECT_TRUE(readOptionalBool(items[0], optional));  // null empties an optional
    EXPECT_EQ(optional, std::nullopt);
}

}  // namespace
}  // namespace orlo::json
