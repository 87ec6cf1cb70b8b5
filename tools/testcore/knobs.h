#pragma once
// The test knobs of the stand-in core, read once at start from "testcore.json" in
// its -d folder. The members are described at the top of testcore_main.cpp.

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testcore {

struct DelayKnob {
    int delay = 0;                    // the reported delay in ms
    int status = 200;                 // another status makes the probe fail with it
    std::chrono::milliseconds sleep{0};  // the probe takes this long before it answers
};

struct Knobs {
    std::chrono::milliseconds readyAfter{0};
    bool neverReady = false;
    std::optional<std::chrono::milliseconds> exitAfter;
    int exitCode = 0;
    std::optional<int> port;  // listen here instead of the document's port; 0 = any
    std::string version = "v1.19.10-testcore";
    std::map<std::string, DelayKnob> delays;
    DelayKnob defaultDelay{120, 200, std::chrono::milliseconds(0)};
    nlohmann::json connections = nlohmann::json::array();
    long long trafficUp = 0;
    long long trafficDown = 0;
    std::chrono::milliseconds trafficInterval{1000};
    bool trafficTotals = true;
    std::vector<std::string> trafficLines;
    // How the first PUT /proxies/GLOBAL requests fail, one entry each; the ones after
    // them succeed. 0: the connection is closed unanswered; else the reply's status.
    std::vector<int> globalSelect;
    // Every PUT /configs is refused with 400 and this message.
    std::optional<std::string> reloadError;
    // The name of a file in the home folder whose appearance wedges the core.
    std::optional<std::string> wedgeFile;
};

// Reads the knobs file; a missing file gives the defaults. Returns nullopt with the
// reason in `error` for a file that is not a JSON object of the right shape.
std::optional<Knobs> loadKnobs(const std::string& path, std::string& error);

}  // namespace testcore
