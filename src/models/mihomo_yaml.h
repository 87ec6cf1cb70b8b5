#pragma once
// The proxy core's configuration document ("config.yaml"), rendered from the
// configuration as text, line by line: the exact characters are the format.

#include <string>

#include "models/app_config.h"

namespace orlo {

// Renders the document for `config`. Pure; cannot fail and validates nothing.
// When `controllerSecret` is not empty, a "secret: " line follows the
// "external-controller" line so the core's controller demands it.
std::string BuildMihomoYAML(const AppConfig& config, const std::string& controllerSecret = "");

}  // namespace orlo
