#pragma once
// One hexadecimal digit, as percent-encoding and JSON's \u escapes spell them.

namespace orlo {

// The value of a hexadecimal digit (either case), or -1 for anything else.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace orlo
