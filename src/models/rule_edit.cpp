#include "models/rule_edit.h"

#include <utility>
#include <vector>

#include "models/rule_patterns.h"

namespace orlo {
namespace {

// Rules are compared by their normalised patterns, never by the stored text, so
// "A.COM" from a hand-edited file and "a.com" are the same rule.
std::vector<CustomRule> withoutPattern(const std::vector<CustomRule>& rules,
                                       const std::string& normalized) {
    std::vector<CustomRule> kept;
    kept.reserve(rules.size() + 1);
    for (const CustomRule& rule : rules) {
        if (NormalizePattern(rule.Pattern) != normalized) kept.push_back(rule);
    }
    return kept;
}

void addRule(AppConfig& config, const RuleEdit& edit) {
    std::string normalized = NormalizePattern(edit.pattern);
    if (!isUsablePattern(normalized)) return;
    std::vector<CustomRule> rules;
    rules.reserve(config.CustomRules.size() + 1);
    // The new rule goes first: the core applies the first line that matches.
    rules.push_back(CustomRule{normalized, normalizeRuleAction(edit.ruleAction)});
    for (CustomRule& rule : withoutPattern(config.CustomRules, normalized)) {
        rules.push_back(std::move(rule));
    }
    config.CustomRules = std::move(rules);
}

void removeRules(AppConfig& config, const RuleEdit& edit) {
    // Even an empty normalised pattern is removed: it clears stored rules that
    // render nothing.
    config.CustomRules = withoutPattern(config.CustomRules, NormalizePattern(edit.pattern));
}

void setFlags(AppConfig& config, const RuleEdit& edit) {
    if (edit.bypassAppleCN) config.BypassAppleCN = *edit.bypassAppleCN;
    if (edit.blockQuic) config.BlockQuic = *edit.blockQuic;
}

}  // namespace

void applyRuleEdit(AppConfig& config, const RuleEdit& edit) {
    if (edit.action == "add") {
        addRule(config, edit);
    } else if (edit.action == "remove") {
        removeRules(config, edit);
    } else if (edit.action == "flags") {
        setFlags(config, edit);
    }
}

}  // namespace orlo
