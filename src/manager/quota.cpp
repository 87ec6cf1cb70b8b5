// Polling the service's traffic-quota document: once at start-up, then on a fixed
// period, and on demand. The document is not interpreted; its bytes are kept for
// the page, which gets them embedded as a JSON value in the state reply.

#include <algorithm>

#include "manager/quota_body.h"
#include "manager/vpn_manager.h"
#include "net/http_client.h"
#include "util/log.h"

namespace orlo {
namespace {

constexpr char kQuotaPath[] = "/api/quota";
constexpr std::size_t kQuotaBodyLimit = 65536;
constexpr int kQuotaMaxRedirects = 10;

constexpr char kErrRefreshFailed[] = "刷新失败";
constexpr char kErrBadReply[] = "流量接口异常";

}  // namespace

void VPNManager::RefreshQuota() {
    const std::string url = configCopy().ResolvedAPIBaseURL() + kQuotaPath;
    // A base from which no URL can be formed comes back as "no reply", like a
    // transport failure: the error text is set and nothing else changes.
    net::FetchResult reply = net::fetchUrl(url, options_.quotaTimeout, kQuotaBodyLimit, kQuotaMaxRedirects);

    std::optional<std::string> document;
    if (reply.replied && reply.status == 200) document = embeddableJson(std::move(reply.body));

    // A service that is down all day fails every refresh alike: a line a minute at most.
    if (!reply.replied) {
        if (failureLog_.allow("quota no reply")) log::warn("quota: no reply from ", log::urlForLog(url), ": ", reply.error);
    } else if (!document && failureLog_.allow("quota status " + std::to_string(reply.status))) {
        log::warn("quota: ", log::urlForLog(url), " answered ", reply.status,
                  reply.status == 200 ? " with a body that is not one JSON value" : "");
    }

    StateWrite lock(*this);
    if (!reply.replied) {
        quotaErr = kErrRefreshFailed;
    } else if (document) {
        quotaRaw = std::make_shared<const std::string>(std::move(*document));
        quotaErr.clear();
    } else {
        // Another status, or a 200 whose body is not one JSON value (also one cut at
        // the size limit): the previous document stays.
        quotaErr = kErrBadReply;
    }
}

void VPNManager::quotaLoop() {
    // The refreshes run inside the loop, so the loop's own never overlap. Ticks keep
    // to the period's grid; a refresh that overruns skips the ticks it missed.
    const auto period = std::max(options_.quotaPeriod, std::chrono::milliseconds(1));
    auto next = std::chrono::steady_clock::now();
    while (!shuttingDown_) {
        RefreshQuota();
        const auto now = std::chrono::steady_clock::now();
        do next += period;
        while (next <= now);
        if (!pauseFor(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
    }
}

}  // namespace orlo
