// The JSON form of the state reply and of the connections list.

#include "manager/manager_state.h"

#include <nlohmann/json.hpp>

#include "manager/quota_body.h"

namespace orlo {
namespace {

using nlohmann::ordered_json;

// Texts may hold bytes that are not UTF-8 (hand-edited rules); they go out as U+FFFD.
std::string dumpCompact(const ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ordered_json rulesArray(const std::vector<CustomRule>& rules) {
    ordered_json a = ordered_json::array();
    for (const auto& r : rules) a.push_back(ordered_json{{"pattern", r.Pattern}, {"action", r.Action}});
    return a;
}

ordered_json itemsArray(const std::vector<ConnectionItem>& items) {
    ordered_json a = ordered_json::array();
    for (const auto& i : items) a.push_back(ordered_json{{"host", i.Host}, {"rule", i.Rule}, {"chain", i.Chain}});
    return a;
}

}  // namespace

// The quota member carries the stored reply bytes as the JSON value they are (the
// service's members pass through untouched), so the object is written in two
// halves around it. Bytes that are not one JSON value become null: the state reply
// is valid JSON whatever the service sent.
std::string EncodeManagerState(const ManagerState& s) {
    ordered_json head;
    head["isConnected"] = s.IsConnected;
    head["isBusy"] = s.IsBusy;
    head["isElevated"] = s.IsElevated;
    head["statusMessage"] = s.StatusMessage;
    head["errorMessage"] = s.ErrorMessage;
    head["latencyMs"] = s.LatencyMs ? ordered_json(*s.LatencyMs) : ordered_json(nullptr);
    head["upSpeed"] = s.UpSpeed;
    head["downSpeed"] = s.DownSpeed;
    head["launchAtLogin"] = s.LaunchAtLogin;
    head["mode"] = s.Mode;
    head["tunEnabled"] = s.TunEnabled;
    head["allowLan"] = s.AllowLan;
    head["bypassAppleCN"] = s.BypassAppleCN;
    head["blockQuic"] = s.BlockQuic;
    head["customRules"] = rulesArray(s.CustomRules);

    ordered_json tail;
    tail["quotaError"] = s.QuotaError;
    tail["connections"] = s.Connections ? itemsArray(*s.Connections) : ordered_json(nullptr);
    tail["proxyTakenOver"] = s.ProxyTakenOver;

    const bool haveQuota = s.Quota && isEmbeddableJson(*s.Quota);
    std::string out = dumpCompact(head);
    out.pop_back();  // the closing brace
    out += ",\"quota\":";
    out += haveQuota ? *s.Quota : std::string("null");
    out += ',';
    out += dumpCompact(tail).substr(1);
    return out;
}

std::string EncodeConnectionItems(const std::vector<ConnectionItem>& items) {
    return dumpCompact(itemsArray(items));
}

}  // namespace orlo
