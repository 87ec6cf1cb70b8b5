#include "models/json_lenient.h"

#include <nlohmann/json.hpp>

#include "util/hex.h"
#include "util/utf8.h"

namespace orlo::json {

namespace {

// The code unit of the "\uXXXX" escape starting at text[i] (the backslash), or -1.
int escapedUnitAt(const std::string& text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = hexValue(text[k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites, inside strings, every escaped surrogate that is not half of a pair as
// "\ufffd". The rewrite keeps the length, so it works in place. Outside strings
// nothing is touched, and a text that is malformed stays malformed.
void replaceLoneEscapedSurrogates(std::string& text) {
    bool inString = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!inString) {
            inString = (c == '"');
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            ++i;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        const int unit = escapedUnitAt(text, i);
        if (unit < 0) {
            i += 2;  // a two-character escape, or a malformed one the parser will refuse
            continue;
        }
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnitAt(text, i + 6))) {
            i += 12;
            continue;
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) text.replace(i + 2, 4, "fffd");
        i += 6;
    }
}

// Builds a Value tree from nlohmann's SAX events. Open containers wait on a stack
// and are attached to their parent when they close; the tree is never referenced
// through pointers into vectors that may still grow.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(std::size_t keepDepth) : keepDepth_(keepDepth) {}

    std::optional<Value> result;

    bool null() override { return scalar(Value{}); }
    bool boolean(bool v) override {
        Value value;
        value.type = Value::Type::Boolean;
        value.boolean = v;
        return scalar(std::move(value));
    }
    bool number_integer(number_integer_t v) override {
        Value value;
        value.type = Value::Type::Integer;
        value.integer = v;
        return scalar(std::move(value));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value value;
        value.type = Value::Type::Unsigned;
        value.unsignedInteger = v;
        return scalar(std::move(value));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Value value;
        value.type = Value::Type::Float;
        value.number = v;
        return scalar(std::move(value));
    }
    bool string(string_t& v) override {
        Value value;
        value.type = Value::Type::String;
        value.text = std::move(v);
        return scalar(std::move(value));
    }
    bool binary(binary_t&) override { return false; }  // never produced by the JSON format

    bool start_object(std::size_t) override { return open(Value::Type::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::Type::Array); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (skipping_ == 0) open_.back().pendingKey = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        result.reset();
        return false;
    }

private:
    struct Open {
        Value value;
        std::string pendingKey;
    };

    bool open(Value::Type type) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        Value value;
        value.type = type;
        if (open_.size() + 1 > keepDepth_) {
            // Too deep to keep: remember only the type and swallow the contents.
            skipping_ = 1;
            skipped_ = std::move(value);
            return true;
        }
        open_.push_back(Open{std::move(value), {}});
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            if (--skipping_ == 0) attach(std::move(skipped_));
            return true;
        }
        Value done = std::move(open_.back().value);
        open_.pop_back();
        attach(std::move(done));
        return true;
    }

    bool scalar(Value value) {
        if (skipping_ == 0) attach(std::move(value));
        return true;
    }

    void attach(Value value) {
        if (open_.empty()) {
            result = std::move(value);
            return;
        }
        Open& parent = open_.back();
        if (parent.value.type == Value::Type::Array) {
            parent.value.items.push_back(std::move(value));
        } else {
            parent.value.members.emplace_back(std::move(parent.pendingKey), std::move(value));
        }
    }

    std::size_t keepDepth_;
    std::vector<Open> open_;
    std::size_t skipping_ = 0;  // nesting level inside a container that is not kept
    Value skipped_;
};

// One character of `written` at i folded to ASCII lower case, with its length in
// bytes; the two non-ASCII characters that fold to ASCII letters are included.
char foldedAt(std::string_view written, std::size_t i, std::size_t& length) {
    length = 1;
    const char c = written[i];
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (written.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
        length = 2;
        return 's';
    }
    if (written.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
        length = 3;
        return 'k';
    }
    return c;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Value> parse(std::string_view text, const ReadOptions& options) {
    std::string repaired = toValidUtf8(text);
    replaceLoneEscapedSurrogates(repaired);
    TreeBuilder builder(options.keepDepth == 0 ? 1 : options.keepDepth);
    const bool ok = nlohmann::json::sax_parse(repaired, &builder, nlohmann::json::input_format_t::json,
                                              /*strict=*/!options.allowTrailing);
    if (!ok) return std::nullopt;
    return std::move(builder.result);
}

bool namesMatch(std::string_view written, std::string_view known) {
    std::size_t i = 0, k = 0;
    while (i < written.size() && k < known.size()) {
        std::size_t length = 1;
        if (foldedAt(written, i, length) != asciiLower(known[k])) return false;
        i += length;
        ++k;
    }
    return i == written.size() && k == known.size();
}

void readMembers(const Value& object, std::initializer_list<Binding> bindings) {
    if (object.type != Value::Type::Object) return;
    for (const auto& [name, value] : object.members) {
        for (const Binding& binding : bindings) {
            if (namesMatch(name, binding.name)) {
                binding.apply(value);
                break;
            }
        }
    }
}

bool readText(const Value& value, std::string& field) {
    if (value.type != Value::Type::String) return false;
    field = value.text;
    return true;
}

bool readBool(const Value& value, bool& field) {
    if (value.type != Value::Type::Boolean) return false;
    field = value.boolean;
    return true;
}

bool readInt64(const Value& value, std::int64_t& field) {
    if (value.type == Value::Type::Integer) {
        field = value.integer;
        return true;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (value.type == Value::Type::Unsigned && value.unsignedInteger <= kMax) {
        field = static_cast<std::int64_t>(value.unsignedInteger);
        return true;
    }
    return false;
}

bool readOptionalBool(const Value& value, std::optional<bool>& field) {
    if (value.isNull()) {
        field.reset();
        return true;
    }
    if (value.type != Value::Type::Boolean) return false;
    field = value.boolean;
    return true;
}

}  // namespace orlo::json
