// strict_json: a strict reader for JSON that comes from outside (servers, peers), and helpers
// that decode records from it.
//
// Unlike nlohmann's DOM it keeps every object member in order, duplicates included, keeps the
// number kinds apart (negative integer, unsigned integer, float) and remembers where each value
// ended, so decoders can report "duplicate field `token` at line 1 column 88". Exactly one value
// is accepted; only blanks, tabs, CR and LF may stand around it; a byte-order mark, an empty
// input, comments, invalid UTF-8 and nesting deeper than MAX_JSON_DEPTH are refused.
// Error texts end with " at line L column C" (1-based; the column counts bytes) and never
// quote the input.
// Thread safety: pure functions; values are plain data.
#pragma once

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnu {

inline constexpr std::size_t MAX_JSON_DEPTH = 128;

struct JsonPosition {
    std::size_t line { 1 };
    std::size_t column { 0 };
};

struct StrictMember;

struct StrictJson {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Kind kind { Kind::Null };
    bool boolean { false };
    std::int64_t integer { 0 };            // Kind::Integer (negative values)
    std::uint64_t unsigned_integer { 0 };  // Kind::Unsigned (0 and positive values)
    double floating { 0 };                 // Kind::Float
    std::string text;                      // Kind::String; Kind::Float: the number as written
    std::vector<StrictJson> elements;      // Kind::Array
    std::vector<StrictMember> members;     // Kind::Object, in input order, duplicates kept
    JsonPosition end;                      // where the value ended (its last byte)

    bool is_null() const { return kind == Kind::Null; }
};

struct StrictMember {
    std::string key;       // unescaped
    JsonPosition key_end;  // the closing quote of the key
    StrictJson value;
};

[[nodiscard]] Result<StrictJson> parse_strict_json(std::string_view input);
[[nodiscard]] Result<StrictJson> parse_strict_json(std::span<std::uint8_t const> input);

// The value as nlohmann's DOM (objects keep the last of repeated members), for text kept as
// free-form data that must still pass the strict reader: its limits and its error texts.
nlohmann::json to_json_value(StrictJson const&);
[[nodiscard]] Result<nlohmann::json> parse_strict_json_tree(std::string_view text);

// " at line L column C"
std::string position_suffix(JsonPosition);

// A short description of a value for type errors: "null", "boolean", "integer 5",
// "floating point 1.5", "a string", "an array", "an object" (string contents are not quoted).
std::string describe_json_value(StrictJson const&);

// "invalid type for field `{f}`: expected {what}, found {...} at ..."
std::string field_type_error(std::string_view field, std::string_view expected, StrictJson const& found);

// An array of strings, read as the field `field`: else "expected a sequence", or "expected a
// string" at the element (field_type_error's text).
[[nodiscard]] Result<std::vector<std::string>> read_string_array(StrictJson const&, std::string_view field);

// How a record treats the members of an object.
enum class RecordMembers {
    // Undeclared members are passed over; a declared one that is absent fails only when it is
    // read: "missing field `{f}` at ...".
    Lenient,
    // Only the declared members, and each that is not optional: "unknown field `{key}` in
    // {record} at ...", "missing field `{f}` in {record} at ..." fail the read itself.
    Exact,
};

// Which values may hold a record: an object, or also an array of exactly the field values in
// declaration order.
enum class RecordShape { ObjectOrArray, Object };

struct RecordRules {
    RecordMembers members { RecordMembers::Lenient };
    RecordShape shape { RecordShape::ObjectOrArray };
    std::span<std::string_view const> optional_fields {};  // Exact: the members that may be absent
};

// The declared fields of one record, read from a value by the rules above (members matched
// exactly, a declared key twice fails). The record borrows the value and the field names: both
// must outlive it.
class RecordFields {
public:
    // Errors: a value of another kind: Lenient "expected {record} as an object or an array
    // (Object: as an object), found {...} at ...", Exact "invalid type: {...}, expected struct
    // {record} at ..."; "duplicate field `{key}` at ...", "invalid length N, expected an array of
    // M elements for {record} at ...", and Exact's unknown and missing members above. Exact
    // reports whichever of an unknown or a repeated member comes first.
    [[nodiscard]] static Result<RecordFields> read(StrictJson const& value, std::string_view record,
        std::span<std::string_view const> fields, RecordRules rules = {});
    [[nodiscard]] static Result<RecordFields> read(StrictJson const& value, std::string_view record,
        std::initializer_list<std::string_view> fields, RecordRules rules = {});

    // nullptr when absent.
    StrictJson const* find(std::string_view field) const;
    // Lenient: the first member that is not declared, nullptr when there is none.
    StrictMember const* first_undeclared() const { return m_first_undeclared; }

    // Typed reads. Required: the missing-field text above when absent; null or another type:
    // "invalid type for field `{f}`: expected {what}, found {...} at ...". Optional: absent or
    // null is nullopt; Exact names the null in the type error ("expected a string or null").
    [[nodiscard]] Result<std::string> required_string(std::string_view field) const;
    [[nodiscard]] Result<bool> required_bool(std::string_view field) const;
    // A JSON integer (no fraction, no exponent) in the signed 64-bit range; else "expected i64".
    [[nodiscard]] Result<std::int64_t> required_int64(std::string_view field) const;
    // read_string_array of the member.
    [[nodiscard]] Result<std::vector<std::string>> required_string_array(std::string_view field) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view field) const;
    [[nodiscard]] Result<StrictJson const*> required_value(std::string_view field) const;
    [[nodiscard]] Result<StrictJson const*> optional_value(std::string_view field) const;  // nullptr for none

    std::string type_error(std::string_view field, std::string_view expected, StrictJson const& found) const
    {
        return field_type_error(field, expected, found);
    }

private:
    std::string missing_error(std::string_view field) const;

    std::string_view m_record;
    RecordMembers m_members { RecordMembers::Lenient };
    JsonPosition m_end;  // the record's closing bracket, for missing fields
    std::vector<std::pair<std::string_view, StrictJson const*>> m_fields;
    StrictMember const* m_first_undeclared { nullptr };
};

}
