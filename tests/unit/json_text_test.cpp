// How the program writes JSON text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/json_text.h"

namespace orlo::json {
namespace {

TEST(JsonText, EscapesHtmlCharactersAndSeparatorsAndRepairsUtf8) {
    nlohmann::ordered_json j;
    j["<k&>"] = "a<b>&c \xE2\x80\xA8|\xE2\x80\xA9 \xE2\x80\xAA \xFF\xE2\x82 \"\\/";
    j["n"] = nullptr;
    EXPECT_EQ(writeText(j),
              R"({"\u003ck\u0026\u003e":"a\u003cb\u003e\u0026c \u2028|\u2029 )"
              "\xE2\x80\xAA \xEF\xBF\xBD\xEF\xBF\xBD"
              R"( \"\\/","n":null})");
}

TEST(JsonText, IndentsByTheRequestedWidthWithNoFinalLineBreak) {
    const nlohmann::ordered_json j = {{"a", 1}, {"b", nlohmann::ordered_json::array()}, {"c", {true}}};
    EXPECT_EQ(writeText(j, 2), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    true\n  ]\n}");
    EXPECT_EQ(writeText(nlohmann::json{{"z", "<"}, {"a", 0}}), R"({"a":0,"z":"\u003c"})");
}

}  // namespace
}  // namespace orlo::json
