#pragma once
// The network as Windows reports it, for the snapshot that decides whether a burst of
// IP Helper notifications changed anything (platform/network_snapshot.h): the
// interfaces (GetIfTable2), the unicast addresses (GetUnicastIpAddressTable) and the
// routes to 0.0.0.0/0 and ::/0 (GetIpForwardTable2), IPv4 and IPv6, bound from the
// system folder's iphlpapi.dll as the notifications are.
//
// What Windows reports and Wine 8 does not (seen under Wine, in a network namespace
// with a veth pair given addresses and default routes):
// - an address's duplicate-address state and origin: Wine gives every address
//   IpDadStatePreferred and the origins Dhcp/Dhcp (Manual/Manual for loopback), so a
//   tentative, deprecated or temporary IPv6 address looks like any other; on Windows a
//   temporary (privacy) address has SuffixOrigin IpSuffixOriginRandom, and one in its
//   duplicate check IpDadStateTentative;
// - IPv6 routes: Wine's forward table lists IPv4 routes only;
// - the notifications themselves: NotifyIpInterfaceChange is a stub that never calls
//   back, NotifyUnicastIpAddressChange calls only the initial notification, so no
//   change of Linux's interfaces or routes reaches the program under Wine.
// The rules are therefore tested through the seam, on readings shaped as Windows gives
// them; under Wine only the reading itself is.

#include <optional>

#include "platform/network_snapshot.h"

namespace orlo::win {

// Nothing when a table could not be read (or iphlpapi.dll offers none).
std::optional<NetworkReading> readNetwork();

}  // namespace orlo::win
