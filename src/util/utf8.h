#pragma once
// Repairing UTF-8 text before it meets code that refuses ill-formed bytes.

#include <string>
#include <string_view>

namespace orlo {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one U+FFFD per
// maximal subpart (the practice of the WHATWG Encoding standard and of Unicode's
// "U+FFFD substitution of maximal subparts"): a truncated sequence becomes one
// U+FFFD, a byte that can never start or continue a sequence becomes one each.
// Surrogate code points (ED A0..BF xx) and overlong forms count as ill-formed.
std::string toValidUtf8(std::string_view text);

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace orlo
