#pragma once
// What the stand-in core takes from its configuration document. It needs no YAML
// library: a line scan finds the few keys it acts on, and a document counts as
// unparsable when it is empty or indents with a tab (which YAML forbids).

#include <optional>
#include <string>
#include <vector>

namespace testcore {

struct NamedEntry {
    std::string name;
    std::string type;                  // "vless", "select", "fallback", ... as written
    std::vector<std::string> members;  // a group's "proxies:" list
};

struct CoreDocument {
    std::string controllerHost = "127.0.0.1";
    int controllerPort = 9090;
    std::string secret;
    std::string mode = "rule";
    int mixedPort = 0;
    bool allowLan = false;
    std::vector<NamedEntry> proxies;  // "- name:" entries under "proxies:"
    std::vector<NamedEntry> groups;   // "- name:" entries under "proxy-groups:"
};

// Scans the document text. Returns nullopt with the reason in `error` when it does
// not parse.
std::optional<CoreDocument> parseCoreDocument(const std::string& text, std::string& error);

// Reads and scans the file at `path` (UTF-8).
std::optional<CoreDocument> loadCoreDocument(const std::string& path, std::string& error);

}  // namespace testcore
