// PLACEHOLDER until the configuration file lands: keeps the build linking.
#include "models/app_config.h"
namespace orlo {
std::string AppConfig::ResolvedAPIBaseURL() const { return APIBaseURL; }
AppConfig DefaultAppConfig() { AppConfig c; c.Mode = "rule"; c.SpiderX = "/"; return c; }
AppConfig LoadAppConfig(const std::string&, const std::string&) { return DefaultAppConfig(); }
std::string SaveAppConfig(const std::string&, const AppConfig&) { return "not implemented"; }
std::string EncodeAppConfig(const AppConfig&) { return {}; }
}  // namespace orlo
