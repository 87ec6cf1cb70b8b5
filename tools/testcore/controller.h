#pragma once
// The stand-in core's REST controller, without the network: each request becomes a
// reply the way the real core answers it (statuses, JSON bodies, error messages).
// Safe to call from many connection threads at once.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core_document.h"
#include "knobs.h"

namespace testcore {

struct CoreRequest {
    std::string method;
    std::string target;  // path and query as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct CoreReply {
    int status = 200;
    std::string contentType;  // empty: no body
    std::string body;         // a JSON body ends with a line feed
    std::chrono::milliseconds wait{0};  // answer only after this long (a slow delay probe)
    bool traffic = false;     // the open-ended /traffic stream instead of a body
    bool hangUp = false;      // no reply at all: the connection is closed
};

class Controller {
public:
    Controller(CoreDocument document, Knobs knobs, std::string homeDir, std::string configPath);

    CoreReply handle(const CoreRequest& request);
    const Knobs& knobs() const { return knobs_; }
    // True once the core is wedged: the wedgeFile knob's file appeared in the home folder
    // (taken away again as the core wedges, so a core started after it answers). A
    // wedged core answers no request and sends no traffic line, as a core the sleep
    // left hanging; its process runs on until it is ended.
    bool wedged();
    // Line `index` (from 0) of a /traffic reply: the raw knob lines first, then rates.
    std::string trafficLine(std::size_t index, long long& upTotal, long long& downTotal) const;

private:
    bool authorized(const CoreRequest& request);
    CoreReply route(const std::string& method, const std::string& path, const std::string& query,
                    const std::string& body);
    CoreReply patchConfigs(const std::string& body);
    CoreReply putConfigs(const std::string& body);
    CoreReply getConfigs();
    CoreReply getProxies();
    CoreReply getProxy(const std::string& name);
    CoreReply putProxy(const std::string& name, const std::string& body);
    CoreReply delay(const std::string& name, const std::string& query);
    CoreReply connections();

    // Under mu_:
    std::vector<std::string> globalMembers() const;
    bool knownName(const std::string& name) const;
    const NamedEntry* group(const std::string& name) const;

    const Knobs knobs_;
    const std::string homeDir_;
    const std::string configPath_;
    std::mutex mu_;
    CoreDocument document_;  // guarded by mu_; the controller fields never change
    std::string globalNow_ = "DIRECT";
    std::vector<std::pair<std::string, std::string>> selected_;  // select group -> member
    std::size_t globalSelections_ = 0;  // PUT /proxies/GLOBAL requests so far
    std::mutex wedgeMu_;  // one taker of the wedge file at a time
    std::atomic<bool> wedged_{false};
};

}  // namespace testcore
