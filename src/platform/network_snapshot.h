#pragma once
// What "the network changed" means for the connections the core holds: the ways out
// (the default routes, IPv4 and IPv6, each with its adapter and gateway) and the
// addresses connections leave from (the preferred, non-temporary addresses of the
// adapters those routes go through). A change the system announces that leaves both as
// they were breaks no connection: an adapter coming up with no way out (WSL, Hyper-V,
// Docker, Bluetooth), an address still in its duplicate check, a temporary IPv6
// address rotating, a parameter of an interface, the core's own TUN adapter coming or
// going. Closing every connection after one of those drops downloads, calls and SSH
// sessions on a network that never changed.
//
// Portable, so the rules are tested everywhere. The system's reading comes through a
// seam (NetworkSource); the Windows one reads the IP Helper's tables
// (platform/windows/network_snapshot_windows.h). SystemEvents takes a snapshot when a
// burst of changes has died down and acts only when it differs from the last one.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlo {

// An adapter as the system knows it while it exists (Windows' LUID). The value 0 is
// "not told".
using AdapterId = std::uint64_t;

// The system's reading, as the source lists it, before any rule is applied.
struct AdapterReading {
    AdapterId id = 0;
    std::string name;  // the alias the Network Connections folder shows
    bool up = false;
    bool loopback = false;
};

struct AddressReading {
    AdapterId adapter = 0;
    std::string address;     // as text
    bool preferred = false;  // usable as a source: not tentative, duplicate or deprecated
    bool temporary = false;  // an IPv6 privacy address, which the system rotates by itself
};

// A route to 0.0.0.0/0 or ::/0; other routes are not listed.
struct DefaultRouteReading {
    AdapterId adapter = 0;
    bool ipv6 = false;
    std::string gateway;  // as text; the unspecified address for an on-link route
};

struct NetworkReading {
    std::vector<AdapterReading> adapters;
    std::vector<AddressReading> addresses;
    std::vector<DefaultRouteReading> defaultRoutes;
};

// Reads the system's network; nothing when it could not be read. Called on the events
// worker, never under a lock.
using NetworkSource = std::function<std::optional<NetworkReading>()>;

// The core's own TUN adapters, known by id. The core names its adapter in its document
// (kTunDeviceName); an adapter is known as the core's once it was seen with that name
// (in a change it announced, or in a reading), because an adapter that has been removed
// has no name any more, and its going away must still be told as the core's. Not
// thread-safe: SystemEvents keeps it under its lock.
class CoreTunAdapters {
public:
    // Whether the adapter is the core's: named as the core names it (its id is then
    // noted), or with an id noted before.
    bool isCoreTun(AdapterId id, std::string_view name);
    bool known(AdapterId id) const;
    // Notes the ids of the adapters a reading lists under the core's name, and forgets
    // an id the reading lists under another name (the system gave a removed adapter's
    // id to a new one).
    void learn(const NetworkReading& reading);

private:
    std::vector<AdapterId> ids_;
};

// Whether `name` is the name the core's document gives its TUN adapter, without regard
// to ASCII case.
bool isCoreTunName(std::string_view name);

// What matters of a reading, in an order of its own (the order the system lists things
// in means nothing).
struct NetworkSnapshot {
    struct Route {
        bool ipv6 = false;
        AdapterId adapter = 0;
        std::string gateway;
        auto operator<=>(const Route&) const = default;
    };
    struct Address {
        AdapterId adapter = 0;
        std::string address;
        auto operator<=>(const Address&) const = default;
    };
    std::vector<Route> defaultRoutes;
    std::vector<Address> addresses;
    bool operator==(const NetworkSnapshot&) const = default;
};

// The rules: a default route counts when its adapter is listed, up, not a loopback
// adapter and not the core's TUN; an address counts when it is preferred and not
// temporary, on an adapter that carries a counted default route.
NetworkSnapshot snapshotOf(const NetworkReading& reading, const CoreTunAdapters& tun);

// For the log: which parts differ ("the default routes", "the addresses", both joined
// by "and"); empty when the snapshots are equal. Never the addresses themselves.
std::string differenceOf(const NetworkSnapshot& before, const NetworkSnapshot& after);

}  // namespace orlo
