#include "util/secure_compare.h"

#include <cstddef>

namespace orlo {

bool constantTimeEquals(std::string_view given, std::string_view secret) {
    // Lengths are compared as data, not with a branch. Walking `secret` (not `given`)
    // keeps the loop length fixed; missing bytes of a short `given` compare as 0,
    // and the length difference alone already makes the result false.
    volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = diff | static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
    }
    return diff == 0;
}

}  // namespace orlo
