#pragma once
// The check a quota reply's body passes before it is stored: the stored bytes are
// embedded as they are in the state reply, so they must be one JSON value.

#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// True when `text` is one complete JSON value with nothing around it but JSON white
// space, so it can stand as it is inside another JSON text. A byte order mark is
// not allowed (readers skip one only at the very start of a whole text), nor is a
// NUL byte.
bool isEmbeddableJson(std::string_view text);

// The bytes of a quota reply as they can be stored: a leading UTF-8 byte order mark
// dropped (a service may well send one), and then they must pass isEmbeddableJson.
// Nothing when they do not.
std::optional<std::string> embeddableJson(std::string body);

}  // namespace orlo
