#pragma once
// Connected again after an upgrade. When the installer (or the uninstaller) asks a
// running copy to quit, the copy writes down whether it was connected, and in which
// mode, in the data folder before it disconnects; the copy the installer starts
// afterwards takes the record and connects again if it was -- so a user who was
// protected before a silent upgrade is protected after it. The record is read and
// deleted by the next start whatever it says, and it counts only for a few minutes:
// a record left behind (an upgrade after which nothing was started) never makes an
// ordinary later start connect. A normal quit writes none.
//
// A copy whose system proxy another program had taken over (a company VPN client,
// say) notes that too, and the copy after it connects without taking the proxy back:
// the proxy stays the other program's, and the page shows the takeover line with its
// button, as it did before the upgrade. (Staying disconnected instead would end what
// the core still served -- programs set to use 127.0.0.1:17890 themselves -- for no
// reason the user gave.)

#include <cstdint>
#include <optional>
#include <string>

namespace orlo {

inline constexpr char kRestartRecordFileName[] = "restart_connected.json";

// How long after it was written a record still counts, in seconds: the installer
// starts the new copy seconds after the old one quit.
inline constexpr std::int64_t kRestartRecordLifetime = 180;

struct RestartRecord {
    bool connected = false;
    bool tun = false;             // TUN mode (else the system proxy)
    std::int64_t writtenAt = 0;   // seconds since 1970 (the wall clock: it spans processes)
    bool proxyTakenOver = false;  // the system proxy was another program's
    bool operator==(const RestartRecord&) const = default;
};

// The record as its file holds it, and back; nullopt for a text that is not one. A
// record without "proxyTakenOver" (written by a build before it) reads as not taken
// over.
std::string encodeRestartRecord(const RestartRecord& record);
std::optional<RestartRecord> decodeRestartRecord(const std::string& text);

// Writes the record whole (a new file replaces the old in one step); empty on
// success, else a description.
std::string writeRestartRecord(const std::string& path, const RestartRecord& record);
// Reads the record at `path` and deletes the file; nullopt when there is none (or
// none that can be read).
std::optional<RestartRecord> takeRestartRecord(const std::string& path);

// What a start does about the record it took.
enum class RestartAction {
    None,               // nothing: no record, not connected then, too old, or the mode changed
    Connect,            // connect, as if started with --auto-connect
    ConnectLeavingProxy,  // connect, leaving the system proxy to the program that had it
    TunNeedsElevation,  // it was connected in TUN mode, and this copy is not elevated
};
// `now` in seconds since 1970; `tunEnabled`: the configuration's TUN switch now.
// A copy in TUN mode that is not elevated would have to relaunch itself elevated to
// connect: an elevation prompt appearing by itself after an upgrade. It does not
// connect; the user is told and connects with one click.
RestartAction restartActionFor(const std::optional<RestartRecord>& record, std::int64_t now, bool tunEnabled,
                               bool elevated);

// The wall clock in seconds since 1970.
std::int64_t secondsSinceEpoch();

}  // namespace orlo
