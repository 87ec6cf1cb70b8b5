#pragma once
// The persisted configuration record ("app_config.json") with its loader and writer.

#include <cstdint>
#include <string>
#include <vector>

#include "models/custom_rule.h"

namespace orlo {

struct AppConfig {
    std::string APIBaseURL;
    std::string ServerIP;
    std::int64_t ServerPort = 443;
    std::string UUID;
    std::string PublicKey;
    std::string ShortID;
    std::string SNI;
    std::string SpiderX;
    std::string QuotaURL;
    std::string Mode;
    bool TunEnabled = false;
    bool AllowLan = false;
    bool BypassAppleCN = true;
    bool BlockQuic = true;
    std::vector<CustomRule> CustomRules;

    bool operator==(const AppConfig&) const = default;

    // The service's API base without trailing "/": APIBaseURL, else the scheme and
    // host of QuotaURL, else the built-in base.
    std::string ResolvedAPIBaseURL() const;
};

AppConfig DefaultAppConfig();

// Never fails: unreadable or malformed files leave the built-in defaults.
AppConfig LoadAppConfig(const std::string& path, const std::string& seedPath);

// Returns an empty string on success, else a description of the failure.
std::string SaveAppConfig(const std::string& path, const AppConfig& config);

// The exact bytes SaveAppConfig writes.
std::string EncodeAppConfig(const AppConfig& config);

}  // namespace orlo
