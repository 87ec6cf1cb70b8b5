#pragma once
// How outside text is put into the core's YAML document without changing its
// structure.

#include <string>
#include <string_view>

namespace orlo {

// `text` as a double-quoted string: backslash escapes for '"' and '\\', \a \b \f
// \n \r \t \v, \xNN for other characters below U+0020, for U+007F and for each
// byte that is not valid UTF-8, \uNNNN or \UNNNNNNNN for any other character that
// is not printable (categories L, M, N, P, S and the ASCII space); everything else
// as it is. The result is a valid YAML double-quoted scalar.
std::string quoteDoubleQuoted(std::string_view text);

// True when `text` holds something that a YAML reader would take as a line break
// or refuse outright anywhere in a line: a control character (category Cc,
// including tab and NEL), U+2028, U+2029, the non-characters U+FFFE and U+FFFF, or
// a byte that is not valid UTF-8. Text like this cannot stand unquoted in the
// document without adding, breaking or spoiling a line.
bool breaksYamlLine(std::string_view text);

// `text` as the value of a "key: value" line. Empty text and text that reads back
// as itself as a plain scalar are returned unchanged; anything else is returned as
// a YAML double-quoted scalar, with each invalid UTF-8 byte written as U+FFFD
// (YAML has no way to carry a raw byte).
std::string yamlValue(std::string_view text);

}  // namespace orlo
