/*
 * An empty body, so callers need no platform check.
 */
#include "util/stack_guarantee.h"

namespace orlo {

void keepStackForCrashHandler() noexcept {}

}  // namespace orlo
