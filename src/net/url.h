#pragma once
// The small URL model the HTTP client needs: absolute http and https URLs, and the
// resolution of a redirect's Location against the URL that answered it.

#include <optional>
#include <string>
#include <string_view>

namespace orlo::net {

struct Url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // host name or IPv4 text; an IPv6 literal without brackets
    int port = 0;        // explicit port, else 80 or 443 by scheme
    std::string target;  // path (at least "/") and "?query"; no fragment

    bool https() const { return scheme == "https"; }
    bool ipv6Literal() const { return host.find(':') != std::string::npos; }
    // The value of the Host header: the host, with ":port" unless it is the default.
    std::string hostHeader() const;
    // scheme://host[:port]target
    std::string toString() const;
};

// Parses an absolute http:// or https:// URL. A userinfo part is dropped, the
// fragment is dropped. Returns nullopt with the reason in *error for anything else:
// another scheme, no host, a bad port, white space or control characters.
std::optional<Url> parseUrl(std::string_view text, std::string* error = nullptr);

// Resolves a reference (a Location header: absolute, scheme-relative, absolute-path,
// query-only or relative-path) against `base`, removing "." and ".." segments.
// Returns the absolute URL text, or nullopt when the reference is malformed.
std::optional<std::string> resolveReference(const Url& base, std::string_view reference);

}  // namespace orlo::net
