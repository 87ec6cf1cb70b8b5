#pragma once
// The snapshot of the manager that the control page polls, and its JSON form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/custom_rule.h"

namespace orlo {

// One row of the recent-connections list.
struct ConnectionItem {
    std::string Host;
    std::string Rule;
    std::string Chain;
    bool operator==(const ConnectionItem&) const = default;
};

struct ManagerState {
    bool IsConnected = false;
    bool IsBusy = false;
    bool IsElevated = false;
    std::string StatusMessage;
    std::string ErrorMessage;
    std::optional<std::int64_t> LatencyMs;
    std::int64_t UpSpeed = 0;
    std::int64_t DownSpeed = 0;
    bool LaunchAtLogin = false;
    std::string Mode;
    bool TunEnabled = false;
    bool AllowLan = false;
    bool BypassAppleCN = false;
    bool BlockQuic = false;
    std::vector<CustomRule> CustomRules;
    // The stored quota document (one JSON value, as received), shared, never changed.
    std::shared_ptr<const std::string> Quota;
    std::string QuotaError;
    // Never filled by Snapshot; written as null in the state reply.
    std::optional<std::vector<ConnectionItem>> Connections;
    // Connected in system-proxy mode, and the system proxy is no longer the program's.
    bool ProxyTakenOver = false;
};

// The compact JSON object with the 19 members in order.
std::string EncodeManagerState(const ManagerState& state);

// A list of connection items as a JSON array (never null).
std::string EncodeConnectionItems(const std::vector<ConnectionItem>& items);

}  // namespace orlo
