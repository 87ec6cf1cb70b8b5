/*
 * Serialises both nlohmann JSON types through one template, then makes a second pass over the
 * finished text to replace the characters that could end a surrounding page or script.
 */
#include "models/json_text.h"

#include <nlohmann/json.hpp>

namespace orlo::json {

namespace {

template <typename Json>
std::string dump(const Json& value, int indent) {
    // error_handler_t::replace writes U+FFFD for ill-formed UTF-8 (maximal subparts),
    // where the default would throw.
    return escapeDumpedText(value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
}

}  // namespace

std::string writeText(const nlohmann::ordered_json& value, int indent) { return dump(value, indent); }
std::string writeText(const nlohmann::json& value, int indent) { return dump(value, indent); }

std::string escapeDumpedText(std::string_view dumped) {
    std::string out;
    // The extra eighth is headroom for escapes, each of which takes six bytes; more of them only
    // cost a reallocation.
    out.reserve(dumped.size() + dumped.size() / 8);
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        const char c = dumped[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && dumped.substr(i + 1, 2) == "\x80\xA8") {
            out += "\\u2028";
            // With the loop's own step this passes all three bytes of the separator, so none is
            // copied after its escape.
            i += 2;
        } else if (c == '\xE2' && dumped.substr(i + 1, 2) == "\x80\xA9") {
            out += "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace orlo::json
