/*
 * Answers the HTTP control requests of a proxy core from a loaded document and a set of knobs that
 * can force failures, delays and traffic figures. A request enters at handle, which checks the
 * secret and splits the target, and route then picks the handler for the path and method. Handlers
 * build a CoreReply and return it; they never sleep or write to a connection themselves, so a
 * delay is only noted in the reply. The document, the selections and the count of GLOBAL
 * selections are shared state under mu_. Handlers take that lock themselves, while globalMembers,
 * knownName and group expect their caller to hold it.
 */
#include "controller.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace testcore {

namespace {

using nlohmann::json;

CoreReply jsonReply(int status, const json& body) {
    return CoreReply{status, "application/json", body.dump() + "\n", {}, false};
}

CoreReply message(int status, const std::string& text) { return jsonReply(status, {{"message", text}}); }

CoreReply noContent() { return CoreReply{204, "", "", {}, false}; }

CoreReply notFoundPage() { return CoreReply{404, "text/plain; charset=utf-8", "404 page not found\n", {}, false}; }

CoreReply badBody() { return message(400, "Body invalid"); }

CoreReply hangUp() {
    CoreReply reply;
    reply.hangUp = true;
    return reply;
}

// A GLOBAL selection made to fail by the globalSelect knob, with the real core's
// words for the statuses it uses.
CoreReply failedSelection(int status) {
    // Status 0 is not sent as a status: it asks for the connection to be dropped without an
    // answer.
    if (status == 0) return hangUp();
    if (status == 400) return message(400, "Selector update error: proxy not exist");
    if (status == 404) return message(404, "Resource not found");
    return message(status, "testcore: selection failed");
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be when char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Turns "a%2Fb" into "a/b". A percent sign without two hex digits after it is kept as it stands,
// so "50%" comes back unchanged and std::stoi never sees text it would throw on.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// The first value of `key` in a query string, decoded; nullopt when absent.
std::optional<std::string> queryValue(const std::string& query, const std::string& key) {
    std::size_t at = 0;
    // The last pair has no '&' after it, so end becomes query.size() and the next start, end + 1,
    // ends the loop. An empty query gets one pass with an empty pair.
    while (at <= query.size()) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const auto eq = pair.find('=');
        // The pair is split at '=' before decoding, so an encoded "%3D" or "%26" inside a value
        // does not cut it short. A key without '=' counts as present with an empty value.
        if (percentDecode(pair.substr(0, eq)) == key)
            return eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// The core reads the probe time-out as a 16-bit signed number.
std::optional<int> parseTimeout(const std::optional<std::string>& text) {
    // Six characters are enough for the longest value in range, "-32768".
    if (!text || text->empty() || text->size() > 6) return std::nullopt;
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(*text, &used);
    } catch (...) {
        return std::nullopt;
    }
    // std::stoi stops at the first character it cannot use, so "50ms" gives 50 with used = 2;
    // comparing with the full length rejects it.
    if (used != text->size() || value < -32768 || value > 32767) return std::nullopt;
    return value;
}

std::optional<json> parseObject(const std::string& body) {
    // With the last argument false the parser returns a discarded value on bad JSON instead of
    // throwing. Valid JSON that is not an object, such as a list, is refused too, so callers can
    // look up keys at once.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Going through char8_t makes the library read the bytes as UTF-8 on every platform, where a plain
// char string would be read in the Windows code page. Normalizing folds "..", so "/home/x/../y"
// becomes "/home/y" before insideHome compares it.
std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).lexically_normal();
}

bool sameElement(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
    const auto text = [](const std::filesystem::path& p) {
        const auto u8 = p.u8string();
        return std::string(u8.begin(), u8.end());
    };
    return lower(text(a)) == lower(text(b));  // Windows paths ignore letter case
#else
    return a == b;
#endif
}

// Whether `path` lies inside `home` (both absolute), judged on the text of the paths.
bool insideHome(const std::string& path, const std::string& home) {
    const auto p = fsPath(path);
    const auto h = fsPath(home);
    auto pi = p.begin();
    for (auto hi = h.begin(); hi != h.end(); ++hi, ++pi) {
        if (hi->empty()) continue;  // a trailing separator of the home folder
        // Comparing whole elements keeps "/srv/homework" out of "/srv/home", which a plain prefix
        // test would let in. The home folder itself counts as inside.
        if (pi == p.end() || !sameElement(*pi, *hi)) return false;
    }
    return true;
}

const char* proxyTypeName(const std::string& type) {
    if (type == "select") return "Selector";
    if (type == "fallback") return "Fallback";
    if (type == "url-test") return "URLTest";
    if (type == "load-balance") return "LoadBalance";
    if (type == "vless") return "Vless";
    if (type == "hysteria2") return "Hysteria2";
    return "Unknown";
}

}  // namespace

Controller::Controller(CoreDocument document, Knobs knobs, std::string homeDir, std::string configPath)
    : knobs_(std::move(knobs)),
      homeDir_(std::move(homeDir)),
      configPath_(std::move(configPath)),
      document_(std::move(document)) {}

bool Controller::wedged() {
    if (wedged_) return true;
    if (!knobs_.wedgeFile) return false;
    // One thread at a time takes the file, and the core wedges only once the file is
    // gone: a file the test still holds open (being written) cannot be deleted on
    // Windows, and a core that wedged with the file left behind would look to the test
    // as one that never wedged, and hand the wedge on to the next core.
    std::lock_guard lock(wedgeMu_);
    // Another thread may have taken the file while this one waited for the lock; without this
    // second look it would find no file and answer false.
    if (wedged_) return true;
    std::error_code ec;
    // A relative wedgeFile is looked up in the home folder; an absolute one replaces it, as the
    // path operator / does.
    const auto file = fsPath(homeDir_) / fsPath(*knobs_.wedgeFile);
    if (!std::filesystem::exists(file, ec)) return false;
    if (!std::filesystem::remove(file, ec) || ec) return false;  // tried again at the next look
    wedged_ = true;
    return true;
}

bool Controller::authorized(const CoreRequest& request) {
    std::string secret;
    {
        // The secret is copied under the lock because putConfigs can replace the whole document
        // from another thread.
        std::lock_guard lock(mu_);
        secret = document_.secret;
    }
    if (secret.empty()) return true;
    // Header names match in any letter case, but the value must match exactly, "Bearer " included.
    // The first Authorization header decides; later ones are not looked at.
    for (const auto& [name, value] : request.headers)
        if (lower(name) == "authorization") return value == "Bearer " + secret;
    return false;
}

CoreReply Controller::handle(const CoreRequest& request) {
    if (!authorized(request)) return message(401, "Unauthorized");
    const auto q = request.target.find('?');
    const std::string path = request.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
    return route(request.method, path, query, request.body);
}

CoreReply Controller::route(const std::string& method, const std::string& path, const std::string& query,
                            const std::string& body) {
    if (path == "/") return method == "GET" ? jsonReply(200, {{"hello", "mihomo"}}) : notFoundPage();
    if (path == "/version" && method == "GET") return jsonReply(200, {{"meta", true}, {"version", knobs_.version}});
    if (path == "/configs") {
        if (method == "GET") return getConfigs();
        if (method == "PATCH") return patchConfigs(body);
        if (method == "PUT") return putConfigs(body);
    }
    if (path == "/traffic" && method == "GET") return CoreReply{200, "application/json", "", {}, true};
    if (path == "/connections") {
        if (method == "GET") return connections();
        if (method == "DELETE") return noContent();
    }
    if (path == "/proxies" && method == "GET") return getProxies();
    if (path.starts_with("/proxies/")) {
        const std::string rest = path.substr(9);
        const auto slash = rest.find('/');
        // The name is cut at the first raw slash and decoded afterwards, so "/proxies/a%2Fb/delay"
        // gives the name "a/b" and the tail "/delay".
        const std::string name = percentDecode(rest.substr(0, slash));
        const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
        if (tail.empty() && method == "GET") return getProxy(name);
        if (tail.empty() && method == "PUT") return putProxy(name, body);
        if (tail == "/delay" && method == "GET") return delay(name, query);
    }
    // A known path with a method it does not handle also ends here, so it gets 404 rather than
    // 405.
    return notFoundPage();
}

CoreReply Controller::getConfigs() {
    std::lock_guard lock(mu_);
    return jsonReply(200, {{"port", 0},
                           {"socks-port", 0},
                           {"mixed-port", document_.mixedPort},
                           {"allow-lan", document_.allowLan},
                           {"mode", document_.mode},
                           {"log-level", "warning"}});
}

CoreReply Controller::patchConfigs(const std::string& body) {
    const auto j = parseObject(body);
    if (!j) return badBody();
    // Mode is the only setting taken from the body; an object without it is accepted and changes
    // nothing.
    if (!j->contains("mode")) return noContent();
    if (!(*j)["mode"].is_string()) return badBody();
    const std::string mode = lower((*j)["mode"].get<std::string>());
    if (mode != "rule" && mode != "global" && mode != "direct") return badBody();
    std::lock_guard lock(mu_);
    document_.mode = mode;
    return noContent();
}

CoreReply Controller::putConfigs(const std::string& body) {
    const auto j = parseObject(body);
    if (!j) return badBody();
    // The forced error comes after the body check but before the path is looked at, so it applies
    // whatever file is named.
    if (knobs_.reloadError) return message(400, *knobs_.reloadError);
    std::string path = configPath_;
    if (j->contains("path")) {
        if (!(*j)["path"].is_string()) return badBody();
        if (!(*j)["path"].get<std::string>().empty()) path = (*j)["path"].get<std::string>();
    }
    if (!fsPath(path).is_absolute()) return message(400, "path is not a absolute path");
    if (!insideHome(path, homeDir_)) return message(400, "path is not subpath of home directory");
    std::string error;
    // The file is loaded before the lock is taken, so other requests are not held up by it, and a
    // failed load leaves the running document untouched.
    auto loaded = loadCoreDocument(path, error);
    if (!loaded) return message(400, error);

    std::lock_guard lock(mu_);
    // The controller keeps its address: only the rest of the document is taken.
    loaded->controllerHost = document_.controllerHost;
    loaded->controllerPort = document_.controllerPort;
    document_ = std::move(*loaded);
    const auto members = globalMembers();
    // The list already comes from the new document. A GLOBAL choice that is still there survives
    // the reload; otherwise it falls back to the first member, DIRECT.
    if (std::find(members.begin(), members.end(), globalNow_) == members.end()) globalNow_ = members.front();
    return noContent();
}

// Starts with the two built-in names, so the list is never empty and putConfigs may call front()
// on it. The caller holds mu_.
std::vector<std::string> Controller::globalMembers() const {
    std::vector<std::string> all{"DIRECT", "REJECT"};
    for (const auto& p : document_.proxies) all.push_back(p.name);
    for (const auto& g : document_.groups) all.push_back(g.name);
    return all;
}

bool Controller::knownName(const std::string& name) const {
    const auto all = globalMembers();
    return name == "GLOBAL" || std::find(all.begin(), all.end(), name) != all.end();
}

// The pointer leads into document_.groups, so it is good only while the caller keeps mu_: a reload
// replaces the document.
const NamedEntry* Controller::group(const std::string& name) const {
    for (const auto& g : document_.groups)
        if (g.name == name) return &g;
    return nullptr;
}

CoreReply Controller::getProxies() {
    std::unique_lock lock(mu_);
    auto names = globalMembers();
    names.push_back("GLOBAL");
    // Released here because getProxy takes mu_ itself for each name.
    lock.unlock();
    json proxies = json::object();
    for (const auto& name : names) proxies[name] = json::parse(getProxy(name).body);
    return jsonReply(200, {{"proxies", proxies}});
}

CoreReply Controller::getProxy(const std::string& name) {
    std::lock_guard lock(mu_);
    if (!knownName(name)) return message(404, "Resource not found");
    json j = {{"name", name}, {"history", json::array()}, {"udp", true}};
    if (name == "GLOBAL") {
        j["type"] = "Selector";
        j["now"] = globalNow_;
        j["all"] = globalMembers();
    } else if (name == "DIRECT" || name == "REJECT") {
        j["type"] = name == "DIRECT" ? "Direct" : "Reject";
    } else if (const NamedEntry* g = group(name)) {
        j["type"] = proxyTypeName(g->type);
        j["all"] = g->members;
        // Until a selection is stored for the group, its first member is the current one, or an
        // empty string if it has none.
        j["now"] = g->members.empty() ? "" : g->members.front();
        for (const auto& [groupName, member] : selected_)
            if (groupName == name) j["now"] = member;
    } else {
        for (const auto& p : document_.proxies)
            if (p.name == name) j["type"] = proxyTypeName(p.type);
    }
    return jsonReply(200, j);
}

CoreReply Controller::putProxy(const std::string& name, const std::string& body) {
    if (name == "GLOBAL") {
        std::lock_guard lock(mu_);
        // Each PUT to GLOBAL uses up one entry, even if its body is invalid. With globalSelect =
        // {0, 404} the first is hung up on, the second gets 404, and the third is handled
        // normally. The lock ends with this block, before it is taken again below.
        const std::size_t n = globalSelections_++;
        if (n < knobs_.globalSelect.size()) return failedSelection(knobs_.globalSelect[n]);
    }
    const auto j = parseObject(body);
    if (!j || !j->contains("name") || !(*j)["name"].is_string()) return badBody();
    const std::string member = (*j)["name"].get<std::string>();
    std::lock_guard lock(mu_);
    if (!knownName(name)) return message(404, "Resource not found");
    if (name == "GLOBAL") {
        const auto all = globalMembers();
        if (std::find(all.begin(), all.end(), member) == all.end())
            return message(400, "Selector update error: proxy not exist");
        globalNow_ = member;
        return noContent();
    }
    const NamedEntry* g = group(name);
    if (!g || g->type != "select") return message(400, "Must be a Selector");
    if (std::find(g->members.begin(), g->members.end(), member) == g->members.end())
        return message(400, "Selector update error: proxy not exist");
    // Removing the old entry first keeps at most one selection per group.
    std::erase_if(selected_, [&](const auto& s) { return s.first == name; });
    selected_.emplace_back(name, member);
    return noContent();
}

CoreReply Controller::delay(const std::string& name, const std::string& query) {
    {
        std::lock_guard lock(mu_);
        if (!knownName(name)) return message(404, "Resource not found");
    }
    const auto timeout = parseTimeout(queryValue(query, "timeout"));
    if (!timeout) return badBody();
    const auto it = knobs_.delays.find(name);
    const DelayKnob& knob = it == knobs_.delays.end() ? knobs_.defaultDelay : it->second;
    const std::chrono::milliseconds limit(std::max(*timeout, 0));

    CoreReply reply;
    // The time-out wins over the knob's status. With timeout=5000, a sleep of 6000 ms gives 504
    // after 5000 ms. With timeout=200, a sleep of 50 ms and a delay of 300 gives 504 after 50 ms.
    // A zero or negative time-out makes the limit 0, which a sleep of 0 already reaches.
    if (knob.sleep >= limit || knob.delay > *timeout) {
        reply = message(504, "Timeout");
        reply.wait = std::min(knob.sleep, limit);
        return reply;
    }
    if (knob.status == 504) reply = message(504, "Timeout");
    else if (knob.status == 503) reply = message(503, "An error occurred in the delay test");
    else if (knob.status != 200) reply = message(knob.status, "testcore: delay test failed");
    else reply = jsonReply(200, {{"delay", knob.delay}});
    reply.wait = knob.sleep;
    return reply;
}

CoreReply Controller::connections() {
    const json& list = knobs_.connections;
    // An unset list and an empty one are both sent as null, not as [].
    const bool none = list.is_null() || (list.is_array() && list.empty());
    return jsonReply(200, {{"downloadTotal", 0},
                           {"uploadTotal", 0},
                           {"connections", none ? json(nullptr) : list},
                           {"memory", 23456789}});
}

// The first lines come word for word from the knobs and add nothing to the totals. With two such
// lines, trafficUp = 100 and totals starting at 0, index 2 reports upTotal 100 and index 3 reports
// 200. The totals belong to the caller, which must pass the same variables for each line of a
// stream.
std::string Controller::trafficLine(std::size_t index, long long& upTotal, long long& downTotal) const {
    if (index < knobs_.trafficLines.size()) return knobs_.trafficLines[index];
    upTotal += knobs_.trafficUp;
    downTotal += knobs_.trafficDown;
    json line = {{"up", knobs_.trafficUp}, {"down", knobs_.trafficDown}};
    if (knobs_.trafficTotals) {
        line["upTotal"] = upTotal;
        line["downTotal"] = downTotal;
    }
    return line.dump();
}

}  // namespace testcore
