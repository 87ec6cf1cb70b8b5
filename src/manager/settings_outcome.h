#pragma once
// The error line for the settings the user changes (mode, TUN, LAN sharing, rules):
// a save that failed, a core that did not take the new rules, a global mode that
// could not be set. The page shows the line until something replaces or clears it.

#include <string>
#include <string_view>
#include <vector>

namespace orlo {

inline constexpr char kErrSaveSettings[] = "保存设置失败: ";
inline constexpr char kErrRulesNotLoaded[] = "规则已保存，但内核未能加载新规则";
inline constexpr char kErrGlobalMode[] = "全局模式设置失败，请重试";
inline constexpr char kErrSwitchMode[] = "切换模式失败，请重试";

// What one settings operation found: the texts of its failures, in the order they
// happened, and the kinds of failure (text prefixes) that its successes have made
// untrue, so that a line an earlier attempt left behind goes away.
struct SettingsOutcome {
    std::vector<std::string> failures;
    std::vector<std::string_view> settled;

    void fail(std::string text);
    void settle(std::string_view kind) { settled.push_back(kind); }
    // The result of one configuration save: empty when it worked, else its failure text.
    void save(std::string failureText);
    bool failed() const { return !failures.empty(); }
};

// The line after `outcome`: its failures joined by "；" when there are any; else
// `line` itself, or nothing when `line` is of a kind the outcome has settled.
std::string settingsErrorLine(const std::string& line, const SettingsOutcome& outcome);

// "规则已保存，但内核未能加载新规则", with ": " and the reason when one is known.
std::string rulesNotLoadedText(const std::string& reason);

}  // namespace orlo
