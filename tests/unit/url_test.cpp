/*
 * Table-driven checks of URL parsing and of resolving a redirect location against a base URL. The
 * parsed base feeds the resolver, which returns a whole URL as text, so the redirect cases also
 * rely on the parser being right.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace orlo::net {
namespace {

TEST(Url, ParsesHttpAndHttpsUrls) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* target;
        const char* hostHeader;
    };
    // The scheme is lowercased but the host keeps its case; user info and fragment are dropped.
    // hostHeader() omits the scheme's default port even when the text spells it out (https with
    // :443), and puts back the brackets that host loses for IPv6.
    const Case cases[] = {
        {"http://127.0.0.1:38422/api/quota", "http", "127.0.0.1", 38422, "/api/quota", "127.0.0.1:38422"},
        {"HTTPS://Example.com", "https", "Example.com", 443, "/", "Example.com"},
        {"https://example.com:443/a?b=c#frag", "https", "example.com", 443, "/a?b=c", "example.com"},
        {"http://example.com?x=1", "http", "example.com", 80, "/?x=1", "example.com"},
        {"http://user:pw@example.com:8080/p", "http", "example.com", 8080, "/p", "example.com:8080"},
        {"http://[::1]:9000/v6", "http", "::1", 9000, "/v6", "[::1]:9000"},
        {"http://example.com:/p", "http", "example.com", 80, "/p", "example.com"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        std::string error;
        auto url = parseUrl(tc.text, &error);
        // ASSERT, since url is dereferenced below; a failure also skips the remaining rows.
        ASSERT_TRUE(url) << error;
        EXPECT_EQ(url->scheme, tc.scheme);
        EXPECT_EQ(url->host, tc.host);
        EXPECT_EQ(url->port, tc.port);
        EXPECT_EQ(url->target, tc.target);
        EXPECT_EQ(url->hostHeader(), tc.hostHeader);
    }
}

TEST(Url, RefusesWhatCannotBeRequested) {
    for (const char* text : {"", "example.com/api", "ftp://example.com/", "file:///etc/passwd", "http://",
                             "http:///path", "http://:80/", "http://h:0/", "http://h:65536/", "http://h:1a/",
                             "http://[::1/", "http://[::1]x/", "http://exa mple.com/", "http://h/a\tb",
                             "://h/", "1http://h/"}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseUrl(text, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Url, ResolvesRedirectLocations) {
    const auto base = parseUrl("http://api.test:8080/a/b/quota?x=1");
    ASSERT_TRUE(base);
    struct Case {
        const char* location;
        const char* expected;
    };
    // A relative path replaces what follows the base's last slash: "../up" on /a/b/quota starts
    // from /a/b/, drops b and gives /a/up. Surplus ".." steps stop at the root. Only an empty
    // location keeps the base's query.
    const Case cases[] = {
        {"https://other.test/q", "https://other.test/q"},
        {"//cdn.test/q", "http://cdn.test/q"},
        {"/root", "http://api.test:8080/root"},
        {"/root?y=2#f", "http://api.test:8080/root?y=2"},
        {"?y=2", "http://api.test:8080/a/b/quota?y=2"},
        {"next", "http://api.test:8080/a/b/next"},
        {"./next", "http://api.test:8080/a/b/next"},
        {"../up", "http://api.test:8080/a/up"},
        {"../../../../top", "http://api.test:8080/top"},
        {"c/./d/../e", "http://api.test:8080/a/b/c/e"},
        {"..", "http://api.test:8080/a/"},
        {"", "http://api.test:8080/a/b/quota?x=1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.location);
        auto resolved = resolveReference(*base, tc.location);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(*resolved, tc.expected);
    }
    EXPECT_FALSE(resolveReference(*base, "/bad path"));
}

}  // namespace
}  // namespace orlo::net
