// Readers of the controller's connections reply and traffic lines (see
// controller_replies.h). Only the members named there are read; the core adds
// others over time, and they are ignored.

#include "manager/controller_replies.h"

#include <unordered_set>

#include "models/json_lenient.h"

namespace orlo {
namespace {

// Counts rows kept, not entries read: skipped or repeated connections do not use up the limit.
constexpr std::size_t kMaxConnectionRows = 20;

// One connection of a connections reply as a row, keyed by host or destination IP.
struct ConnectionFields {
    std::string host;
    std::string destinationIP;
    std::string rule;
    std::string firstChain;
};

// Members absent from the connection leave their strings empty, so the caller has to cope with a
// row that has no host, rule or chain.
ConnectionFields readConnection(const json::Value& connection) {
    ConnectionFields f;
    json::readMembers(connection, {
        {"rule", [&](auto& v) { json::readText(v, f.rule); }},
        {"chains",
         [&](auto& v) {
             if (v.type != json::Value::Type::Array) return;
             f.firstChain.clear();
             if (!v.items.empty()) json::readText(v.items.front(), f.firstChain);
         }},
        {"metadata",
         [&](auto& v) {
             json::readMembers(v, {
                 {"host", [&](auto& h) { json::readText(h, f.host); }},
                 {"destinationIP", [&](auto& d) { json::readText(d, f.destinationIP); }},
             });
         }},
    });
    return f;
}

}  // namespace

std::string trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    // Blank input must leave here: with first at npos, the substr below would throw
    // std::out_of_range.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    // Both ends are inclusive, hence the + 1: for " ab " first is 1 and last is 2, which gives two
    // characters.
    return std::string(s.substr(first, last - first + 1));
}

std::vector<ConnectionItem> connectionRows(const std::string& body) {
    std::vector<ConnectionItem> rows;
    json::ReadOptions options;
    options.keepDepth = 5;  // root, list, connection, metadata, and the chains' strings
    const auto root = json::parse(body, options);
    if (!root) return rows;
    const json::Value* list = nullptr;
    json::readMembers(*root, {{"connections", [&](auto& v) {
                                   // Points into root rather than copying, so root has to stay
                                   // alive until the loop below is done.
                                   if (v.type == json::Value::Type::Array) list = &v;
                               }}});
    if (!list) return rows;

    std::unordered_set<std::string> seen;
    for (const auto& connection : list->items) {
        if (rows.size() >= kMaxConnectionRows) break;
        if (connection.type != json::Value::Type::Object) continue;
        const ConnectionFields f = readConnection(connection);
        std::string key = trimSpace(f.host);
        // A host that is empty or only whitespace falls back to the destination address.
        if (key.empty()) key = trimSpace(f.destinationIP);
        // The first connection with a given key wins; later ones are dropped along with their rule
        // and chain, even where those differ.
        if (key.empty() || !seen.insert(key).second) continue;
        rows.push_back(ConnectionItem{key, f.rule, f.firstChain});
    }
    return rows;
}

std::optional<std::pair<std::int64_t, std::int64_t>> readTrafficLine(std::string_view line) {
    const auto root = json::parse(line);
    // No value makes the traffic stream skip the line and keep the last rates, whereas an object
    // with neither member yields 0 and 0, which are stored.
    if (!root || root->type != json::Value::Type::Object) return std::nullopt;
    std::int64_t up = 0;
    std::int64_t down = 0;
    json::readMembers(*root, {
        {"up", [&](auto& v) { json::readInt64(v, up); }},
        {"down", [&](auto& v) { json::readInt64(v, down); }},
    });
    return std::make_pair(up, down);
}

}  // namespace orlo
