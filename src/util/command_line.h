#pragma once
// The program's command-line switches.

#include <optional>
#include <string>
#include <vector>

namespace orlo {

inline constexpr char kAutoConnectSwitch[] = "--auto-connect";
// The run the log-on safety net starts: hand the user's proxy back, show nothing, end.
inline constexpr char kRestoreProxySwitch[] = "--restore-proxy";

// "--start-as-user PATH": the installer's way to start the program after an upgrade:
// start the program at PATH as the desktop's user (never with the installer's own
// elevation), show nothing, end (platform/windows/start_as_user_windows.h).
inline constexpr char kStartAsUserSwitch[] = "--start-as-user";

// True when any argument after the program's own path is exactly "--auto-connect"
// (byte for byte: no other letter case, no "=value", no single hyphen). `args`
// excludes the program path.
bool hasAutoConnectSwitch(const std::vector<std::string>& args);
// The same test for "--restore-proxy".
bool hasRestoreProxySwitch(const std::vector<std::string>& args);
// The argument after the first exactly "--start-as-user", when there is one and it is
// not empty; nullopt otherwise.
std::optional<std::string> startAsUserTarget(const std::vector<std::string>& args);

}  // namespace orlo
