#pragma once
// The current user's system proxy setting as Windows stores it: the values
// "ProxyEnable", "ProxyServer" and "ProxyOverride" of the per-user Internet Settings
// key, each absent or present with its registry type and its bytes exactly as read.
// Kept as stored, so that a setting put back is the very one that was there (an
// absent value stays absent, a REG_EXPAND_SZ stays one). Portable, so what the
// program makes of a setting is decided and tested on every platform; only Windows
// has one to read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlo {

// Registry value types, numbered as Windows numbers them.
inline constexpr std::uint32_t kRegString = 1;        // REG_SZ: UTF-16LE text
inline constexpr std::uint32_t kRegExpandString = 2;  // REG_EXPAND_SZ: the same, with %VARIABLES%
inline constexpr std::uint32_t kRegBinary = 3;        // REG_BINARY
inline constexpr std::uint32_t kRegDword = 4;         // REG_DWORD: 32 bits, little-endian
inline constexpr std::uint32_t kRegQword = 11;        // REG_QWORD: 64 bits, little-endian

struct StoredValue {
    std::uint32_t type = 0;
    std::string bytes;
    bool operator==(const StoredValue&) const = default;
};

struct ProxySetting {
    std::optional<StoredValue> enable;  // "ProxyEnable"
    std::optional<StoredValue> server;  // "ProxyServer"
    std::optional<StoredValue> bypass;  // "ProxyOverride"
    bool operator==(const ProxySetting&) const = default;
};

// The bypass list the program writes with its own proxy, one fixed text of 12
// entries: loopback, the private ranges ("172.2*" one wildcard entry for
// 172.20.-172.29.), and WinINet's token for host names without a dot.
inline constexpr char kProxyBypassList[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>";

// The server the program writes: "127.0.0.1:<port>".
std::string ownProxyServer(int port);

// A REG_DWORD of 4 bytes or a REG_QWORD of 8, as a number; nothing for any other value.
std::optional<std::uint64_t> storedNumber(const std::optional<StoredValue>& value);
// The same for a value given as its type and bytes (allocates nothing).
std::optional<std::uint64_t> rawNumber(std::uint32_t type, std::string_view bytes);

// Whether a REG_SZ or REG_EXPAND_SZ value, read up to its first NUL and not expanded,
// is exactly `ascii` (same length, same characters, no trimming, no case folding).
bool storedTextIs(const std::optional<StoredValue>& value, std::string_view ascii);
// The same for a value given as its type and bytes (allocates nothing).
bool rawTextIs(std::uint32_t type, std::string_view bytes, std::string_view ascii);

// What handing the proxy back to the user does with the setting it finds.
enum class ProxyHandBack {
    leave,      // not the program's: the user's own, or changed by the user
    switchOff,  // ProxyEnable 0 alone
    restore,    // the remembered setting, put back whole
};

// The decision, from what was found. A setting whose ProxyServer is the program's is
// the program's, whatever ProxyEnable and ProxyOverride say: the program's own
// switch-off writes ProxyEnable 0, a user may edit the bypass list while connected
// (untick "local addresses"), and a hand-back ended between its writes leaves the
// user's ProxyEnable and list beside the program's server. Then the remembered setting
// is put back whole; without one, a proxy that is on is switched off (its list kept).
// A setting whose server is not the program's is the user's, and is left alone.
ProxyHandBack handBackDecision(bool ourServer, bool enabled, bool haveRemembered);
// The same for a setting as read.
ProxyHandBack handBackAction(const ProxySetting& current, bool haveRemembered, int port);

// The setting in one line for the log and the diagnostics: each value's number or
// text, "(absent)", or "(ours)" for the program's own bypass list. A user name or
// password written before an "@" in a server text shows as "***"; a long text is cut.
std::string describeProxySetting(const std::optional<ProxySetting>& setting);

// Values as Windows stores them.
StoredValue regDword(std::uint32_t number);
StoredValue regQword(std::uint64_t number);
// UTF-8 text as UTF-16LE with its terminating NUL counted in the bytes.
StoredValue regText(std::string_view utf8, std::uint32_t type = kRegString);

}  // namespace orlo
