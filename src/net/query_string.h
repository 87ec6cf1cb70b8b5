#pragma once
// The query part of a request URL, decoded the way HTML forms encode it.

#include <string>
#include <string_view>

namespace orlo::net {

// The first value of parameter `name` in `rawQuery` (the text after "?"), or empty
// text when it is absent. Pairs are separated by "&"; a pair without "=" has an
// empty value; "+" stands for a space and "%XX" for a byte. A pair that holds ";"
// or a malformed "%" escape is skipped, as is an empty pair.
std::string firstQueryValue(std::string_view rawQuery, std::string_view name);

// Decodes one form-encoded component; false when a "%" escape is malformed.
bool decodeQueryComponent(std::string_view text, std::string& out);

}  // namespace orlo::net
