// PLACEHOLDER until the routing rules land: keeps the build linking.
#include "models/custom_rule.h"
namespace orlo {
CustomRule::Lines CustomRule::ToMihomoLines() const { return {}; }
}  // namespace orlo
