/*
 * Renders the core's YAML configuration as text. BuildMihomoYAML first collects the fake-IP filter
 * and the rule list together, since a custom rule can add to both, and then writes the sections
 * one after another through a single DocumentWriter. Whether the two extra proxies exist is
 * decided once and handed to both the proxies and the group section, so the group cannot name a
 * proxy the document lacks. The rule order set in buildLists carries meaning, because the core
 * acts on the first rule that matches.
 */
#include "models/mihomo_yaml.h"

#include <string_view>
#include <vector>

#include "models/rule_patterns.h"
#include "models/yaml_quote.h"
#include "service_values.h"

namespace orlo {
namespace {

// Appends indented lines, each ended by a single line feed.
class DocumentWriter {
public:
    // The size is only a hint: a longer text still fits, at the cost of a reallocation.
    explicit DocumentWriter(std::size_t expectedSize) { out_.reserve(expectedSize); }
    void add(int spaces, std::string_view text) {
        out_.append(static_cast<std::size_t>(spaces), ' ');
        out_.append(text);
        out_ += '\n';
    }
    void blank() { out_ += '\n'; }
    // "key: value", the value made safe for YAML (see yamlValue).
    void value(int spaces, std::string_view key, std::string_view v) {
        add(spaces, std::string(key) + ": " + yamlValue(v));
    }
    // Moves the text out, so the writer has nothing dependable left in it and this has to be the
    // last call.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Filled in one walk over the custom rules, then written into two different sections.
struct Lists {
    std::vector<std::string> fakeIpFilter;
    std::vector<std::string> rules;
};

// Loopback, private and shared address space, the telemetry domain and private
// site names go direct; they follow the user's rules, so a user rule can override them.
void appendFixedRules(std::vector<std::string>& rules) {
    // With no-resolve the core does not look up a domain name merely to test it against an address
    // range.
    for (std::string_view fixed : {
             "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
             "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
             "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
             "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
             "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
             "IP-CIDR6,2400::/12,DIRECT,no-resolve",
         }) {
        rules.emplace_back(fixed);
    }
    rules.push_back(std::string("DOMAIN-SUFFIX,") + service::kTelemetryDomain + ",DIRECT");
    rules.emplace_back("GEOSITE,private,DIRECT");
}

// The fake-IP filter and the rule list, in document order; neither is de-duplicated.
Lists buildLists(const AppConfig& config) {
    Lists lists;
    const std::size_t custom = config.CustomRules.size();
    // One extra slot is for the apple-cn entry; a custom rule adds at most one entry.
    lists.fakeIpFilter.reserve(service::kFakeIpFilter.size() + 1 + custom);
    // Besides the custom rules at most 14 are added: one for QUIC, eight fixed, one for apple-cn,
    // one for the node and three at the end.
    lists.rules.reserve(16 + custom);

    for (std::string_view entry : service::kFakeIpFilter) lists.fakeIpFilter.emplace_back(entry);
    if (config.BypassAppleCN) lists.fakeIpFilter.emplace_back("geosite:apple-cn");

    // Standing first, this rejects UDP to port 443 even where a custom rule would have let it
    // through.
    if (config.BlockQuic) lists.rules.emplace_back("AND,((NETWORK,UDP),(DST-PORT,443)),REJECT");
    for (const CustomRule& rule : config.CustomRules) {
        CustomRule::Lines lines = rule.ToMihomoLines();
        // A rule that yields nothing is dropped from both lists, so no empty item reaches the
        // document.
        if (!lines.produced) continue;
        lists.rules.push_back(std::move(lines.ruleLine));
        // Names in the filter are answered with their real address instead of a fake one.
        if (!lines.filterEntry.empty()) lists.fakeIpFilter.push_back(std::move(lines.filterEntry));
    }
    appendFixedRules(lists.rules);
    if (config.BypassAppleCN) lists.rules.emplace_back("GEOSITE,apple-cn,DIRECT");
    // The node itself is always reached directly, never through the proxy.
    if (IsIPv4(config.ServerIP)) lists.rules.push_back("IP-CIDR," + config.ServerIP + "/32,DIRECT,no-resolve");
    lists.rules.emplace_back("GEOSITE,cn,DIRECT");
    lists.rules.emplace_back("GEOIP,CN,DIRECT,no-resolve");
    // MATCH takes whatever is left, so it must stay last: a rule placed after it would never be
    // reached.
    lists.rules.emplace_back("MATCH,PROXY");
    return lists;
}

// The two extra proxies exist only for the service's own primary server on 443:
// compared byte for byte, no trimming or case folding.
bool hasExtras(const AppConfig& config) {
    // Both conditions must hold: the primary address with port 8443 gives false, and the document
    // then has the REALITY proxy alone.
    return config.ServerIP == service::kPrimaryServerAddress && config.ServerPort == 443;
}

void writeGeneral(DocumentWriter& out, const AppConfig& config, const std::string& secret) {
    out.add(0, "mixed-port: 17890");
    out.add(0, std::string("allow-lan: ") + (config.AllowLan ? "true" : "false"));
    out.add(0, "mode: " + config.Mode);
    out.add(0, "log-level: warning");
    out.add(0, "external-controller: 127.0.0.1:19090");
    // The secret is free text from the caller, so it goes through yamlValue rather than being
    // added as it stands.
    if (!secret.empty()) out.value(0, "secret", secret);
    out.add(0, "geodata-mode: false");
    out.blank();
}

void writeDns(DocumentWriter& out, const std::vector<std::string>& fakeIpFilter) {
    out.add(0, "dns:");
    out.add(2, "enable: true");
    out.add(2, "listen: 127.0.0.1:1053");
    // In this mode the core answers a lookup with an invented address from the range below and
    // maps it back to the name when the connection arrives, so domain rules can still match.
    out.add(2, "enhanced-mode: fake-ip");
    out.add(2, "fake-ip-range: 198.18.0.1/16");
    out.add(2, "fake-ip-filter:");
    // An entry starting with "*" would be read as a YAML alias if left bare, so entries are quoted
    // whether they need it or not.
    for (const std::string& entry : fakeIpFilter) out.add(4, "- " + quoteDoubleQuoted(entry));
    // These resolve the host names of other resolvers, which cannot look themselves up.
    out.add(2, "default-nameserver:");
    out.add(4, std::string("- ") + service::kPlainResolver1);
    out.add(4, std::string("- ") + service::kPlainResolver2);
    out.add(2, "nameserver:");
    out.add(4, std::string("- ") + service::kDohResolver1);
    out.add(4, std::string("- ") + service::kDohResolver2);
    // These resolve the host names of the proxies' servers, a lookup that has to work before a
    // proxy is connected.
    out.add(2, "proxy-server-nameserver:");
    out.add(4, std::string("- ") + service::kPlainResolver1);
    out.add(4, std::string("- ") + service::kPlainResolver2);
    out.blank();
}

void writeTun(DocumentWriter& out, bool enabled) {
    out.add(0, "tun:");
    if (enabled) {
        out.add(2, "enable: true");
        out.add(2, std::string("device: ") + kTunDeviceName);
        out.add(2, "stack: gvisor");
        out.add(2, "auto-route: true");
        out.add(2, "auto-detect-interface: true");
        // DNS queries to port 53 of any server are taken over by the core, so a program that picks
        // its own plain resolver is covered too.
        out.add(2, "dns-hijack:");
        out.add(4, "- \"any:53\"");
    } else {
        // The section is written even when the adapter is off, so the state does not depend on the
        // core's default.
        out.add(2, "enable: false");
    }
    out.blank();
}

// VLESS over WebSocket through the CDN, then Hysteria2 to the server itself.
void writeExtraProxies(DocumentWriter& out, const AppConfig& config) {
    // The name is repeated in writeGroup and must stay the same there, character for character.
    out.add(2, "- name: \"CloudCone-LA-CF\"");
    out.add(4, "type: vless");
    // The connection goes to the edge address, while the TLS server name and the Host header below
    // carry the host name by which the CDN picks the site.
    out.add(4, std::string("server: ") + service::kCdnEdgeAddress);
    out.add(4, "port: 8443");
    out.value(4, "uuid", config.UUID);
    out.add(4, "network: ws");
    out.add(4, "tls: true");
    out.add(4, std::string("servername: ") + service::kCdnHostName);
    out.add(4, "client-fingerprint: chrome");
    out.add(4, "ws-opts:");
    out.add(6, "path: /orlo-ws");
    out.add(6, "headers:");
    out.add(8, std::string("Host: ") + service::kCdnHostName);
    out.add(2, "- name: \"CloudCone-LA-HY2\"");
    out.add(4, "type: hysteria2");
    out.value(4, "server", config.ServerIP);
    out.add(4, "port: " + std::to_string(config.ServerPort));
    // The UUID doubles as the Hysteria2 password.
    out.value(4, "password", config.UUID);
    out.add(4, std::string("sni: ") + service::kSecondProtocolServerName);
    out.add(4, "skip-cert-verify: true");
}

// VLESS over TCP with REALITY: always present.
void writeRealityProxy(DocumentWriter& out, const AppConfig& config) {
    out.add(2, "- name: \"CloudCone-LA\"");
    out.add(4, "type: vless");
    out.value(4, "server", config.ServerIP);
    out.add(4, "port: " + std::to_string(config.ServerPort));
    out.value(4, "uuid", config.UUID);
    out.add(4, "network: tcp");
    out.add(4, "tls: true");
    out.add(4, "udp: true");
    out.add(4, "flow: xtls-rprx-vision");
    out.value(4, "servername", config.SNI);
    out.add(4, "reality-opts:");
    out.value(6, "public-key", config.PublicKey);
    out.value(6, "short-id", config.ShortID);
    out.add(6, "support-x25519mlkem768: true");
    out.add(4, "client-fingerprint: chrome");
}

void writeProxies(DocumentWriter& out, const AppConfig& config, bool extras) {
    out.add(0, "proxies:");
    if (extras) writeExtraProxies(out, config);
    writeRealityProxy(out, config);
    out.blank();
}

// One fallback group: the core uses the first healthy member, in this order.
void writeGroup(DocumentWriter& out, bool extras) {
    out.add(0, "proxy-groups:");
    out.add(2, "- name: \"PROXY\"");
    out.add(4, "type: fallback");
    out.add(4, std::string("url: ") + service::kHealthCheckUrl);
    out.add(4, "interval: 120");
    out.add(4, "proxies:");
    if (extras) {
        // The core refuses a document whose group names an unknown proxy, so these two depend on
        // the same flag as writeExtraProxies.
        out.add(6, "- \"CloudCone-LA-CF\"");
        out.add(6, "- \"CloudCone-LA-HY2\"");
    }
    out.add(6, "- \"CloudCone-LA\"");
    out.blank();
}

void writeRules(DocumentWriter& out, const std::vector<std::string>& rules) {
    out.add(0, "rules:");
    // A rule goes in as a plain scalar: in a block list, the commas and parentheses inside it mean
    // nothing to YAML.
    for (const std::string& rule : rules) out.add(2, "- " + rule);
}

}  // namespace

std::string BuildMihomoYAML(const AppConfig& config, const std::string& controllerSecret) {
    const Lists lists = buildLists(config);
    const bool extras = hasExtras(config);
    // One allocation for the whole text: long rule lists would otherwise make the
    // text grow by repeated copies.
    std::size_t expected = 4096 + controllerSecret.size();
    // Five is the cost of a line around the rule: two spaces, "- " and the line feed.
    for (const std::string& rule : lists.rules) expected += rule.size() + 5;
    // Nine is four spaces, "- ", two quotes and the line feed; characters that need escaping come
    // on top and are not counted.
    for (const std::string& entry : lists.fakeIpFilter) expected += entry.size() + 9;
    DocumentWriter out(expected);
    writeGeneral(out, config, controllerSecret);
    writeDns(out, lists.fakeIpFilter);
    writeTun(out, config.TunEnabled);
    writeProxies(out, config, extras);
    writeGroup(out, extras);
    writeRules(out, lists.rules);
    return out.take();
}

}  // namespace orlo
