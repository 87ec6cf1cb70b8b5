// Whether the account may be relaunched elevated for TUN mode: the decision over the
// token's facts for each kind of account, and the facts Wine's own token gives. Wine
// cannot make a standard account or a split token; real Windows gives an administrator
// under UAC a Limited token whose linked token is in Administrators, and a standard
// user a Default token that is not.

#include <gtest/gtest.h>

#include "platform/windows/account_elevation_windows.h"

namespace orlo::win {
namespace {

TEST(AccountElevation, OnlyAnAccountThatIsAnAdministratorItselfMayBeRelaunched) {
    using K = TokenElevationKind;
    struct Case {
        const char* account;
        AccountToken token;
        bool canElevate;
    };
    const Case cases[] = {
        {"administrator under UAC, not elevated", {K::Limited, false, true}, true},
        {"administrator under UAC, elevated", {K::Full, true, std::nullopt}, true},
        {"standard account", {K::Default, false, std::nullopt}, false},
        {"built-in Administrator, or UAC off", {K::Default, true, std::nullopt}, true},
        // A split token for another privileged group (Backup Operators): its full half
        // is still no administrator, and TUN needs one.
        {"privileged non-administrator", {K::Limited, false, false}, false},
        // Where the token cannot tell, the consent prompt decides, as before.
        {"linked token unreadable", {K::Limited, false, std::nullopt}, true},
        {"membership unreadable", {K::Default, std::nullopt, std::nullopt}, true},
        {"elevation type unreadable", {K::Unknown, false, std::nullopt}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(canElevate(c.token), c.canElevate) << c.account;
}

TEST(AccountElevation, WinesUserIsAnAdministrator) {
    const AccountToken token = currentAccountToken();
    ASSERT_NE(token.elevation, TokenElevationKind::Unknown) << "the elevation type was not read";
    ASSERT_TRUE(token.administrator.has_value()) << "the membership check failed";
    if (token.elevation == TokenElevationKind::Limited) EXPECT_TRUE(token.linkedAdministrator.has_value());
    EXPECT_TRUE(canElevate());
}

}  // namespace
}  // namespace orlo::win
