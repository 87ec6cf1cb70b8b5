/*
 * Finds switches in the argument list by comparing whole arguments, and reads the value that
 * follows one of them.
 */
#include "util/command_line.h"

#include <algorithm>

namespace orlo {

namespace {

bool hasSwitch(const std::vector<std::string>& args, const char* name) {
    return std::any_of(args.begin(), args.end(), [name](const std::string& a) { return a == name; });
}

}  // namespace

bool hasAutoConnectSwitch(const std::vector<std::string>& args) { return hasSwitch(args, kAutoConnectSwitch); }

bool hasRestoreProxySwitch(const std::vector<std::string>& args) { return hasSwitch(args, kRestoreProxySwitch); }

std::optional<std::string> startAsUserTarget(const std::vector<std::string>& args) {
    const auto at = std::find(args.begin(), args.end(), kStartAsUserSwitch);
    // The end checks come before the dereference. The next argument is taken as it is, even if it
    // looks like a switch.
    if (at == args.end() || at + 1 == args.end() || (at + 1)->empty()) return std::nullopt;
    return *(at + 1);
}

}  // namespace orlo
