#include "manager/quota_body.h"

#include <nlohmann/json.hpp>

namespace orlo {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

bool isEmbeddableJson(std::string_view text) {
    // nlohmann's reader skips a mark at the start itself, so it is refused first.
    return text.substr(0, kBom.size()) != kBom && nlohmann::json::accept(text);
}

std::optional<std::string> embeddableJson(std::string body) {
    if (std::string_view(body).substr(0, kBom.size()) == kBom) body.erase(0, kBom.size());
    if (!isEmbeddableJson(body)) return std::nullopt;
    return body;
}

}  // namespace orlo
