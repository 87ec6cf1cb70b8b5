#include "manager/restart_record.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/paths.h"

namespace orlo {
namespace {

// A record is a few dozen bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxRecordFile = 4096;

// A clock set back between the two starts may put the record a little in the future.
constexpr std::int64_t kClockSlack = 60;

}  // namespace

std::string encodeRestartRecord(const RestartRecord& record) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["connected"] = record.connected;
    j["tun"] = record.tun;
    j["writtenAt"] = record.writtenAt;
    j["proxyTakenOver"] = record.proxyTakenOver;
    return j.dump() + "\n";
}

std::optional<RestartRecord> decodeRestartRecord(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    const auto connected = j.find("connected");
    const auto tun = j.find("tun");
    const auto at = j.find("writtenAt");
    if (connected == j.end() || !connected->is_boolean() || tun == j.end() || !tun->is_boolean() || at == j.end() ||
        !at->is_number_integer())
        return std::nullopt;
    bool takenOver = false;
    if (const auto over = j.find("proxyTakenOver"); over != j.end()) {
        if (!over->is_boolean()) return std::nullopt;
        takenOver = over->get<bool>();
    }
    return RestartRecord{connected->get<bool>(), tun->get<bool>(), at->get<std::int64_t>(), takenOver};
}

std::string writeRestartRecord(const std::string& path, const RestartRecord& record) {
    return writeFileAtomically(path, encodeRestartRecord(record), 0600);
}

std::optional<RestartRecord> takeRestartRecord(const std::string& path) {
    std::string text;
    {
        std::ifstream in(fsPath(path), std::ios::binary);
        if (!in) return std::nullopt;
        char chunk[1024];
        while ((in.read(chunk, sizeof chunk) || in.gcount() > 0) && text.size() <= kMaxRecordFile)
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Taken: whatever it says, no later start sees it again.
    std::error_code ignored;
    std::filesystem::remove(fsPath(path), ignored);
    if (text.size() > kMaxRecordFile) return std::nullopt;
    return decodeRestartRecord(text);
}

RestartAction restartActionFor(const std::optional<RestartRecord>& record, std::int64_t now, bool tunEnabled,
                               bool elevated) {
    if (!record || !record->connected) return RestartAction::None;
    const std::int64_t age = now - record->writtenAt;
    if (age > kRestartRecordLifetime || age < -kClockSlack) return RestartAction::None;
    // The settings changed in between (by hand): the record no longer says how to connect.
    if (record->tun != tunEnabled) return RestartAction::None;
    if (record->tun && !elevated) return RestartAction::TunNeedsElevation;
    if (!record->tun && record->proxyTakenOver) return RestartAction::ConnectLeavingProxy;
    return RestartAction::Connect;
}

std::int64_t secondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orlo
