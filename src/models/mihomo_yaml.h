#pragma once
// The proxy core's configuration document ("config.yaml"), rendered from the
// configuration as text, line by line: the exact characters are the format.

#include <string>

#include "models/app_config.h"

namespace orlo {

// The name the document gives the core's TUN adapter, so that the program can tell the
// core's own adapter coming and going from a change of the user's network
// (platform/system_events.h). Without it the core picks a name of its own.
inline constexpr char kTunDeviceName[] = "OrloVPN";

// Renders the document for `config`. Pure; cannot fail and validates nothing.
// When `controllerSecret` is not empty, a "secret: " line follows the
// "external-controller" line so the core's controller demands it.
std::string BuildMihomoYAML(const AppConfig& config, const std::string& controllerSecret = "");

}  // namespace orlo
