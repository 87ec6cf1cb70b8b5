/*
 * Replaces passwords, keys and the private parts of URLs in the JSON configuration, the core's
 * YAML document and free text. redactConfigJson and redactCoreDocument judge a value by its member
 * name through secretMemberName, the first on a parsed tree, the second line by line without a
 * YAML parser. JSON strings and YAML values that are not secret by name still go through
 * redactUrlsIn, which hands each URL it finds to redactUrl. maskSecrets and maskSecretsInPlace
 * work the other way round: they search for values the caller already knows to be secret.
 */
#include "models/redaction.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstddef>
#include <optional>

#include "models/json_lenient.h"
#include "models/json_text.h"

namespace orlo {
namespace {

// Containers deeper than this are read empty: no real file nests so deep, and the
// walk and the writer recurse.
constexpr std::size_t kDeepest = 32;

// Drops separators and folds ASCII case, so one spelling in the name lists covers many:
// "Short-ID", "short_id" and "shortId" all become "shortid".
std::string normalisedName(std::string_view name) {
    std::string n;
    for (const char c : name) {
        if (c == '-' || c == '_' || c == ' ' || c == '.') continue;
        // The cast matters: tolower on a negative char, such as a byte of a UTF-8 sequence, is
        // undefined.
        n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return n;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool schemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where a URL found in running text ends.
bool urlEnds(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' ||
           c == '}' || c == ']' || c == '`';
}

// The quotes are needed in both formats: JSON has no bare ***, and YAML would read a leading "*"
// as an alias.
std::string quotedRedacted() { return std::string("\"") + kRedacted + "\""; }

// A name without the quotes around it, if it has them.
std::string_view unquoted(std::string_view name) {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Only a matching pair is removed; a lone quote stays part of the name.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        return name.substr(1, name.size() - 2);
    return name;
}

// --- JSON ------------------------------------------------------------------------------

// A text as a JSON string, quoted and escaped as the program writes JSON.
std::string jsonString(const std::string& text) { return json::writeText(nlohmann::json(text)); }

// The lenient reader's tree (members in document order, as the file has them) as JSON
// text indented by two spaces, redacted. A container deeper than the reader keeps is
// written empty.
void writeRedacted(std::string& out, const json::Value& value, bool secret, std::size_t depth) {
    using Type = json::Value::Type;
    // This is the column of the container's closing bracket; its members stand two further in.
    const std::string indent(2 * depth, ' ');
    switch (value.type) {
        case Type::Object:
        case Type::Array: {
            const bool object = value.type == Type::Object;
            const std::size_t count = object ? value.members.size() : value.items.size();
            out += object ? '{' : '[';
            for (std::size_t i = 0; i < count; ++i) {
                out += i == 0 ? "\n" : ",\n";
                out += indent + "  ";
                if (object) {
                    const auto& [name, member] = value.members[i];
                    out += jsonString(name) + ": ";
                    // Secrecy is inherited: once a name is secret, the strings and numbers at any
                    // depth below it are hidden, whatever their own names. {"auth": {"port": 1}}
                    // gives "***" for the port.
                    writeRedacted(out, member, secret || secretMemberName(name), depth + 1);
                } else {
                    writeRedacted(out, value.items[i], secret, depth + 1);
                }
            }
            // An empty container skips this line break and stays on one line as {} or [].
            if (count > 0) out += "\n" + indent;
            out += object ? '}' : ']';
            return;
        }
        case Type::String:
            // An empty secret stays "", which tells the reader that no value was set.
            out += secret ? (value.text.empty() ? "\"\"" : quotedRedacted()) : jsonString(redactUrlsIn(value.text));
            return;
        case Type::Integer:
            // A hidden number changes type and becomes the string "***".
            out += secret ? quotedRedacted() : std::to_string(value.integer);
            return;
        case Type::Unsigned:
            out += secret ? quotedRedacted() : std::to_string(value.unsignedInteger);
            return;
        case Type::Float:
            // An infinite float, the reader's form of 1e400, comes out as null, because JSON has
            // no infinity.
            out += secret ? quotedRedacted() : json::writeText(nlohmann::json(value.number));
            return;
        case Type::Boolean:
            // Booleans and null are written as they are even under a secret name.
            out += value.boolean ? "true" : "false";
            return;
        case Type::Null:
            out += "null";
            return;
    }
}

// --- YAML ------------------------------------------------------------------------------

struct KeyLine {
    std::string key;    // as written, quotes included
    std::string name;   // without quotes
    std::string value;  // after ":" and its spaces; may be empty
};

// "key: value", "key:", "\"key\": value" at the start of `text`; nothing for a plain
// scalar (a list item such as "- DOMAIN-SUFFIX,example.com,DIRECT").
std::optional<KeyLine> splitKey(std::string_view text) {
    // In both branches this ends up at the position where the key's colon has to stand.
    std::size_t end = 0;
    KeyLine line;
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        const std::size_t close = text.find(text[0], 1);
        if (close == std::string_view::npos) return std::nullopt;
        line.name = std::string(text.substr(1, close - 1));
        end = close + 1;
    } else {
        // A flow collection or a comment is not a key line; a flow mapping is dealt with by
        // redactFlow instead.
        if (text.empty() || text[0] == '{' || text[0] == '[' || text[0] == '#') return std::nullopt;
        // The key ends at the first ":" followed by a space or the end of the line.
        for (end = 0; end < text.size(); ++end) {
            if (text[end] == ':' && (end + 1 == text.size() || text[end + 1] == ' ')) break;
            // A comma before any such colon marks a rule line, which is not a key.
            if (text[end] == ',' || text[end] == '#') return std::nullopt;
        }
        if (end == text.size()) return std::nullopt;
        line.name = std::string(text.substr(0, end));
    }
    // This decides for quoted text: the list item "any:53" ends at its closing quote with no colon
    // after it, so it is a scalar and not a key.
    if (end >= text.size() || text[end] != ':' || (end + 1 < text.size() && text[end + 1] != ' ')) return std::nullopt;
    line.key = std::string(text.substr(0, end));
    std::size_t valueAt = end + 1;
    while (valueAt < text.size() && text[valueAt] == ' ') ++valueAt;
    line.value = std::string(text.substr(valueAt));
    return line;
}

// A flow mapping's members ("{user: a, password: b}"): each secret member's value
// becomes "***"; the rest has its URLs redacted.
std::string redactFlow(std::string_view text) {
    // Copies character by character and looks for a member name only after "{" or ",". "{user: a,
    // port: 1}" becomes {user: "***", port: 1}.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        out += c;
        ++i;
        if (c != '{' && c != ',') continue;
        while (i < text.size() && text[i] == ' ') out += text[i++];
        std::size_t end = i;
        while (end < text.size() && text[end] != ':' && text[end] != ',' && text[end] != '}') ++end;
        // No colon before the next "," or "}" means there is no member here; i has not moved past
        // the text, so the outer loop copies it.
        if (end >= text.size() || text[end] != ':') continue;
        const bool secret = secretMemberName(unquoted(text.substr(i, end - i)));
        out += text.substr(i, end - i + 1);
        i = end + 1;
        std::size_t valueEnd = i;
        if (valueEnd < text.size() && text[valueEnd] == ' ') ++valueEnd;
        const std::size_t valueStart = valueEnd;
        if (valueEnd < text.size() && (text[valueEnd] == '"' || text[valueEnd] == '\'')) {
            // A quoted value runs to its closing quote, so a comma inside does not cut it short;
            // without a closing quote the whole rest counts as the value.
            const std::size_t close = text.find(text[valueEnd], valueEnd + 1);
            valueEnd = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            while (valueEnd < text.size() && text[valueEnd] != ',' && text[valueEnd] != '}') ++valueEnd;
        }
        const std::string_view value = text.substr(valueStart, valueEnd - valueStart);
        out += text.substr(i, valueStart - i);
        out += secret ? quotedRedacted() : redactUrlsIn(value);
        // Copying resumes right behind the value, so the "," that follows starts the search for
        // the next member.
        i = valueEnd;
    }
    return out;
}

std::string redactValue(std::string_view value) {
    if (!value.empty() && value[0] == '{') return redactFlow(value);
    return redactUrlsIn(value);
}

}  // namespace

bool secretMemberName(std::string_view name) {
    const std::string n = normalisedName(name);
    if (n.empty()) return false;
    // These are telling enough to match anywhere in the name, so "ControllerSecret2" is caught.
    for (const char* part : {"password", "passwd", "secret", "token", "uuid", "shortid", "credential", "cookie",
                             "auth", "privatekey", "publickey"})
        if (contains(n, part)) return true;
    // These count only as the whole name, since they also occur inside harmless ones:
    // "BypassAppleCN" contains "pass" and must stay readable.
    for (const char* whole : {"pass", "pwd", "psk", "user", "username", "key", "sid"})
        if (n == whole) return true;
    return n.ends_with("key") || n.ends_with("keys");
}

std::string redactUrl(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::string(url);
    for (std::size_t i = 0; i < sep; ++i)
        if (!schemeChar(url[i])) return std::string(url);
    std::string out(url.substr(0, sep + 3));
    const std::string_view rest = url.substr(sep + 3);
    // When none of the three characters occurs, find_first_of gives npos and the minimum turns it
    // into the full length.
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    // The last "@" is the divider, because a password may itself contain one: "u:p@q@h" keeps only
    // "h".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) out += std::string(kRedacted) + "@";
    out += authority.substr(at == std::string_view::npos ? 0 : at + 1);
    std::string_view tail = rest.substr(authorityEnd);
    const std::size_t queryAt = std::min(tail.find_first_of("?#"), tail.size());
    const std::string_view path = tail.substr(0, queryAt);
    // A bare "/" gives nothing away and is kept.
    if (!path.empty() && path != "/") out += std::string("/") + kRedacted;
    else out += path;
    tail = tail.substr(queryAt);
    if (!tail.empty() && tail[0] == '?') {
        out += std::string("?") + kRedacted;
        const std::size_t hash = tail.find('#');
        // The fragment is cut off behind the query so that it gets its own "#***" below.
        tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
    }
    if (!tail.empty()) out += std::string("#") + kRedacted;
    return out;
}

std::string redactUrlsIn(std::string_view text) {
    std::string out;
    // Everything before this position is already in the output; the walk back for a scheme stops
    // here, so no text is written twice.
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t sep = text.find("://", search);
        if (sep == std::string_view::npos) break;
        std::size_t start = sep;
        while (start > copied && schemeChar(text[start - 1])) --start;
        // A scheme starts with a letter.
        while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
        std::size_t end = sep + 3;
        while (end < text.size() && !urlEnds(text[end])) ++end;
        if (start == sep) {
            // No scheme before it: not a URL; the text after it may still hold a
            // credential ("://user:pw@host"), so it goes as a URL would.
            out += text.substr(copied, sep - copied);
            // The added "x" serves as the scheme redactUrl insists on, and substr(1) takes it off
            // again.
            out += redactUrl(std::string("x") + std::string(text.substr(sep, end - sep))).substr(1);
        } else {
            out += text.substr(copied, start - copied);
            out += redactUrl(text.substr(start, end - start));
        }
        // Going on behind the URL keeps a second "://" inside it from being treated as a URL of
        // its own.
        copied = search = end;
    }
    out += text.substr(copied);
    return out;
}

std::string redactConfigJson(std::string_view text) {
    json::ReadOptions options;
    // The reader's default of 4 would make deeper parts of the file come out empty.
    options.keepDepth = kDeepest;
    // allowTrailing stays false, so text after the first value also makes the file count as
    // invalid, and then only its size is reported.
    const std::optional<json::Value> document = json::parse(text, options);
    if (!document)
        return "(the file is not valid JSON, so its secrets cannot be found: it is left out; " +
               std::to_string(text.size()) + " bytes)\n";
    std::string out;
    // The depth here is the output's indentation, which starts at 0, whereas the reader counts the
    // top level as 1.
    writeRedacted(out, *document, false, 0);
    return out + "\n";
}

std::string redactCoreDocument(std::string_view text) {
    std::string out;
    // The indentation of the key whose whole block is secret; -1 outside one.
    long secretIndent = -1;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool lastLine = end == std::string_view::npos;
        if (lastLine) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The carriage return is set aside and put back at the end, so CRLF files keep their line
        // ends and an empty value is still seen as empty.
        std::string_view cr;
        if (!line.empty() && line.back() == '\r') {
            cr = line.substr(line.size() - 1);
            line.remove_suffix(1);
        }
        // After the last line this lies beyond the text and ends the loop.
        start = end + 1;

        std::size_t indent = line.find_first_not_of(' ');
        // A blank line skips the indentation test below, so one in the middle of a secret block
        // does not end the block.
        if (indent == std::string_view::npos || line[indent] == '#') {
            out += line;
            out += cr;
            if (!lastLine) out += '\n';
            continue;
        }
        // List markers ("- ", "- - ") count as indentation of what follows them.
        std::size_t at = indent;
        while (line.compare(at, 2, "- ") == 0) {
            at += 2;
            while (at < line.size() && line[at] == ' ') ++at;
        }
        // A secret block goes on while lines are indented deeper than its key, or start a list
        // item in the key's own column, which YAML allows. After "password:" in column 4, "- a" in
        // column 4 still belongs to it, while "port: 1" there ends it.
        if (secretIndent >= 0 && !(static_cast<long>(indent) > secretIndent ||
                                   (static_cast<long>(indent) == secretIndent && at > indent)))
            secretIndent = -1;
        const bool inSecret = secretIndent >= 0;

        std::string redacted(line.substr(0, at));
        const std::string_view rest = line.substr(at);
        if (const std::optional<KeyLine> key = splitKey(rest)) {
            const bool secret = inSecret || secretMemberName(key->name);
            redacted += key->key + ":";
            const bool block = key->value.empty() || key->value[0] == '|' || key->value[0] == '>';
            // The column remembered is that of the key after its list markers: for "  - token: |"
            // it is 4, so a sibling key in column 4 ends the block. A key nested inside a secret
            // block does not move it, or the outer block would seem to end too early.
            if (secret && block) {
                // The block's lines are the secret; a "|" or ">" marker is not.
                if (!inSecret) secretIndent = static_cast<long>(at);
                // Only the first character of the marker is kept, so "|-" is written as "|".
                if (!key->value.empty()) redacted += " " + key->value.substr(0, 1);
            } else if (!key->value.empty()) {
                redacted += " " + (secret ? quotedRedacted() : redactValue(key->value));
            }
        } else {
            // Inside a secret block a line without a key is part of the secret and is replaced
            // whole; its indentation and list markers are already in place.
            redacted += inSecret ? quotedRedacted() : redactValue(rest);
        }
        out += redacted;
        out += cr;
        if (!lastLine) out += '\n';
    }
    return out;
}

void maskSecrets(std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        // A short value would also turn up in ordinary text and blot it out, and an empty one
        // would match everywhere.
        if (secret.size() < 6) continue;
        // The search goes on three characters later, behind the "***" just written.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), kRedacted);
    }
}

// Overwrites without changing the length, so offsets into binary data stay valid. Each secret is
// sought both as its plain bytes and in a two-byte form.
void maskSecretsInPlace(std::string& bytes, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.size() < 6) continue;
        // A zero byte after each character gives the UTF-16 little-endian form of ASCII text: "ab"
        // becomes 61 00 62 00.
        std::string wide;
        for (const char c : secret) {
            wide += c;
            wide += '\0';
        }
        for (const std::string* form : {&secret, static_cast<const std::string*>(&wide)}) {
            for (std::size_t at = bytes.find(*form); at != std::string::npos; at = bytes.find(*form, at + 1)) {
                // Zero bytes are left alone, so a masked wide string is still well-formed UTF-16.
                for (std::size_t i = 0; i < form->size(); ++i)
                    if ((*form)[i] != '\0') bytes[at + i] = '*';
            }
        }
    }
}

}  // namespace orlo
