#pragma once
// The program's command-line switches.

#include <string>
#include <vector>

namespace orlo {

inline constexpr char kAutoConnectSwitch[] = "--auto-connect";
// The run the log-on safety net starts: hand the user's proxy back, show nothing, end.
inline constexpr char kRestoreProxySwitch[] = "--restore-proxy";

// True when any argument after the program's own path is exactly "--auto-connect"
// (byte for byte: no other letter case, no "=value", no single hyphen). `args`
// excludes the program path.
bool hasAutoConnectSwitch(const std::vector<std::string>& args);
// The same test for "--restore-proxy".
bool hasRestoreProxySwitch(const std::vector<std::string>& args);

}  // namespace orlo
