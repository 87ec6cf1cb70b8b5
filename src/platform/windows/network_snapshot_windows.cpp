#include "platform/windows/network_snapshot_windows.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/windows/system_library_windows.h"
#include "platform/windows/text_windows.h"

namespace orlo::win {
namespace {

constexpr wchar_t kIpHelper[] = L"iphlpapi.dll";

// One table the IP Helper allocated; FreeMibTable when it goes out of scope.
template <typename Table>
class MibTable {
public:
    MibTable() = default;
    ~MibTable() {
        if (!rows_) return;
        if (const auto free = ORLO_SYSTEM_FN(kIpHelper, FreeMibTable)) free(rows_);
    }
    MibTable(const MibTable&) = delete;
    MibTable& operator=(const MibTable&) = delete;

    Table** out() { return &rows_; }
    const Table* operator->() const { return rows_; }
    explicit operator bool() const { return rows_ != nullptr; }

private:
    Table* rows_ = nullptr;
};

// Windows answers ERROR_NOT_FOUND for a table with no rows (no route of the family, no
// address): an empty table, not a failure.
bool tableRead(DWORD status) { return status == NO_ERROR || status == ERROR_NOT_FOUND; }

std::string addressText(const SOCKADDR_INET& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = address.si_family == AF_INET6 ? static_cast<const void*>(&address.Ipv6.sin6_addr)
                                                      : static_cast<const void*>(&address.Ipv4.sin_addr);
    if (!inet_ntop(address.si_family, bytes, text, sizeof text)) return {};
    return text;
}

bool readInterfaces(NetworkReading& out) {
    const auto table = ORLO_SYSTEM_FN(kIpHelper, GetIfTable2);
    MibTable<MIB_IF_TABLE2> rows;
    if (!table || !tableRead(table(rows.out()))) return false;
    if (!rows) return true;
    for (ULONG i = 0; i < rows->NumEntries; ++i) {
        const MIB_IF_ROW2& row = rows->Table[i];
        out.adapters.push_back({row.InterfaceLuid.Value, narrow(row.Alias), row.OperStatus == IfOperStatusUp,
                                row.Type == IF_TYPE_SOFTWARE_LOOPBACK});
    }
    return true;
}

bool readAddresses(NetworkReading& out) {
    const auto table = ORLO_SYSTEM_FN(kIpHelper, GetUnicastIpAddressTable);
    MibTable<MIB_UNICASTIPADDRESS_TABLE> rows;
    if (!table || !tableRead(table(AF_UNSPEC, rows.out()))) return false;
    if (!rows) return true;
    for (ULONG i = 0; i < rows->NumEntries; ++i) {
        const MIB_UNICASTIPADDRESS_ROW& row = rows->Table[i];
        // A temporary (privacy) address is the one whose suffix is random: Windows makes
        // a new one every day or so and keeps the old one, deprecated, for the
        // connections that use it. The stable address keeps SuffixOrigin
        // IpSuffixOriginLinkLayerAddress even when its identifier is randomised.
        out.addresses.push_back({row.InterfaceLuid.Value, addressText(row.Address), row.DadState == IpDadStatePreferred,
                                 row.SuffixOrigin == IpSuffixOriginRandom});
    }
    return true;
}

bool readDefaultRoutes(NetworkReading& out) {
    const auto table = ORLO_SYSTEM_FN(kIpHelper, GetIpForwardTable2);
    MibTable<MIB_IPFORWARD_TABLE2> rows;
    if (!table || !tableRead(table(AF_UNSPEC, rows.out()))) return false;
    if (!rows) return true;
    for (ULONG i = 0; i < rows->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& row = rows->Table[i];
        if (row.DestinationPrefix.PrefixLength != 0) continue;
        out.defaultRoutes.push_back(
            {row.InterfaceLuid.Value, row.DestinationPrefix.Prefix.si_family == AF_INET6, addressText(row.NextHop)});
    }
    return true;
}

}  // namespace

std::optional<NetworkReading> readNetwork() {
    NetworkReading reading;
    if (!readInterfaces(reading) || !readAddresses(reading) || !readDefaultRoutes(reading)) return std::nullopt;
    return reading;
}

}  // namespace orlo::win
