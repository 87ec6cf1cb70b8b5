// The configuration file: built-in defaults, the lenient loader with seeding and
// normalisation, the writer with its fixed layout, and the API base resolution.

#include "models/app_config.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "models/json_lenient.h"
#include "models/json_text.h"
#include "models/unicode_text.h"
#include "service_values.h"
#include "util/atomic_file.h"
#include "util/folders.h"
#include "util/paths.h"

namespace orlo {

namespace {

constexpr int kFolderMode = 0755;
constexpr int kFileMode = 0600;  // the file holds the user's node credentials

std::string builtInAPIBase() {
    return std::string("http://") + service::kPrimaryServerAddress + ":" + std::to_string(service::kApiPort);
}

// --- Reading ---------------------------------------------------------------------

// The whole file, or nothing when it cannot be read for any reason (missing,
// locked, a folder).
std::optional<std::string> readWholeFile(const std::string& path) {
    std::error_code ec;
    const auto p = fsPath(path);
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// A "customRules" element: an object with "pattern" and "action". Anything else
// (a string, a number, null) is no rule at all and is dropped, rather than kept as
// an empty rule that would be written back to the file forever.
std::optional<CustomRule> decodeRule(const json::Value& value) {
    if (value.type != json::Value::Type::Object) return std::nullopt;
    CustomRule rule;
    json::readMembers(value, {
        {"pattern", [&](const json::Value& v) { json::readText(v, rule.Pattern); }},
        {"action", [&](const json::Value& v) { json::readText(v, rule.Action); }},
    });
    return rule;
}

// null empties the list; an array replaces it; any other type is skipped.
void readRules(const json::Value& value, std::vector<CustomRule>& rules) {
    if (value.isNull()) {
        rules.clear();
        return;
    }
    if (value.type != json::Value::Type::Array) return;
    std::vector<CustomRule> decoded;
    for (const json::Value& item : value.items) {
        if (auto rule = decodeRule(item)) decoded.push_back(std::move(*rule));
    }
    rules = std::move(decoded);
}

// Lays the document's members over `config`. A document that is not well-formed
// JSON, or whose top level is not an object, changes nothing.
void decodeOver(std::string_view text, AppConfig& config) {
    const auto document = json::parse(text, json::ReadOptions{.allowTrailing = false, .keepDepth = 3});
    if (!document || document->type != json::Value::Type::Object) return;
    AppConfig& c = config;
    const auto textField = [](std::string& field) {
        return [&field](const json::Value& v) { json::readText(v, field); };
    };
    const auto boolField = [](bool& field) { return [&field](const json::Value& v) { json::readBool(v, field); }; };
    json::readMembers(*document, {
        {"apiBaseURL", textField(c.APIBaseURL)},
        {"serverIP", textField(c.ServerIP)},
        {"serverPort", [&](const json::Value& v) { json::readInt64(v, c.ServerPort); }},
        {"uuid", textField(c.UUID)},
        {"publicKey", textField(c.PublicKey)},
        {"shortId", textField(c.ShortID)},
        {"sni", textField(c.SNI)},
        {"spiderX", textField(c.SpiderX)},
        {"quotaURL", textField(c.QuotaURL)},
        {"mode", textField(c.Mode)},
        {"tunEnabled", boolField(c.TunEnabled)},
        {"allowLan", boolField(c.AllowLan)},
        {"bypassAppleCN", boolField(c.BypassAppleCN)},
        {"blockQuic", boolField(c.BlockQuic)},
        {"customRules", [&](const json::Value& v) { readRules(v, c.CustomRules); }},
    });
}

void normalise(AppConfig& c) {
    if (c.ServerPort < 1) c.ServerPort = 443;
    if (c.Mode != "global") c.Mode = "rule";  // exact: "Global" and " global" are not global
    if (c.SNI.empty()) c.SNI = service::kDefaultServerName;
    if (c.SpiderX.empty()) c.SpiderX = "/";
    // CustomRules needs nothing: a null in the file already left an empty list.
}

// --- URL parts --------------------------------------------------------------------

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte that may stand in a URL's host as written: letters, digits, the
// sub-delimiters and the few marks browsers and URL libraries let through, and any
// byte of a non-ASCII character. '%' is checked separately.
bool isHostByte(char c) {
    if (static_cast<unsigned char>(c) >= 0x80 || isAsciiAlpha(c) || isAsciiDigit(c)) return true;
    return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

bool isValidHostText(std::string_view host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%') {
            // An escape in a host may only stand for a non-ASCII byte, or be "%25"
            // (the percent sign of an IPv6 zone).
            if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2])) return false;
            if (host[i + 1] < '8' && host.substr(i, 3) != "%25") return false;
            i += 2;
        } else if (!isHostByte(host[i])) {
            return false;
        }
    }
    return true;
}

// ":" followed by digits only, or nothing at all.
bool isValidOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort.front() != ':') return false;
    for (char c : colonPort.substr(1)) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

bool isValidHostPort(std::string_view host) {
    std::string_view colonPort;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.rfind(']');
        if (close == std::string_view::npos) return false;
        colonPort = host.substr(close + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        colonPort = host.substr(colon);
    }
    return isValidOptionalPort(colonPort) && isValidHostText(host);
}

// The scheme (lower case) and the host with its port, as written, of an absolute
// URL with an authority ("scheme://[userinfo@]host[:port][/path][?query][#frag]").
// Nothing when the text does not parse as such a URL.
std::optional<std::pair<std::string, std::string>> schemeAndHost(std::string_view url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
    url = url.substr(0, url.find('#'));
    std::size_t i = 0;
    while (i < url.size() && url[i] != ':') {
        const char c = url[i];
        const bool ok = isAsciiAlpha(c) || (i > 0 && (isAsciiDigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        ++i;
    }
    if (i == 0 || i == url.size()) return std::nullopt;
    std::string scheme(url.substr(0, i));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = url.substr(i + 1);
    rest = rest.substr(0, rest.find('?'));
    if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!isValidHostPort(authority)) return std::nullopt;
    return std::make_pair(std::move(scheme), std::string(authority));
}

// --- Writing -----------------------------------------------------------------------

nlohmann::ordered_json toJson(const AppConfig& c) {
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const CustomRule& r : c.CustomRules) {
        nlohmann::ordered_json rule;
        rule["pattern"] = r.Pattern;
        rule["action"] = r.Action;
        rules.push_back(std::move(rule));
    }
    nlohmann::ordered_json j;
    j["apiBaseURL"] = c.APIBaseURL;
    j["serverIP"] = c.ServerIP;
    j["serverPort"] = c.ServerPort;
    j["uuid"] = c.UUID;
    j["publicKey"] = c.PublicKey;
    j["shortId"] = c.ShortID;
    j["sni"] = c.SNI;
    j["spiderX"] = c.SpiderX;
    j["quotaURL"] = c.QuotaURL;
    j["mode"] = c.Mode;
    j["tunEnabled"] = c.TunEnabled;
    j["allowLan"] = c.AllowLan;
    j["bypassAppleCN"] = c.BypassAppleCN;
    j["blockQuic"] = c.BlockQuic;
    j["customRules"] = std::move(rules);
    return j;
}

}  // namespace

AppConfig DefaultAppConfig() {
    AppConfig c;
    c.APIBaseURL = builtInAPIBase();
    c.ServerPort = 443;
    c.SNI = service::kDefaultServerName;
    c.SpiderX = "/";
    c.QuotaURL = builtInAPIBase() + "/api/quota";
    c.Mode = "rule";
    c.TunEnabled = false;
    c.AllowLan = false;
    c.BypassAppleCN = true;
    c.BlockQuic = true;
    return c;
}

AppConfig LoadAppConfig(const std::string& path, const std::string& seedPath) {
    AppConfig config = DefaultAppConfig();
    if (const auto text = readWholeFile(path)) {
        decodeOver(*text, config);
    } else if (const auto seed = seedPath.empty() ? std::nullopt : readWholeFile(seedPath)) {
        decodeOver(*seed, config);
        // The copy holds the seed as decoded, before normalisation.
        (void)SaveAppConfig(path, config);
    }
    normalise(config);
    return config;
}

std::string EncodeAppConfig(const AppConfig& config) { return json::writeText(toJson(config), 2); }

std::string SaveAppConfig(const std::string& path, const AppConfig& config) {
    if (auto error = createFolders(parentFolder(path), kFolderMode); !error.empty()) return error;
    std::string bytes;
    try {
        bytes = EncodeAppConfig(config);
    } catch (const std::exception& e) {
        return std::string("encode configuration: ") + e.what();
    }
    return writeFileAtomically(path, bytes, kFileMode);
}

std::string AppConfig::ResolvedAPIBaseURL() const {
    std::string base(unicode::trimWhiteSpace(APIBaseURL));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) return base;
    if (const auto parts = schemeAndHost(QuotaURL); parts && !parts->second.empty()) {
        return parts->first + "://" + parts->second;
    }
    return builtInAPIBase();
}

}  // namespace orlo
