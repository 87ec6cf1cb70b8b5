#pragma once
// What the user is told when the program cannot start: its local control server,
// through which alone it can be used, did not start. A double-click that shows
// nothing and ends quietly would leave the user guessing.

#include <string>
#include <string_view>

namespace orlo {

// The exit status of a start that could not serve its page (every other way out
// ends with 0).
inline constexpr int kStartFailureExitStatus = 1;

// "Orlo VPN 无法启动：本地控制服务未能启动（<detail>）", where `detail` is the server's
// own reason (which names the failing step and the system's error text).
std::string startFailureText(std::string_view detail);

}  // namespace orlo
