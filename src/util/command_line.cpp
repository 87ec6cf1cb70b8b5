#include "util/command_line.h"

#include <algorithm>

namespace orlo {

bool hasAutoConnectSwitch(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == kAutoConnectSwitch; });
}

}  // namespace orlo
