/*
 * Reduces a system reading to the routes and addresses that matter, so that two states of the
 * network can be compared by plain equality. CoreTunAdapters carries adapter ids from one call to
 * the next; snapshotOf only consults them, so ids are taken in beforehand through learn or
 * isCoreTun. Routes are picked before addresses, because an address counts only through a picked
 * route.
 */
#include "platform/network_snapshot.h"

#include <algorithm>

#include "models/mihomo_yaml.h"

namespace orlo {

bool isCoreTunName(std::string_view name) {
    const std::string_view ours = kTunDeviceName;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    // The sizes are compared first because this form of std::equal reads as many characters of
    // `ours` as `name` has.
    return name.size() == ours.size() &&
           std::equal(name.begin(), name.end(), ours.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

bool CoreTunAdapters::known(AdapterId id) const {
    // 0 means no id was told, so it matches nothing; otherwise unrelated adapters without an id
    // would pass for the core's.
    return id != 0 && std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

bool CoreTunAdapters::isCoreTun(AdapterId id, std::string_view name) {
    if (isCoreTunName(name)) {
        if (id != 0 && !known(id)) ids_.push_back(id);
        return true;
    }
    return known(id);
}

// An id that the reading does not list at all is kept, so the removal of that adapter can still be
// recognised afterwards.
void CoreTunAdapters::learn(const NetworkReading& reading) {
    for (const AdapterReading& adapter : reading.adapters) {
        if (isCoreTunName(adapter.name)) {
            if (!known(adapter.id)) ids_.push_back(adapter.id);
        } else {
            std::erase(ids_, adapter.id);
        }
    }
}

NetworkSnapshot snapshotOf(const NetworkReading& reading, const CoreTunAdapters& tun) {
    const auto wayOut = [&](AdapterId id) {
        if (tun.known(id)) return false;
        const auto a = std::find_if(reading.adapters.begin(), reading.adapters.end(),
                                    [&](const AdapterReading& r) { return r.id == id; });
        // The end check comes before `a` is dereferenced: a route may name an adapter the reading
        // lacks. The name is tested as well, for a core adapter whose id was not noted yet.
        return a != reading.adapters.end() && a->up && !a->loopback && !isCoreTunName(a->name);
    };
    NetworkSnapshot out;
    for (const DefaultRouteReading& r : reading.defaultRoutes)
        if (wayOut(r.adapter)) out.defaultRoutes.push_back({r.ipv6, r.adapter, r.gateway});
    const auto carriesRoute = [&](AdapterId id) {
        return std::any_of(out.defaultRoutes.begin(), out.defaultRoutes.end(),
                           [&](const NetworkSnapshot::Route& r) { return r.adapter == id; });
    };
    for (const AddressReading& a : reading.addresses)
        if (a.preferred && !a.temporary && carriesRoute(a.adapter)) out.addresses.push_back({a.adapter, a.address});
    // A route or an address listed twice (once per table the system keeps it in) is one.
    const auto normalise = [](auto& v) {
        // std::unique drops only neighbouring equals, so the sort must come first: B, A, B becomes
        // A, B, B and then A, B. The fixed order also keeps a mere reordering from comparing as a
        // change.
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    normalise(out.defaultRoutes);
    normalise(out.addresses);
    return out;
}

std::string differenceOf(const NetworkSnapshot& before, const NetworkSnapshot& after) {
    const bool routes = before.defaultRoutes != after.defaultRoutes;
    const bool addresses = before.addresses != after.addresses;
    if (routes && addresses) return "the default routes and the addresses";
    if (routes) return "the default routes";
    if (addresses) return "the addresses";
    return {};
}

}  // namespace orlo
