#include "models/json_lenient.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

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

// --- Numbers beyond a double's range -------------------------------------------------
// nlohmann refuses a whole text for one number it cannot hold in a double (1e400, a
// 400-digit integer). One such member is no reason to lose every other member of a
// configuration file or a core reply, so those numbers are cut out before parsing:
// each is replaced by "0", and the tree builder, counting numbers in document order,
// turns those it is told about into an infinite float, which no field reader accepts.

struct HugeNumber {
    std::size_t ordinal;  // the how-manieth number token of the text, from 0
    bool negative;
};

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isNumberChar(char c) { return isDigitChar(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// The decimal order of magnitude of a JSON number token: the power of ten of its
// first non-zero digit plus its exponent. Only its sign matters to the caller; huge
// exponents saturate.
long long decimalOrder(std::string_view token) {
    if (!token.empty() && token[0] == '-') token.remove_prefix(1);
    const std::size_t exponentAt = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, exponentAt);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long order = -1;  // no non-zero digit: treat as tiny
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (!isDigitChar(mantissa[i]) || mantissa[i] == '0') continue;
        order = i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
        break;
    }
    long long exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view e = token.substr(exponentAt + 1);
        const bool negative = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
        for (char c : e) {
            if (!isDigitChar(c)) break;
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        if (negative) exponent = -exponent;
    }
    return order + exponent;
}

// A number token that a double cannot hold because it is too big (one that is too
// small just becomes zero, as nlohmann reads it).
bool overflowsDouble(std::string_view token) {
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    (void)end;
    return error == std::errc::result_out_of_range && decimalOrder(token) >= 0;
}

// Replaces every number token outside strings that overflows a double by "0" and
// returns where they were. Strings are skipped with their escapes; a text that is
// malformed stays malformed (only number tokens change, and only into numbers).
std::vector<HugeNumber> cutOutHugeNumbers(std::string& text) {
    std::vector<HugeNumber> huge;
    std::string out;
    bool changed = false;
    bool inString = false;
    std::size_t ordinal = 0;
    std::size_t copied = 0;  // text[0, copied) is in `out` (once changed)
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            inString = c != '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            ++i;
            continue;
        }
        if (c != '-' && !isDigitChar(c)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && isNumberChar(text[end])) ++end;
        const std::string_view token(text.data() + i, end - i);
        if (overflowsDouble(token)) {
            huge.push_back(HugeNumber{ordinal, c == '-'});
            out.append(text, copied, i - copied);
            out += '0';
            copied = end;
            changed = true;
        }
        ++ordinal;
        i = end;
    }
    if (changed) {
        out.append(text, copied, std::string::npos);
        text = std::move(out);
    }
    return huge;
}

// Builds a Value tree from nlohmann's SAX events. Open containers wait on a stack
// and are attached to their parent when they close; the tree is never referenced
// through pointers into vectors that may still grow.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(std::size_t keepDepth, std::vector<HugeNumber> huge) : keepDepth_(keepDepth), huge_(std::move(huge)) {}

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
        return number(std::move(value));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value value;
        value.type = Value::Type::Unsigned;
        value.unsignedInteger = v;
        return number(std::move(value));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Value value;
        value.type = Value::Type::Float;
        value.number = v;
        return number(std::move(value));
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

    // Every number token passes here in document order, also inside containers that
    // are not kept, so the count matches the ordinals of cutOutHugeNumbers.
    bool number(Value value) {
        const std::size_t ordinal = numbers_++;
        if (nextHuge_ < huge_.size() && huge_[nextHuge_].ordinal == ordinal) {
            value = Value{};
            value.type = Value::Type::Float;
            value.number = huge_[nextHuge_].negative ? -HUGE_VAL : HUGE_VAL;
            ++nextHuge_;
        }
        return scalar(std::move(value));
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
    std::vector<HugeNumber> huge_;  // in ordinal order
    std::size_t nextHuge_ = 0;
    std::size_t numbers_ = 0;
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
    // nlohmann takes a NUL byte for the end of its input, so "{...}\0junk" would pass
    // as one whole value. No JSON text holds a raw NUL; with trailing text allowed,
    // one after the first value is just trailing text.
    if (!options.allowTrailing && text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string repaired = toValidUtf8(text);
    replaceLoneEscapedSurrogates(repaired);
    std::vector<HugeNumber> huge = cutOutHugeNumbers(repaired);
    TreeBuilder builder(options.keepDepth == 0 ? 1 : options.keepDepth, std::move(huge));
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
