// The manager's side of the proxy core's REST controller on 127.0.0.1: readiness,
// the GLOBAL selection, live mode switch and reload, latency, recent connections and
// the live traffic stream.
//
// Each call reads what it needs under the lock, releases it, talks to the core, and
// locks again only to store a result. Every request carries the per-run controller
// secret, which the rendered document makes the core demand; requests with a body
// also say that it is JSON. Nothing else is sent.

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_set>

#include "manager/controller_replies.h"
#include "manager/vpn_manager.h"
#include "models/json_lenient.h"
#include "models/mihomo_yaml.h"
#include "net/http_client.h"
#include "service_values.h"
#include "util/atomic_file.h"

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
std::optional<net::HttpResponse> callController(int port, const std::string& secret, const std::string& method,
                                                const std::string& target, std::string body,
                                                std::chrono::milliseconds timeout, std::string* error = nullptr) {
    net::HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = controllerHeaders(secret, !body.empty());
    request.body = std::move(body);
    return net::httpRequest(kControllerHost, port, request, timeout, error);
}

// "delay" of a delay reply; 0 when the body does not read or has none.
std::int64_t readDelay(const std::string& body) {
    std::int64_t delay = 0;
    if (auto root = json::parse(body)) json::readMembers(*root, {{"delay", [&](auto& v) { json::readInt64(v, delay); }}});
    return delay;
}

}  // namespace

std::string VPNManager::waitForController(std::uint64_t generation) {
    for (int attempt = 0; attempt < options_.controllerAttempts; ++attempt) {
        const auto reply = callController(options_.controllerPort, controllerSecret_, "GET", "/version", {},
                                          options_.controllerAttemptTimeout);
        if (reply && reply->status == 200) return {};
        // The pause ends early when the attempt was abandoned (the core died or the
        // user disconnected) or the manager shuts down: nobody waits for the answer.
        const bool paused = pauseFor(options_.controllerPause, [&] { return coreGeneration != generation; });
        if (!paused) break;
    }
    return kErrControllerTimeout;
}

std::string VPNManager::setGlobalProxySelection() {
    std::string error;
    const auto reply = callController(options_.controllerPort, controllerSecret_, "PUT", "/proxies/GLOBAL",
                                      R"({"name":"PROXY"})", kSelectTimeout, &error);
    if (!reply) return error.empty() ? std::string("no reply from the core's controller") : error;
    return {};
}

void VPNManager::SwitchMode(const std::string& mode) {
    const std::string stored = mode == "global" ? "global" : "rule";
    bool wasConnected = false;
    {
        std::lock_guard lock(mu);
        config.Mode = stored;
        SaveAppConfig(configPath_, config);
        wasConnected = isConnected;
    }
    if (!wasConnected) return;  // the document carries the mode at the next connect

    callController(options_.controllerPort, controllerSecret_, "PATCH", "/configs",
                   R"({"mode":")" + stored + R"("})", kSwitchModeTimeout);
    if (stored == "global") setGlobalProxySelection();
}

void VPNManager::ReloadRules() {
    AppConfig copy;
    bool wasConnected = false;
    {
        std::lock_guard lock(mu);
        copy = config;
        SaveAppConfig(configPath_, config);
        wasConnected = isConnected;
    }
    if (!wasConnected) return;  // the changed configuration reaches the core at the next connect

    // Rendered with the same secret as at connect, or the reload would lock us out.
    writeFileAtomically(yamlPath_, BuildMihomoYAML(copy, controllerSecret_), 0600);
    const std::string body =
        nlohmann::json{{"path", yamlPath_}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    callController(options_.controllerPort, controllerSecret_, "PUT", "/configs?force=true", body, kReloadTimeout);
    if (copy.Mode == "global") setGlobalProxySelection();
}

void VPNManager::TestLatency() {
    if (!connected()) {
        std::lock_guard lock(mu);
        latencyMs.reset();
        return;
    }
    for (const char* name : kLatencyProxies) {
        if (shuttingDown_) return;
        const std::string target =
            std::string("/proxies/") + name + "/delay?timeout=8000&url=" + service::kHealthCheckUrl;
        const auto reply = callController(options_.controllerPort, controllerSecret_, "GET", target, {}, kDelayTimeout);
        if (!reply) continue;
        const std::int64_t delay = readDelay(reply->body);
        if (reply->status == 200 && delay > 0) {
            std::lock_guard lock(mu);
            latencyMs = delay;
            return;
        }
    }
}

std::vector<ConnectionItem> VPNManager::FetchConnections() {
    if (!connected()) return {};
    const auto reply = callController(options_.controllerPort, controllerSecret_, "GET", "/connections", {},
                                      kConnectionsTimeout);
    if (!reply) return {};
    return connectionRows(reply->body);
}

void VPNManager::stopTrafficLocked() {
    if (trafficStop) trafficStop();
    trafficStop = nullptr;
}

void VPNManager::startTrafficStream() {
    net::CancelToken token;
    {
        std::lock_guard lock(mu);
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
            std::lock_guard lock(mu);
            // Tested again under the lock, which the cancel also holds: once the stream
            // is cancelled (and Disconnect zeroes the rates) no late line is stored.
            if (token.cancelled()) return;
            upSpeed = rates->first;
            downSpeed = rates->second;
        };
        while (!token.cancelled()) {
            net::httpStreamLines(kControllerHost, options_.controllerPort, "/traffic", headers, token, onLine,
                                 kMaxTrafficLine);
            if (!pauseFor(options_.trafficReconnectPause, [&] { return token.cancelled(); })) return;
        }
    });
}

}  // namespace orlo
