#pragma once
// The user's system proxy: pointed at the core while connected, and given back to
// the user afterwards.
//
// Before the program switches the proxy on, it remembers the user's own setting (a
// company proxy, say) in a small file in the data folder, written whole or not at
// all, so that neither a crash nor a power cut loses it. When it switches the proxy
// off -- at a disconnect, a failed connect, a dead core, and at start-up after a run
// that ended without switching off -- it puts that setting back, but only while the
// values are still the program's own: a user who changed them meanwhile keeps the
// change, and a setting that was never the program's is never touched.
//
// No lock orders the calls (the manager's settle loop makes the newest wish land
// last, see VPNManager::settleSystemProxy), so each decision is made from the values
// as read, and the remembered file is only ever replaced by a setting that is
// plainly the user's: a call that reads the program's own values (or the program's
// values half-written by a call running at the same moment) keeps the older file.
// For the same reason the file is not deleted after a restore; the next switch-on
// replaces it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace orlo {

// The file in the data folder that holds the user's own setting.
inline constexpr char kSavedProxyFileName[] = "user_proxy_setting.json";

class SystemProxy {
public:
    SystemProxy(Platform& platform, std::string savedPath);

    // On: remembers the user's setting, then points the proxy at 127.0.0.1:<port>.
    // Off: gives the user's setting back (see handBackAction).
    void apply(bool enable, int port);
    // At start-up: what a run that ended without switching off left behind is
    // handled as a switch-off would. Where the setting cannot be read, nothing.
    void cleanupStale(int port);

private:
    void handBack(const ProxySetting& current, int port);
    std::optional<ProxySetting> loadSaved() const;

    Platform& platform_;
    const std::string savedPath_;
};

// What a switch-off does with the setting it finds.
enum class ProxyHandBack {
    leave,      // not the program's: the user's own, or changed by the user
    switchOff,  // ProxyEnable 0 alone
    restore,    // the remembered setting, put back whole
};

// `current` is the program's own when its ProxyServer and ProxyOverride are the ones
// the program writes (whatever ProxyEnable says: the program's own switch-off writes
// 0, and so does a half-finished switch): then the remembered setting is put back, or
// without one the proxy is switched off. A proxy that is on and points at the core
// but has another bypass list (the user edited it) is switched off, the list kept.
// Anything else is left alone.
ProxyHandBack handBackAction(const ProxySetting& current, bool haveSaved, int port);

// Whether a switch-on remembers `current`: always when nothing is remembered yet,
// and otherwise when it is plainly the user's (neither ProxyServer nor
// ProxyOverride is the program's), which replaces an older remembered setting.
bool worthRemembering(const ProxySetting& current, bool haveSaved, int port);

// The remembered file: a JSON object with the members "ProxyEnable",
// "ProxyServer" and "ProxyOverride", each null (absent) or {"type": <registry
// type>, "bytes": <the stored bytes in lowercase hexadecimal>}.
std::string encodeSavedProxySetting(const ProxySetting& setting);
// Nothing for a text that is not such an object.
std::optional<ProxySetting> decodeSavedProxySetting(std::string_view text);

}  // namespace orlo
