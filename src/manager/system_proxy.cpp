#include "manager/system_proxy.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>

#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/paths.h"

namespace orlo {
namespace {

// Far above what three registry values of a proxy setting take.
constexpr std::size_t kMaxSavedFile = 4 * 1024 * 1024;

constexpr const char* kNames[] = {"ProxyEnable", "ProxyServer", "ProxyOverride"};

std::optional<StoredValue> ProxySetting::*const kMembers[] = {&ProxySetting::enable, &ProxySetting::server,
                                                              &ProxySetting::bypass};

std::string toHex(const std::string& bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::optional<std::string> fromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

std::optional<std::optional<StoredValue>> decodeValue(const nlohmann::json& j) {
    if (j.is_null()) return std::optional<StoredValue>();
    if (!j.is_object() || j.size() != 2) return std::nullopt;
    const auto type = j.find("type");
    const auto bytes = j.find("bytes");
    if (type == j.end() || bytes == j.end() || !type->is_number_unsigned() || !bytes->is_string()) return std::nullopt;
    const auto number = type->get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto raw = fromHex(bytes->get<std::string>());
    if (!raw) return std::nullopt;
    return std::optional<StoredValue>(StoredValue{static_cast<std::uint32_t>(number), std::move(*raw)});
}

}  // namespace

std::string encodeSavedProxySetting(const ProxySetting& setting) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const std::optional<StoredValue>& value = setting.*kMembers[i];
        if (value) j[kNames[i]] = {{"type", value->type}, {"bytes", toHex(value->bytes)}};
        else j[kNames[i]] = nullptr;
    }
    return j.dump() + "\n";
}

std::optional<ProxySetting> decodeSavedProxySetting(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || j.size() != std::size(kNames)) return std::nullopt;
    ProxySetting setting;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const auto member = j.find(kNames[i]);
        if (member == j.end()) return std::nullopt;
        auto value = decodeValue(*member);
        if (!value) return std::nullopt;
        setting.*kMembers[i] = std::move(*value);
    }
    return setting;
}

bool worthRemembering(const ProxySetting& current, int port) {
    return !storedTextIs(current.server, ownProxyServer(port));
}

SystemProxy::SystemProxy(Platform& platform, std::string savedPath)
    : platform_(platform), savedPath_(std::move(savedPath)) {}

bool SystemProxy::apply(bool enable, int port, const std::function<bool()>& stillWanted) {
    std::lock_guard lock(mu_);
    if (stillWanted && !stillWanted()) return false;
    const std::optional<ProxySetting> current = platform_.readSystemProxy();
    if (!enable) {
        // A setting that cannot be read cannot be told apart from ours: switch off,
        // so that no proxy is left pointing at a core that is going away.
        if (current) {
            handBack(*current, port);
        } else {
            platform_.applySystemProxy(false, port);
            log::warn("system proxy: the setting cannot be read; switched off");
        }
        platform_.disarmProxySafetyNets();
        return true;
    }
    if (current && worthRemembering(*current, port)) {
        log::info(remembered_ ? "system proxy: remembered the user's setting, replacing the one remembered before"
                              : "system proxy: remembered the user's setting");
        remember(*current);
    } else {
        log::info("system proxy: the setting found is the program's own; ",
                  remembered_ ? "the remembered one is kept" : "nothing to remember");
    }
    // The nets first: a run that ends between the two finds them in place.
    platform_.armProxySafetyNets(remembered(port), port);
    platform_.applySystemProxy(true, port);
    log::info("system proxy on: before ", describeProxySetting(current), "; after ",
              describeProxySetting(platform_.readSystemProxy()));
    return true;
}

void SystemProxy::cleanupStale(int port) {
    std::lock_guard lock(mu_);
    if (const std::optional<ProxySetting> current = platform_.readSystemProxy()) handBack(*current, port);
    platform_.disarmProxySafetyNets();
}

void SystemProxy::handBack(const ProxySetting& current, int port) {
    const std::optional<ProxySetting> saved = remembered(port);
    switch (handBackAction(current, saved.has_value(), port)) {
    case ProxyHandBack::restore:
        platform_.restoreSystemProxy(*saved);
        log::info("system proxy: the user's setting put back: before ", describeProxySetting(current), "; after ",
                  describeProxySetting(platform_.readSystemProxy()));
        break;
    case ProxyHandBack::switchOff:
        platform_.applySystemProxy(false, port);
        log::info("system proxy switched off: before ", describeProxySetting(current), "; after ",
                  describeProxySetting(platform_.readSystemProxy()));
        break;
    case ProxyHandBack::leave:
        // Only worth a line when the program had switched it on: at every start-up and
        // disconnect of a proxy never ours it would say nothing new.
        if (saved) log::info("system proxy left alone (not the program's): ", describeProxySetting(current));
        break;
    }
}

void SystemProxy::remember(const ProxySetting& setting) {
    remembered_ = setting;
    // The file is for a run that ends without switching off. One that cannot be
    // written must not leave an older setting behind, to be put back by a later
    // start-up in place of this one; this run still has the setting in memory.
    if (!writeFileAtomically(savedPath_, encodeSavedProxySetting(setting), 0600).empty()) {
        std::error_code ignored;
        std::filesystem::remove(fsPath(savedPath_), ignored);
    }
}

std::optional<ProxySetting> SystemProxy::remembered(int port) const {
    if (remembered_) return remembered_;
    return loadSaved(port);
}

std::optional<ProxySetting> SystemProxy::loadSaved(int port) const {
    std::ifstream in(fsPath(savedPath_), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxSavedFile) return std::nullopt;
    }
    in.close();
    std::optional<ProxySetting> saved = decodeSavedProxySetting(text);
    if (saved && !worthRemembering(*saved, port)) {
        // An earlier build remembered whatever was current, the program's own proxy
        // included. Put back, it would leave the proxy pointing at a core that has
        // stopped, at every disconnect from then on: it is no setting of the user's.
        log::warn("system proxy: the remembered setting was the program's own proxy; deleted");
        std::error_code ignored;
        std::filesystem::remove(fsPath(savedPath_), ignored);
        return std::nullopt;
    }
    return saved;
}

}  // namespace orlo
