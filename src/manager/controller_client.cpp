// The manager's side of the proxy core's REST controller on 127.0.0.1: readiness,
// the GLOBAL selection, live mode switch and reload, latency, recent connections and
// the live traffic stream.
//
// Each call reads what it needs under the lock, releases it, talks to the core, and
// locks again only to store a result. Every request carries the per-run controller
// secret, which the rendered document makes the core demand; requests with a body
// also say that it is JSON. Nothing else is sent.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "manager/controller_replies.h"
#include "manager/controller_wait.h"
#include "manager/vpn_manager.h"
#include "models/json_lenient.h"
#include "models/mihomo_yaml.h"
#include "net/http_client.h"
#include "service_values.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace orlo {
namespace {

using namespace std::chrono_literals;

constexpr char kControllerHost[] = "127.0.0.1";
constexpr char kErrControllerTimeout[] = "内核启动超时，请重试或关闭 TUN 使用系统代理";

constexpr auto kSelectTimeout = 3000ms;
constexpr auto kSwitchModeTimeout = 3000ms;
constexpr auto kReloadTimeout = 5000ms;
constexpr auto kDelayTimeout = 8500ms;
constexpr auto kConnectionsTimeout = 3000ms;
constexpr std::size_t kMaxTrafficLine = 65536;

// The document's proxies, in the order the latency test tries them.
constexpr const char* kLatencyProxies[] = {"CloudCone-LA-CF", "CloudCone-LA-HY2", "CloudCone-LA"};

net::Headers controllerHeaders(const std::string& secret, bool jsonBody) {
    net::Headers headers{{"Authorization", "Bearer " + secret}};
    if (jsonBody) headers.emplace_back("Content-Type", "application/json");
    return headers;
}

// One request to the controller; nullopt when no reply came (the reason in *error).
std::optional<net::HttpResponse> requestController(int port, const std::string& secret, const std::string& method,
                                                   const std::string& target, std::string body,
                                                   std::chrono::milliseconds timeout, std::string* error = nullptr,
                                                   std::optional<std::chrono::milliseconds> connectTimeout = {}) {
    net::HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = controllerHeaders(secret, !body.empty());
    request.body = std::move(body);
    return net::httpRequest(kControllerHost, port, request, timeout, error, connectTimeout);
}

// A failed request in the log: the method, the route without its query, the status
// and the start of the body (the core's own message), or why no reply came. The
// same failure again within a minute is not repeated (a core that is gone answers
// every latency test, say, the same way).
void logControllerFailure(log::Throttle& throttle, const std::string& method, const std::string& target,
                          const std::optional<net::HttpResponse>& reply, const std::string& error) {
    const std::string route = target.substr(0, target.find('?'));
    if (reply) {
        if (reply->status >= 200 && reply->status < 300) return;
        if (!throttle.allow("controller " + method + route + std::to_string(reply->status))) return;
        std::string body = reply->body.substr(0, 200);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        log::warn("controller: ", method, " ", route, " answered ", reply->status, ": ", body);
    } else if (throttle.allow("controller " + method + route)) {
        log::warn("controller: ", method, " ", route, " got no reply: ", error.empty() ? "no reason given" : error);
    }
}

// requestController, with a failure logged through `throttle`.
std::optional<net::HttpResponse> callController(log::Throttle& throttle, int port, const std::string& secret,
                                                const std::string& method, const std::string& target, std::string body,
                                                std::chrono::milliseconds timeout, std::string* error = nullptr) {
    std::string reason;
    auto reply = requestController(port, secret, method, target, std::move(body), timeout, &reason);
    logControllerFailure(throttle, method, target, reply, reason);
    if (error) *error = reason;
    return reply;
}

// Why the core refused a request: nothing for a 2xx reply; else its "message", or
// the status when the body says nothing readable.
std::string refusal(const net::HttpResponse& reply) {
    if (reply.status >= 200 && reply.status < 300) return {};
    std::string message;
    if (auto root = json::parse(reply.body))
        json::readMembers(*root, {{"message", [&](auto& v) { json::readText(v, message); }}});
    message = trimSpace(message);
    return message.empty() ? "HTTP " + std::to_string(reply.status) : message;
}

// "delay" of a delay reply; 0 when the body does not read or has none.
std::int64_t readDelay(const std::string& body) {
    std::int64_t delay = 0;
    if (auto root = json::parse(body)) json::readMembers(*root, {{"delay", [&](auto& v) { json::readInt64(v, delay); }}});
    return delay;
}

}  // namespace

std::string VPNManager::waitForController(std::uint64_t generation) {
    ControllerWaitSchedule schedule;
    schedule.quickPhase = options_.controllerQuickPhase;
    schedule.quickInterval = options_.controllerQuickInterval;
    schedule.attemptTimeout = options_.controllerAttemptTimeout;
    schedule.pause = options_.controllerPause;
    schedule.attempts = options_.controllerAttempts;

    const auto begin = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    };
    for (;;) {
        const auto started = elapsed();
        const auto probe = controllerProbeAt(schedule, started);
        if (!probe) break;
        // Refused until the core listens: these failures are expected, and only the
        // wait's outcome is logged.
        const auto reply = requestController(options_.controllerPort, controllerSecret_, "GET", "/version", {},
                                             probe->timeout, nullptr, probe->connectTimeout);
        if (reply && reply->status == 200) return {};
        // The pause ends early when the attempt was abandoned (the core died or the
        // user disconnected) or the manager shuts down: nobody waits for the answer.
        // A probe that ran past its next start is followed at once, after that test.
        const auto ended = elapsed();
        const auto pause = nextControllerProbe(schedule, started, ended) - ended;
        const bool paused = pauseFor(std::max(pause, std::chrono::milliseconds::zero()),
                                     [&] { return coreGeneration != generation; });
        if (!paused) break;
    }
    log::warn("controller: no answer to GET /version after ", elapsed());
    return kErrControllerTimeout;
}

bool VPNManager::controllerAnswers(std::chrono::milliseconds timeout) {
    const auto reply = callController(failureLog_, options_.controllerPort, controllerSecret_, "GET", "/version", {}, timeout);
    return reply && reply->status == 200;
}

std::string VPNManager::closeCoreConnections() {
    std::string error;
    const auto reply = callController(failureLog_, options_.controllerPort, controllerSecret_, "DELETE", "/connections", {},
                                      options_.closeConnectionsTimeout, &error);
    if (!reply) return error.empty() ? std::string("no reply from the core's controller") : error;
    return refusal(*reply);
}

// A reply with an error status counts as a failure too: the core then says that
// GLOBAL was not changed ("proxy not exist", "Resource not found").
std::string VPNManager::setGlobalProxySelection() {
    std::string error;
    const auto reply = callController(failureLog_, options_.controllerPort, controllerSecret_, "PUT", "/proxies/GLOBAL",
                                      R"({"name":"PROXY"})", kSelectTimeout, &error);
    if (!reply) return error.empty() ? std::string("no reply from the core's controller") : error;
    return refusal(*reply);
}

std::string VPNManager::selectGlobalProxy() {
    if (setGlobalProxySelection().empty()) return {};
    return setGlobalProxySelection();
}

// A reply with an error status means the core kept the mode it ran ("Body invalid").
// No reply at all says nothing either way: the core may have switched and the answer
// been lost, so that is not taken as a refusal.
bool VPNManager::coreRefusesMode(const std::string& mode) {
    const auto reply = callController(failureLog_, options_.controllerPort, controllerSecret_, "PATCH", "/configs",
                                      R"({"mode":")" + mode + R"("})", kSwitchModeTimeout);
    return reply && !refusal(*reply).empty();
}

void VPNManager::holdGlobalOrFallBack(std::uint64_t attempt, std::uint64_t choice, SettingsOutcome& outcome) {
    if (selectGlobalProxy().empty()) {
        outcome.settle(kErrGlobalMode);
        return;
    }
    {
        std::lock_guard lock(mu);
        // A core the user has disconnected since fails every request; nothing to report.
        if (coreGeneration != attempt || !isConnected) return;
        outcome.fail(kErrGlobalMode);
        if (modeChoice != choice || config.Mode != "global") return;  // the user has chosen again
    }
    // Rule mode routes by the rules, whatever GLOBAL holds; global mode with GLOBAL
    // left on DIRECT would send everything unproxied. The page shows rule mode only
    // once the core runs it: a core that refuses keeps running global mode.
    if (coreRefusesMode("rule")) return;
    StateWrite lock(*this);
    if (coreGeneration != attempt || modeChoice != choice || config.Mode != "global") return;
    config.Mode = "rule";
    outcome.save(saveConfigLocked());
}

void VPNManager::SwitchMode(const std::string& mode) {
    const std::string stored = mode == "global" ? "global" : "rule";
    SettingsOutcome outcome;
    std::uint64_t attempt = 0;
    std::uint64_t choice = 0;
    std::string running;  // the mode the core runs until it takes the new one
    {
        StateWrite lock(*this);
        running = config.Mode;
        config.Mode = stored;
        choice = ++modeChoice;
        outcome.save(saveConfigLocked());
        if (stored == "rule") outcome.settle(kErrGlobalMode);
        if (!isConnected) {
            // The document carries the mode at the next connect (or, while connecting,
            // the worker brings the core up to date once connected).
            outcome.settle(kErrSwitchMode);
            errorMsg = settingsErrorLine(errorMsg, outcome);
            return;
        }
        attempt = coreGeneration;
    }

    if (coreRefusesMode(stored)) {
        // The core still runs the mode it ran: the page keeps showing that one, and the
        // configuration keeps it too, unless the user has chosen again meanwhile.
        StateWrite lock(*this);
        if (coreGeneration != attempt || !isConnected) return;  // disconnected meanwhile: nothing to report
        outcome.fail(kErrSwitchMode);
        if (modeChoice == choice) {
            config.Mode = running;
            outcome.save(saveConfigLocked());
        }
        errorMsg = settingsErrorLine(errorMsg, outcome);
        return;
    }
    outcome.settle(kErrSwitchMode);
    if (stored == "global") holdGlobalOrFallBack(attempt, choice, outcome);
    StateWrite lock(*this);
    errorMsg = settingsErrorLine(errorMsg, outcome);
}

std::optional<std::string> VPNManager::reloadCore(const AppConfig& copy) {
    // Rendered with the same secret as at connect, or the reload would lock us out.
    if (std::string err = writeFileAtomically(yamlPath_, BuildMihomoYAML(copy, controllerSecret_), 0600);
        !err.empty())
        return err;
    const std::string body =
        nlohmann::json{{"path", yamlPath_}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string error;
    const auto reply = callController(failureLog_, options_.controllerPort, controllerSecret_, "PUT", "/configs?force=true",
                                      body, kReloadTimeout, &error);
    if (!reply) return error;
    if (std::string refused = refusal(*reply); !refused.empty()) return refused;
    return std::nullopt;
}

// The rule stays saved and live in the configuration whatever the core does; the
// error line says when the core did not take it.
void VPNManager::ReloadRules() {
    AppConfig copy;
    SettingsOutcome outcome;
    std::uint64_t attempt = 0;
    std::uint64_t choice = 0;
    {
        StateWrite lock(*this);
        copy = config;
        outcome.save(saveConfigLocked());
        if (!isConnected) {
            // The changed configuration reaches the core at the next connect.
            errorMsg = settingsErrorLine(errorMsg, outcome);
            return;
        }
        attempt = coreGeneration;
        choice = modeChoice;
    }

    const std::optional<std::string> notLoaded = reloadCore(copy);
    {
        std::lock_guard lock(mu);
        if (!notLoaded) {
            outcome.settle(kErrRulesNotLoaded);
        } else if (coreGeneration == attempt && isConnected && !outcome.failed()) {
            // After a failed save the save is what the line reports: "saved" would be
            // untrue, and the document beside the file usually failed alike.
            outcome.fail(rulesNotLoadedText(*notLoaded));
        }
    }
    if (copy.Mode == "global") holdGlobalOrFallBack(attempt, choice, outcome);
    StateWrite lock(*this);
    errorMsg = settingsErrorLine(errorMsg, outcome);
}

void VPNManager::TestLatency() {
    if (!connected()) {
        StateWrite lock(*this);
        latencyMs.reset();
        return;
    }
    for (const char* name : kLatencyProxies) {
        if (shuttingDown_) return;
        const std::string target =
            std::string("/proxies/") + name + "/delay?timeout=8000&url=" + service::kHealthCheckUrl;
        const auto reply = callController(failureLog_, options_.controllerPort, controllerSecret_, "GET", target, {}, kDelayTimeout);
        if (!reply) continue;
        const std::int64_t delay = readDelay(reply->body);
        if (reply->status == 200 && delay > 0) {
            StateWrite lock(*this);
            latencyMs = delay;
            return;
        }
    }
    if (!shuttingDown_ && failureLog_.allow("latency")) log::warn("latency test: no proxy answered");
}

std::vector<ConnectionItem> VPNManager::FetchConnections() {
    if (!connected()) return {};
    const auto reply = callController(failureLog_, options_.controllerPort, controllerSecret_, "GET", "/connections", {},
                                      kConnectionsTimeout);
    if (!reply) return {};
    return connectionRows(reply->body);
}

void VPNManager::stopTrafficLocked() {
    if (trafficStop) trafficStop();
    trafficStop = nullptr;
}

void VPNManager::startTrafficStream(std::optional<std::uint64_t> attempt) {
    net::CancelToken token;
    {
        std::lock_guard lock(mu);
        if (attempt && (coreGeneration != *attempt || shuttingDown_)) return;
        stopTrafficLocked();
        // Called under the lock (Disconnect, the watcher, shutdown): it only signals,
        // and wakes the stream's reconnect pause.
        trafficStop = [this, token] {
            token.cancel();
            wake_.notify_all();
        };
    }
    spawnBackground([this, token] {
        const net::Headers headers = controllerHeaders(controllerSecret_, false);
        const auto onLine = [&](std::string_view line) {
            if (token.cancelled()) return;
            const auto rates = readTrafficLine(line);
            if (!rates) return;  // not a traffic line: skipped
            StateWrite lock(*this);
            // Tested again under the lock, which the cancel also holds: once the stream
            // is cancelled (and Disconnect zeroes the rates) no late line is stored.
            if (token.cancelled()) return;
            upSpeed = rates->first;
            downSpeed = rates->second;
        };
        while (!token.cancelled()) {
            net::httpStreamLines(kControllerHost, options_.controllerPort, "/traffic", headers, token, onLine,
                                 kMaxTrafficLine);
            if (!token.cancelled() && failureLog_.allow("traffic"))
                log::warn("controller: GET /traffic ended; connecting again");
            if (!pauseFor(options_.trafficReconnectPause, [&] { return token.cancelled(); })) return;
        }
    });
}

}  // namespace orlo
