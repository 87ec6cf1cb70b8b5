#pragma once
// One request of fetchUrl's redirect chain, implemented per platform
// (fetch_hop_posix.cpp over Beast and OpenSSL, fetch_hop_windows.cpp over WinHTTP).

#include <chrono>
#include <cstddef>
#include <string>

#include "net/url.h"

namespace orlo::net::detail {

struct FetchHop {
    bool replied = false;  // a status line and headers arrived
    int status = 0;
    std::string location;  // the Location header, when the status redirects
    std::string body;      // at most maxBody bytes; empty for a redirect that is followed
    std::string error;
};

// The statuses whose Location is followed.
inline bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GETs `url` and, unless the reply is a redirect with a Location, reads at most
// maxBody bytes of its body. Everything ends by `deadline`; a body cut short by a
// failure or the deadline keeps what was read.
FetchHop fetchOnce(const Url& url, std::chrono::steady_clock::time_point deadline, std::size_t maxBody);

}  // namespace orlo::net::detail
