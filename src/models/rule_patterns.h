#pragma once
// The pattern grammar of the user's routing rules: the normaliser that reduces a
// pasted URL, host:port, wildcard or mixed-case text to the bare form the core
// needs (and that decides whether two rules are the same rule), and the two IPv4
// tests.

#include <string>
#include <string_view>

namespace orlo {

// Trims Unicode white space, lower-cases, drops a scheme, a path (unless the text
// before it is an IPv4 address, so "1.2.3.4/24" stays), a port (except after
// "kw:"), leading "*." and "." runs, and every "," and " ".
std::string NormalizePattern(std::string_view text);

// Dotted-decimal IPv4 address, nothing around it: four fields of one to three
// digits, 0-255, no leading zero.
bool IsIPv4(std::string_view text);

// An IPv4 address, optionally followed by "/" and a prefix length 0-32 (a sign and
// leading zeros are accepted; the stored text is not rewritten, only the rendered
// rule line writes the length in plain decimal).
bool IsIPv4OrCIDR(std::string_view text);

// A normalised pattern that may be stored and rendered: not empty and free of
// anything that would break a line of the core's document (see breaksYamlLine).
// The add edit refuses any other pattern, and a stored rule whose pattern fails
// this renders nothing. (An empty keyword, "kw:", passes but still renders nothing.)
bool isUsablePattern(std::string_view normalized);

// "PROXY" when the upper-cased action is exactly "PROXY", else "DIRECT" (no
// trimming: " proxy" is DIRECT).
std::string normalizeRuleAction(std::string_view action);

}  // namespace orlo
