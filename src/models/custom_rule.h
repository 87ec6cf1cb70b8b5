#pragma once
// One user routing rule and the pattern helpers that decide how it renders.

#include <string>

namespace orlo {

struct CustomRule {
    std::string Pattern;
    std::string Action;

    bool operator==(const CustomRule&) const = default;

    // The rendered form of this rule. When produced is false both texts are empty.
    struct Lines {
        std::string ruleLine;
        std::string filterEntry;
        bool produced = false;
    };
    Lines ToMihomoLines() const;
};

}  // namespace orlo
