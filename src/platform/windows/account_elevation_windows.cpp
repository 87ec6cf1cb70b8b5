#include "platform/windows/account_elevation_windows.h"

#include <windows.h>

#include "platform/windows/handle_windows.h"
#include "platform/windows/system_library_windows.h"

namespace orlo::win {
namespace {

constexpr wchar_t kAdvapi[] = L"advapi32.dll";

// The current process token's pseudo-handle: nothing to open or close.
HANDLE currentProcessToken() {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
}

// Membership of BUILTIN\Administrators; `token` null: the calling thread's own token.
// A group present only as deny-only (a filtered token) is not membership.
std::optional<bool> memberOfAdministrators(HANDLE token) {
    const auto createSid = ORLO_SYSTEM_FN(kAdvapi, CreateWellKnownSid);
    const auto check = ORLO_SYSTEM_FN(kAdvapi, CheckTokenMembership);
    if (!createSid || !check) return std::nullopt;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!createSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return std::nullopt;
    BOOL member = FALSE;
    if (!check(token, sid, &member)) return std::nullopt;
    return member != FALSE;
}

}  // namespace

bool canElevate(const AccountToken& token) {
    switch (token.elevation) {
        case TokenElevationKind::Full:
            return true;
        case TokenElevationKind::Limited:
            return token.linkedAdministrator.value_or(true);
        case TokenElevationKind::Default:
            return token.administrator.value_or(true);
        case TokenElevationKind::Unknown:
            break;
    }
    return true;
}

AccountToken currentAccountToken() {
    AccountToken facts;
    const auto query = ORLO_SYSTEM_FN(kAdvapi, GetTokenInformation);
    if (!query) return facts;
    TOKEN_ELEVATION_TYPE type{};
    DWORD length = 0;
    if (query(currentProcessToken(), TokenElevationType, &type, sizeof type, &length) && length == sizeof type) {
        switch (type) {
            case TokenElevationTypeDefault: facts.elevation = TokenElevationKind::Default; break;
            case TokenElevationTypeFull: facts.elevation = TokenElevationKind::Full; break;
            case TokenElevationTypeLimited: facts.elevation = TokenElevationKind::Limited; break;
        }
    }
    facts.administrator = memberOfAdministrators(nullptr);
    if (facts.elevation == TokenElevationKind::Limited) {
        // For a process that is not elevated this is an identification token: enough
        // to check its groups, not to act with it.
        TOKEN_LINKED_TOKEN linked{};
        if (query(currentProcessToken(), TokenLinkedToken, &linked, sizeof linked, &length) && linked.LinkedToken) {
            const UniqueHandle owned(linked.LinkedToken);
            facts.linkedAdministrator = memberOfAdministrators(owned.get());
        }
    }
    return facts;
}

bool canElevate() {
    return canElevate(currentAccountToken());
}

}  // namespace orlo::win
