// The error line of the settings operations, and the configuration save they share.

#include "manager/settings_outcome.h"

#include <algorithm>

#include "manager/vpn_manager.h"

namespace orlo {

void SettingsOutcome::fail(std::string text) {
    // One folder that cannot be written fails every save of an operation alike.
    if (std::find(failures.begin(), failures.end(), text) == failures.end()) failures.push_back(std::move(text));
}

void SettingsOutcome::save(std::string failureText) {
    if (failureText.empty()) {
        settle(kErrSaveSettings);
    } else {
        fail(std::move(failureText));
    }
}

std::string settingsErrorLine(const std::string& line, const SettingsOutcome& outcome) {
    if (outcome.failed()) {
        std::string joined;
        for (const auto& text : outcome.failures) {
            if (!joined.empty()) joined += "；";
            joined += text;
        }
        return joined;
    }
    for (const std::string_view kind : outcome.settled)
        if (line.rfind(kind, 0) == 0) return {};
    return line;
}

std::string rulesNotLoadedText(const std::string& reason) {
    return reason.empty() ? std::string(kErrRulesNotLoaded) : std::string(kErrRulesNotLoaded) + ": " + reason;
}

// Under mu, as every save: two saves never overlap, and the file gets the record
// as it is at this moment.
std::string VPNManager::saveConfigLocked() {
    const std::string error = SaveAppConfig(configPath_, config);
    return error.empty() ? std::string() : kErrSaveSettings + error;
}

}  // namespace orlo
