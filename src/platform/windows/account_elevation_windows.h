#pragma once
// Whether this Windows account can run the program elevated (TUN mode needs that).
//
// An administrator under UAC runs with a filtered token whose linked token is the
// full one, and the consent prompt asks only for a yes. A standard account has no such
// token: its prompt asks for an administrator's name and password, and the copy it
// starts runs as that other account -- another %AppData% (an empty configuration),
// another HKCU, a web view that cannot start in this user's session. So a relaunch is
// offered only where the elevated copy is the same user.

#include <optional>

namespace orlo::win {

// TOKEN_ELEVATION_TYPE of the process token, or Unknown when it cannot be read.
enum class TokenElevationKind {
    Unknown,
    Default,  // no split token: UAC off, a standard account, or the built-in Administrator
    Full,     // the elevated half of a split token: elevated now
    Limited,  // the filtered half of a split token: an administrator (or another
              // privileged group) not elevated now
};

// What the process token says about the account.
struct AccountToken {
    TokenElevationKind elevation = TokenElevationKind::Unknown;
    // The token itself counts as a member of Administrators (a filtered token does
    // not: there the group is deny-only). Nothing when the check failed.
    std::optional<bool> administrator;
    // The linked token (the full half of a split token) is a member of Administrators.
    // Nothing when there is no linked token or the check failed.
    std::optional<bool> linkedAdministrator;
};

// The decision: elevated already; or a split token whose full half is an
// administrator; or an unsplit token that is an administrator itself. Where the token
// cannot tell (a failed query), the answer is yes: the consent prompt then decides,
// as it did before this check existed.
bool canElevate(const AccountToken& token);

// The current process token, read through GetTokenInformation and CheckTokenMembership.
AccountToken currentAccountToken();

// canElevate(currentAccountToken()).
bool canElevate();

}  // namespace orlo::win
