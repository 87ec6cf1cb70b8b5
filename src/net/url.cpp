/*
 * Turns the text of an absolute http or https URL into a Url, writes a Url back as text, and
 * resolves a reference against a base Url. Parsing peels the text from the left: scheme,
 * authority, then path and query as one target, with the fragment and any userinfo dropped.
 * resolveReference returns text that has not been through parseUrl, so it may carry another scheme
 * and has to be parsed before its parts can be used.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>

namespace orlo::net {

namespace {

bool fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
}

// Returning nullopt_t lets parseUrl store the reason and return an empty optional in one
// statement.
std::nullopt_t noUrl(std::string* error, const char* why) {
    fail(error, why);
    return std::nullopt;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Taking the bytes as unsigned keeps those from 0x80 up, such as UTF-8 text, from comparing as
// negative and being rejected.
bool hasBadCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// "scheme:" at the start of a reference (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )).
bool startsWithScheme(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    // A "/" or "?" before the colon ends the test, so "a/b:c" counts as a relative path.
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string_view withoutFragment(std::string_view s) { return s.substr(0, s.find('#')); }

bool parsePort(std::string_view digits, int& port) {
    // Five digits give at most 99999, so `value` cannot overflow; `port` is written only on
    // success.
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// Splits "host[:port]" or "[v6][:port]" (userinfo already removed).
bool parseHostPort(std::string_view authority, Url& url, std::string* error) {
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(error, "unclosed IPv6 literal in URL");
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail(error, "bad text after IPv6 literal in URL");
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail(error, "no host in URL");
    url.host = std::string(host);
    // The default depends on the scheme, which parseUrl has already set; a port in the text then
    // replaces it.
    url.port = url.https() ? 443 : 80;
    // "host:" with an empty port means the default port, as most clients read it.
    if (!port.empty() && !parsePort(port, url.port)) return fail(error, "bad port in URL");
    return true;
}

// RFC 3986 section 5.2.4 on an absolute path.
std::string removeDotSegments(std::string_view input) {
    std::string out;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // For "/a/b/../c", `out` is "/a/b" when "/../c" is left: the input becomes "/c", `out`
            // is cut back to "/a", and the result is "/a/c". With no segment left to drop, `out`
            // just stays empty, so "/../a" gives "/a".
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts past a leading "/", since finding that one would give an empty
            // segment and the loop would never end.
            const auto next = input.find('/', input.front() == '/' ? 1 : 0);
            const auto seg = input.substr(0, next);
            out.append(seg);
            input.remove_prefix(seg.size());
        }
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::hostHeader() const {
    std::string h;
    if (ipv6Literal()) h.append(1, '[').append(host).append(1, ']');
    else h = host;
    const int defaultPort = https() ? 443 : 80;
    if (port != defaultPort) h += ":" + std::to_string(port);
    return h;
}

std::string Url::toString() const { return scheme + "://" + hostHeader() + target; }

std::optional<Url> parseUrl(std::string_view text, std::string* error) {
    if (text.empty()) return noUrl(error, "empty URL");
    if (hasBadCharacter(text)) return noUrl(error, "white space or control character in URL");
    const auto sep = text.find("://");
    // The colon is passed along because startsWithScheme looks for it.
    if (sep == std::string_view::npos || !startsWithScheme(text.substr(0, sep + 1)))
        return noUrl(error, "URL has no scheme");
    Url url;
    url.scheme = lower(text.substr(0, sep));
    if (url.scheme != "http" && url.scheme != "https")
        return noUrl(error, "unsupported URL scheme");
    std::string_view rest = withoutFragment(text.substr(sep + 3));
    // npos is the largest value, so min picks whichever delimiter exists, or npos when neither
    // does.
    const auto authorityEnd = std::min(rest.find('/'), rest.find('?'));
    std::string_view authority = rest.substr(0, authorityEnd);
    // The last "@" ends the userinfo; one in the path or query is outside `authority` and stays.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!parseHostPort(authority, url, error)) return std::nullopt;
    std::string_view target = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (target.empty() || target.front() == '?') url.target.append(1, '/');
    url.target.append(target);
    return url;
}

std::optional<std::string> resolveReference(const Url& base, std::string_view reference) {
    std::string_view ref = withoutFragment(reference);
    if (hasBadCharacter(ref)) return std::nullopt;
    if (startsWithScheme(ref)) return std::string(ref);
    if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);

    const std::string origin = base.scheme + "://" + base.hostHeader();
    const auto baseQuery = base.target.find('?');
    const std::string basePath = base.target.substr(0, baseQuery);
    // A reference that was only a fragment is empty by now and yields the base with its query.
    if (ref.empty()) return origin + base.target;
    if (ref.front() == '?') return origin + basePath + std::string(ref);

    const auto refQuery = ref.find('?');
    const std::string_view refPath = ref.substr(0, refQuery);
    const std::string query = refQuery == std::string_view::npos ? "" : std::string(ref.substr(refQuery));
    std::string merged;
    if (refPath.front() == '/') {
        merged = std::string(refPath);
    } else {
        // The base path is kept up to its last "/": "/a/b" with "c" gives "/a/c".
        merged = basePath.substr(0, basePath.rfind('/') + 1) + std::string(refPath);
    }
    // The query is added after the dot segments are removed, so a "/../" inside it survives.
    return origin + removeDotSegments(merged) + query;
}

}  // namespace orlo::net
