#pragma once
// Writing JSON text: the one place that decides how the program's JSON looks.
//
// Strings are escaped so the text can sit inside an HTML page or a script without
// ending it: <, > and & become \u003c, \u003e and \u0026, and U+2028 and U+2029
// (line terminators for older JavaScript) become \u2028 and \u2029. Bytes that are
// not valid UTF-8 are written as U+FFFD, one per maximal subpart.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orlo::json {

// `value` as JSON text: compact when indent is negative, else one member or element
// per line indented by `indent` spaces per level, with no line break at the end.
std::string writeText(const nlohmann::ordered_json& value, int indent = -1);
std::string writeText(const nlohmann::json& value, int indent = -1);

// Applies the escapes above to text that nlohmann's dumper produced. Safe on the
// whole document: the dumper leaves <, >, & and the two separators only inside
// strings, and its output is valid UTF-8, so the bytes E2 80 A8/A9 are always those
// characters.
std::string escapeDumpedText(std::string_view dumped);

}  // namespace orlo::json
