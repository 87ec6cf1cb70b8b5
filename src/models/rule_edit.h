#pragma once
// The edits the control page makes to the user's routing rules and the two rule
// switches: add a rule, remove rules, set the switches.

#include <optional>
#include <string>

#include "models/app_config.h"

namespace orlo {

// The members of one rules request. `action` is "add", "remove" or "flags"
// (compared exactly); anything else leaves the configuration as it is.
struct RuleEdit {
    std::string action;
    std::string pattern;
    std::string ruleAction;
    std::optional<bool> bypassAppleCN;  // absent or null: unchanged
    std::optional<bool> blockQuic;      // absent or null: unchanged
};

// Applies `edit` to `config`. Never fails; an edit that does not apply changes
// nothing. The caller saves the configuration and reloads the core afterwards.
void applyRuleEdit(AppConfig& config, const RuleEdit& edit);

}  // namespace orlo
