#include "net/line_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlo::net {
namespace {

struct Outcome {
    std::vector<std::string> lines;
    bool overflowed;
};

// Feeds `pieces` one after another, then ends the stream.
Outcome split(std::size_t maxLine, const std::vector<std::string>& pieces) {
    Outcome out{{}, false};
    LineSplitter splitter(maxLine, [&](std::string_view line) { out.lines.emplace_back(line); });
    for (const auto& p : pieces)
        if (!splitter.feed(p)) break;
    splitter.finish();
    out.overflowed = splitter.overflowed();
    return out;
}

TEST(LineSplitter, CutsLinesAcrossPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"LF and CRLF", {"a\nb\r\nc"}, {"a", "b", "c"}},
        {"CR and LF in different pieces", {"a\r", "\nb"}, {"a", "b"}},
        {"a line over three pieces", {"ab", "cd", "ef\n"}, {"abcdef"}},
        {"empty lines are lines", {"\n\r\n\n"}, {"", "", ""}},
        {"a trailing LF adds no empty line", {"x\n"}, {"x"}},
        {"a CR of the last line is dropped", {"x\r"}, {"x"}},
        {"a CR inside a line stays", {"a\rb\n"}, {"a\rb"}},
        {"nothing", {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto out = split(64, tc.pieces);
        EXPECT_EQ(out.lines, tc.lines);
        EXPECT_FALSE(out.overflowed);
    }
}

// maxLine counts the line feed; a last line without one may use the whole limit.
TEST(LineSplitter, StopsAtTheFirstLineThatDoesNotFit) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        bool overflowed;
    };
    const Case cases[] = {
        {"7 bytes and LF fit in 8", {"1234567\nz"}, {"1234567", "z"}, false},
        {"8 bytes and LF do not", {"ok\n12345678\nz\n"}, {"ok"}, true},
        {"8 bytes and LF in pieces do not", {"ok\n1234", "5678", "\nz\n"}, {"ok"}, true},
        {"8 bytes and CRLF do not, though the CR is dropped", {"1234567\r\n"}, {}, true},
        {"8 bytes as the last line fit", {"ok\n1234", "5678"}, {"ok", "12345678"}, false},
        {"9 bytes without LF do not", {"123456789"}, {}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto out = split(8, tc.pieces);
        EXPECT_EQ(out.lines, tc.lines);
        EXPECT_EQ(out.overflowed, tc.overflowed);
    }
}

}  // namespace
}  // namespace orlo::net
