/*
 * Turns the text of a configuration document into a CoreDocument with a single pass over its
 * lines. An unindented line sets the current section and may fill a scalar setting; an indented
 * line counts only inside the two list sections, where it opens an entry or adds to the last one
 * opened. Values pass through one helper that trims and unquotes them. Unknown keys are skipped,
 * and settings not found keep the defaults of the struct.
 */
#include "core_document.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace testcore {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A scalar as written: surrounding quotes removed (the core's own documents never
// escape inside them).
std::string scalar(std::string_view s) {
    s = trim(s);
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return std::string(s);
}

// "key: value" → value, when the trimmed line starts with that key.
std::optional<std::string> valueOf(std::string_view line, std::string_view key) {
    // The colon must follow the key directly, so "mode" matches "mode: rule" and gives "rule", but
    // does not match "mode-x: rule".
    line = trim(line);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return std::nullopt;
    return scalar(line.substr(key.size() + 1));
}

// std::stoi throws on text without a leading number and on overflow; both end in the fallback.
int toInt(const std::string& s, int fallback) {
    try {
        return std::stoi(s);
    } catch (...) {
        return fallback;
    }
}

void applyController(const std::string& address, CoreDocument& doc) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return;
    if (colon > 0) doc.controllerHost = address.substr(0, colon);
    doc.controllerPort = toInt(address.substr(colon + 1), doc.controllerPort);
}

void applyTopLevel(std::string_view line, CoreDocument& doc) {
    if (auto v = valueOf(line, "external-controller")) applyController(*v, doc);
    else if (auto v = valueOf(line, "secret")) doc.secret = *v;
    else if (auto v = valueOf(line, "mode")) doc.mode = *v;
    else if (auto v = valueOf(line, "mixed-port")) doc.mixedPort = toInt(*v, 0);
    else if (auto v = valueOf(line, "allow-lan")) doc.allowLan = *v == "true";
}

}  // namespace

std::optional<CoreDocument> parseCoreDocument(const std::string& text, std::string& error) {
    if (trim(text).empty()) {
        error = "configuration file is empty";
        return std::nullopt;
    }
    CoreDocument doc;
    std::string section;  // the top-level key the current line belongs to
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Comes before the blank-line skip, so a line holding only a tab is refused too. A tab
        // after the first visible character is accepted.
        if (line.find_first_not_of(' ') != std::string_view::npos && line[line.find_first_not_of(' ')] == '\t') {
            error = "yaml: line " + std::to_string(number) + ": found character that cannot start any token";
            return std::nullopt;
        }
        if (trim(line).empty() || trim(line).front() == '#') continue;
        if (line.front() != ' ') {
            section = std::string(trim(line.substr(0, line.find(':'))));
            applyTopLevel(line, doc);
            continue;
        }
        const std::string_view item = trim(line);
        auto* list = section == "proxies" ? &doc.proxies : section == "proxy-groups" ? &doc.groups : nullptr;
        if (!list) continue;
        // Tested before the member branch, as a group's own "- name:" line also starts with "- "
        // and would otherwise become a member of the group before it.
        if (item.starts_with("- name:")) {
            list->push_back({scalar(item.substr(7)), "", {}});
        } else if (list->empty()) {
            // Nothing to attach the line to yet; back() on an empty list would be undefined.
            continue;
        } else if (auto type = valueOf(item, "type"); type && list->back().type.empty()) {
            list->back().type = *type;
        } else if (list == &doc.groups && item.starts_with("- ")) {
            list->back().members.push_back(scalar(item.substr(2)));
        }
    }
    return doc;
}

std::optional<CoreDocument> loadCoreDocument(const std::string& path, std::string& error) {
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!file) {
        error = "open " + path + ": no such file or directory";
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return parseCoreDocument(text.str(), error);
}

}  // namespace testcore
