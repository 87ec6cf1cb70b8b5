// Starting the program as the desktop's user from a process that may be elevated (the
// installer after an upgrade): the route for each combination of tokens, and that an
// elevated start never falls back to a direct start when the shell cannot take it.
// Wine shows no token differences (every process of a prefix runs with the same token)
// and has no desktop shell: the routes are played through the seams; what Wine itself
// answers is checked as the one case it can show.

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "platform/windows/start_as_user_windows.h"
#include "platform/windows/win_sys_windows.h"

namespace orlo::win {
namespace {

TEST(StartAsUser, TheRouteNeverHandsOnAnElevationTheDesktopDoesNotHave) {
    struct Case {
        const char* name;
        bool self;
        std::optional<bool> desktop;
        StartRoute route;
    };
    const Case cases[] = {
        {"an installer that is not elevated", false, false, StartRoute::Directly},
        {"the same, no shell running", false, std::nullopt, StartRoute::Directly},
        {"an installer from an administrator's terminal", true, false, StartRoute::ThroughShell},
        {"elevated, and so is the desktop (UAC off)", true, true, StartRoute::Directly},
        {"elevated, and no shell to hand the start to", true, std::nullopt, StartRoute::NotStarted},
    };
    for (const Case& c : cases) EXPECT_EQ(routeFor(c.self, c.desktop), c.route) << c.name;
}

// Seams that record which start was asked for and answer as told.
struct Recorded {
    std::vector<std::string> starts;
    bool shellWorks = true;
    UserStartSeams seams(bool self, std::optional<bool> desktop) {
        return UserStartSeams{
            [self] { return self; },
            [desktop] { return desktop; },
            [this](const std::wstring&) {
                starts.push_back("shell");
                return shellWorks;
            },
            [this](const std::wstring&) {
                starts.push_back("direct");
                return true;
            },
        };
    }
};

TEST(StartAsUser, AnElevatedStartThatTheShellCannotTakeStartsNothing) {
    const std::wstring path = L"C:\\Users\\u\\AppData\\Local\\Programs\\OrloVPN\\OrloVPN.exe";
    Recorded through;
    EXPECT_EQ(startAsDesktopUser(path, through.seams(true, false)), StartRoute::ThroughShell);
    EXPECT_EQ(through.starts, std::vector<std::string>{"shell"});

    // Explorer refuses (or is restarting): the program must not be started with the
    // installer's token instead. The start at login brings it back at the next sign-in.
    Recorded refused;
    refused.shellWorks = false;
    EXPECT_EQ(startAsDesktopUser(path, refused.seams(true, false)), StartRoute::NotStarted);
    EXPECT_EQ(refused.starts, std::vector<std::string>{"shell"});

    Recorded noShell;
    EXPECT_EQ(startAsDesktopUser(path, noShell.seams(true, std::nullopt)), StartRoute::NotStarted);
    EXPECT_TRUE(noShell.starts.empty());

    Recorded plain;
    EXPECT_EQ(startAsDesktopUser(path, plain.seams(false, std::nullopt)), StartRoute::Directly);
    EXPECT_EQ(plain.starts, std::vector<std::string>{"direct"});
}

TEST(StartAsUser, UnderWineTheDesktopsTokenIsThisProcesssOwn) {
    // No shell window, no UAC: a direct start gives the program the token every
    // program of the prefix has. On Windows the answer is Explorer's token instead.
    ASSERT_EQ(GetShellWindow(), nullptr) << "a shell window under Wine: this test's premise is gone";
    EXPECT_EQ(desktopElevation(), std::optional<bool>(isElevated()));
    EXPECT_EQ(routeFor(isElevated(), desktopElevation()), StartRoute::Directly);
}

}  // namespace
}  // namespace orlo::win
