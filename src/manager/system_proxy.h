#pragma once
// The user's system proxy: pointed at the core while connected, and given back to
// the user afterwards.
//
// Before the program switches the proxy on, it remembers the user's own setting (a
// company proxy, say): in memory for this run, and in a small file in the data
// folder, written whole or not at all, for a run that ends without switching off (a
// crash, a kill, a power cut). When it switches the proxy off -- at a disconnect, a
// failed connect, a dead core, and at start-up after a run that ended without
// switching off -- it puts that setting back, but only while the values are still
// the program's own: a user who changed them meanwhile keeps the change, and a
// setting that was never the program's is never touched.
//
// A switch has one owner at a time: every switch (and the start-up clean-up) runs
// under a lock of this object's own, so two switches never interleave their reads
// and writes, and a caller that switches after another has returned finds that one
// complete. A caller can make its switch conditional on a test made once the lock is
// held (the manager's "is this connect attempt still the current one").
//
// Around every switch-on the platform's safety nets are armed (the crash guard and
// the log-on net on Windows), and they are disarmed after every hand-back.

#include <functional>
#include <mutex>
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

    // On: remembers the user's setting, arms the safety nets, then points the proxy at
    // 127.0.0.1:<port>. Off: gives the user's setting back (see handBackAction) and
    // disarms the nets. With `stillWanted`, the switch happens only if it answers true
    // once this object's lock is held; returns whether the switch happened.
    bool apply(bool enable, int port, const std::function<bool()>& stillWanted = {});
    // At start-up: what a run that ended without switching off left behind is
    // handled as a switch-off would. Where the setting cannot be read, nothing is
    // switched; the nets are disarmed in any case.
    void cleanupStale(int port);

private:
    void handBack(const ProxySetting& current, int port);
    void remember(const ProxySetting& setting);
    // What a hand-back puts back: what this run remembered, else the file. A file that
    // holds the program's own proxy (at `port`) is no setting of the user's: it is
    // taken as absent, and deleted.
    std::optional<ProxySetting> remembered(int port) const;
    std::optional<ProxySetting> loadSaved(int port) const;

    Platform& platform_;
    const std::string savedPath_;
    std::mutex mu_;  // held across each whole switch, registry writes included
    // The user's setting as this run remembered it (guarded by mu_). Kept in memory
    // as well as in the file, so a file that cannot be written does not lose it.
    std::optional<ProxySetting> remembered_;
};

// Whether a switch-on remembers `current` as the user's own setting: when its
// ProxyServer is not the program's, whatever its bypass list (the user may have typed
// another proxy into the system's dialog while connected and kept the program's list).
// A setting that points at the program (on or off, whole or half-written by a switch
// that was cut short) is not the user's, and an earlier remembered one stays.
bool worthRemembering(const ProxySetting& current, int port);

// The remembered file: a JSON object with the members "ProxyEnable",
// "ProxyServer" and "ProxyOverride", each null (absent) or {"type": <registry
// type>, "bytes": <the stored bytes in lowercase hexadecimal>}.
std::string encodeSavedProxySetting(const ProxySetting& setting);
// Nothing for a text that is not such an object.
std::optional<ProxySetting> decodeSavedProxySetting(std::string_view text);

}  // namespace orlo
