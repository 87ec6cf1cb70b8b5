#pragma once
// Comparison of a secret with a text that someone else supplied, in time that does
// not depend on where the two differ.

#include <string_view>

namespace orlo {

// True when `given` equals `secret` exactly (same length, same bytes). The time
// taken depends only on the length of `secret`: every byte is looked at, with no
// early exit at the first difference, and a length mismatch is folded into the
// same result instead of returning early.
bool constantTimeEquals(std::string_view given, std::string_view secret);

}  // namespace orlo
