#pragma once
// The program's one command-line switch.

#include <string>
#include <vector>

namespace orlo {

inline constexpr char kAutoConnectSwitch[] = "--auto-connect";

// True when any argument after the program's own path is exactly "--auto-connect"
// (byte for byte: no other letter case, no "=value", no single hyphen). `args`
// excludes the program path.
bool hasAutoConnectSwitch(const std::vector<std::string>& args);

}  // namespace orlo
