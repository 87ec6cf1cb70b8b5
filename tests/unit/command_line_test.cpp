/*
 * Checks three lookups over a program's argument list: two answer whether a switch is present, and
 * the third returns the argument that follows its switch. All of them need a whole, case-sensitive
 * match, and the switch may stand at any position among unrelated arguments. Each test walks a
 * table of argument lists with expected results and prints the list on a mismatch, so the failing
 * row can be identified.
 */
#include <gtest/gtest.h>

#include "util/command_line.h"

namespace orlo {
namespace {

TEST(AutoConnectSwitch, OnlyTheExactSwitchCountsWhereverItStands) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    // The rejected rows differ from the switch by case, an added value, a missing dash, a missing
    // letter or a leading space, which rules out case folding, prefix matching and trimming.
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
        // Brackets make the edges of each argument visible: the row with the leading space prints
        // as "[ --auto-connect]".
        for (auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(hasAutoConnectSwitch(c.args), c.expected) << joined;
    }
}

TEST(RestoreProxySwitch, OnlyTheExactSwitchCountsAndTheTwoSwitchesAreTold) {
    struct Case {
        std::vector<std::string> args;
        bool restore;
        bool autoConnect;
    };
    // Both lookups run on every row, so a switch that set off the other one would be caught; the
    // row holding both must satisfy both.
    const Case cases[] = {
        {{"--restore-proxy"}, true, false},
        {{"x", "--restore-proxy"}, true, false},
        {{"--restore-proxy", "--auto-connect"}, true, true},
        {{"--auto-connect"}, false, true},
        {{"--Restore-Proxy"}, false, false},
        {{"--restore-proxy=1"}, false, false},
        {{"-restore-proxy"}, false, false},
        {{"--restore"}, false, false},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(hasRestoreProxySwitch(c.args), c.restore) << joined;
        EXPECT_EQ(hasAutoConnectSwitch(c.args), c.autoConnect) << joined;
    }
}

TEST(StartAsUserSwitch, TakesThePathThatFollowsTheExactSwitch) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::optional<std::string> target;
    };
    // Only the argument directly after the switch is taken, so "a.exe" wins over "b.exe". A switch
    // with nothing or an empty string after it yields no target, which spares the caller an empty
    // path.
    const Case cases[] = {
        {{"--start-as-user", "C:\\Program Files\\OrloVPN\\OrloVPN.exe"}, "C:\\Program Files\\OrloVPN\\OrloVPN.exe"},
        {{"x", "--start-as-user", "a.exe", "b.exe"}, "a.exe"},
        {{"--start-as-user"}, std::nullopt},
        {{"--start-as-user", ""}, std::nullopt},
        {{"--Start-As-User", "a.exe"}, std::nullopt},
        {{"--start-as-user=a.exe"}, std::nullopt},
        {{"a.exe"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(startAsUserTarget(c.args), c.target) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace orlo
