#include <gtest/gtest.h>

#include "util/command_line.h"

namespace orlo {
namespace {

TEST(AutoConnectSwitch, OnlyTheExactSwitchCountsWhereverItStands) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    const Case cases[] = {
        {{"--auto-connect"}, true},
        {{"x", "--auto-connect", "y"}, true},
        {{"a", "b", "--auto-connect"}, true},
        {{"--auto-connect", "--auto-connect"}, true},
        {{}, false},
        {{"--Auto-Connect"}, false},
        {{"--auto-connect=1"}, false},
        {{"-auto-connect"}, false},
        {{"--auto-connec"}, false},
        {{" --auto-connect"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(hasAutoConnectSwitch(c.args), c.expected) << joined;
    }
}

}  // namespace
}  // namespace orlo
