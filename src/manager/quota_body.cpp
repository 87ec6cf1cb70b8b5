#include "manager/quota_body.h"

#include <nlohmann/json.hpp>

namespace orlo {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

bool isEmbeddableJson(std::string_view text) {
    // nlohmann's reader skips a mark at the start itself, and it takes a NUL byte for
    // the end of its input (accepting "{}\0junk"), so both are refused first. A NUL
    // never stands in JSON text: inside a string it must be escaped.
    if (text.substr(0, kBom.size()) == kBom || text.find('\0') != std::string_view::npos) return false;
    return nlohmann::json::accept(text);
}

std::optional<std::string> embeddableJson(std::string body) {
    if (std::string_view(body).substr(0, kBom.size()) == kBom) body.erase(0, kBom.size());
    if (!isEmbeddableJson(body)) return std::nullopt;
    return body;
}

}  // namespace orlo
