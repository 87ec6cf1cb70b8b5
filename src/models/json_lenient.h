#pragma once
// The lenient JSON reader used for the configuration file and the local API's
// request bodies.
//
// nlohmann/json does the tokenising, but its DOM loses what the lenient rules need:
// an object keeps one value per key, so the document order of duplicate members
// ("mode" then "MODE") is gone. The reader therefore builds its own small tree in
// which an object is the list of its members exactly as written.
//
// Rules the helpers below implement:
//   - names match without regard to letter case;
//   - unknown members are ignored (a binding simply does not name them);
//   - a member of the wrong type is skipped, the field keeps what it had;
//   - null leaves a text, number or boolean field as it was;
//   - members are applied in document order, so the later of two duplicates wins;
//   - bytes that are not valid UTF-8 are read as U+FFFD;
//   - a number beyond a double's range (1e400, a 400-digit integer) is read as an
//     infinite float, which no field reader takes: that member is skipped, and the
//     rest of the document is still read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlo::json {

struct Value {
    enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;     // Type::Integer: a negative whole number
    std::uint64_t unsignedInteger = 0;  // Type::Unsigned: a non-negative whole number
    double number = 0;            // Type::Float: written with a fraction or exponent, or beyond
                                  // 64 bits; +-infinity when beyond a double's range
    std::string text;             // Type::String
    std::vector<Value> items;     // Type::Array
    std::vector<std::pair<std::string, Value>> members;  // Type::Object, in document order

    // Declared, so that clang with libstdc++ (the fuzz build) does not look at the
    // members' pair type while Value is still incomplete.
    Value() = default;

    bool isNull() const { return type == Type::Null; }
};

struct ReadOptions {
    // Accept text after the first complete value and ignore it (request bodies).
    // When false the whole text must be one JSON value with only white space around.
    bool allowTrailing = false;
    // Containers nested deeper than this keep their type but not their contents: no
    // caller looks that deep, and a bounded tree cannot exhaust the stack when it is
    // destroyed. The top-level value is at depth 1.
    std::size_t keepDepth = 4;
};

// Parses `text`. Returns nothing when the text is not well-formed JSON (an empty
// text included); a number too big for a double does not make it so. Ill-formed UTF-8 is replaced by U+FFFD first, and an escaped lone
// surrogate ("\ud800") by "\ufffd", both of which nlohmann would otherwise refuse.
// A UTF-8 byte order mark at the very start is skipped.
std::optional<Value> parse(std::string_view text, const ReadOptions& options = {});

// True when the names are equal without regard to letter case: ASCII letters fold,
// and so do the two non-ASCII characters whose simple case folding is an ASCII
// letter (U+017F LONG S to "s", U+212A KELVIN SIGN to "k"). `known` must be ASCII.
bool namesMatch(std::string_view written, std::string_view known);

// One recognised member name and what to do with its value.
struct Binding {
    std::string_view name;
    std::function<void(const Value&)> apply;
};

// For each member of `object` in document order, calls the binding whose name
// matches (namesMatch). Does nothing when `object` is not an object.
void readMembers(const Value& object, std::initializer_list<Binding> bindings);

// Field readers. Each takes a member's value and updates the field when the value
// has the field's type; null and any other type leave the field as it was. They
// return true when the field was set.
bool readText(const Value& value, std::string& field);
bool readBool(const Value& value, bool& field);
// A whole number that fits; a number written with a fraction or an exponent (443.0,
// 4e2) or one beyond the 64-bit range counts as the wrong type.
bool readInt64(const Value& value, std::int64_t& field);
// An optional boolean: true/false set it, null empties it.
bool readOptionalBool(const Value& value, std::optional<bool>& field);

}  // namespace orlo::json
