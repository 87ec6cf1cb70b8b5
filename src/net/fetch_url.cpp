// fetchUrl's redirect chain; each request of it is made by the platform's fetchOnce.

#include <exception>

#include "net/fetch_hop.h"
#include "net/http_client.h"

namespace orlo::net {

namespace {

FetchResult failed(std::string error) {
    FetchResult result;
    result.error = std::move(error);
    return result;
}

}  // namespace

FetchResult fetchUrl(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBody,
                     int maxRedirects) {
    // One fixed deadline is shared by the whole chain: time used up by one hop is gone for those
    // after it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string error;
    auto current = parseUrl(url, &error);
    if (!current) return failed(error);
    try {
        // redirects counts the redirects already followed. With maxRedirects = 10 up to 11
        // requests go out, and a redirect in the 11th reply is the error; with 0 the first
        // redirect already is.
        for (int redirects = 0;; ++redirects) {
            detail::FetchHop hop = detail::fetchOnce(*current, deadline, maxBody);
            if (!hop.replied) return failed(hop.error);
            // A redirect status without a Location leaves nowhere to go, so that reply is returned
            // as the final one.
            if (!detail::isRedirectStatus(hop.status) || hop.location.empty()) {
                FetchResult result;
                result.replied = true;
                result.status = hop.status;
                result.body = std::move(hop.body);
                return result;
            }
            if (redirects >= maxRedirects)
                return failed("stopped after " + std::to_string(maxRedirects) + " redirects");
            // A relative Location is resolved against the URL of the hop that sent it, which after
            // the first redirect is no longer the caller's URL.
            const auto next = resolveReference(*current, hop.location);
            if (!next) return failed("bad Location header in redirect");
            current = parseUrl(*next, &error);
            if (!current) return failed("redirect to a bad URL: " + error);
        }
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace orlo::net
