/*
 * Turns JSON from the page into typed input records and turns records into the JSON text of a
 * reply. Reading is driven by constant field tables: read_fields matches an object or array
 * against a table and yields one converted value per row, and each reader then moves those values
 * into its struct by position, so table order and reader indexes must change together. Writing
 * goes through the to_reply overloads, which build insertion-ordered objects, and
 * write_reply_json, which serializes them with its own escaping and float format. The first error
 * ends a read, and no partly filled record is returned.
 */
#include "app/ipc/record_tables.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

namespace tarnu {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

enum class FieldType { Text, OptionalText, Float, OptionalInteger, OptionalBoolean, Bytes, JsonValue, OptionalJson };

// One row of a record's table. Its position matters three times: as the element index in the array
// form, as the slot in the result of read_fields, and as the index the reader uses to take the
// value.
struct FieldSpec {
    std::string_view key;
    FieldType type;
};

// Decides two things for a field: whether null is accepted in convert, and whether read_fields
// lets an object leave the key out.
bool is_optional(FieldType type)
{
    return type == FieldType::OptionalText || type == FieldType::OptionalInteger
        || type == FieldType::OptionalBoolean || type == FieldType::OptionalJson;
}

using FieldValue = std::variant<std::monostate, std::string, double, std::int64_t, bool, std::vector<std::uint8_t>, Json>;

// How a mismatching value is described: its JSON kind, with the value itself for scalars.
std::string describe(Json const& value)
{
    // Signed and unsigned numbers are fetched with their own types, so a value above the signed
    // 64-bit maximum is printed as sent rather than as a negative number.
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", format_reply_float(value.get<double>()));
    case Json::value_t::string:
        // dump adds the quotes and escapes. The replace handler matters because the default one
        // throws on invalid UTF-8, which would turn a plain type error into an exception.
        return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
    // Binary is a byte array in another representation, so both are described alike.
    case Json::value_t::binary:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type(Json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// The wording for the "expected" half of a type error. The two JSON types fall to the default,
// although convert accepts every value for them and so does not ask for it.
std::string_view expectation(FieldType type)
{
    switch (type) {
    case FieldType::Text:
    case FieldType::OptionalText:
        return "a string";
    case FieldType::Float:
        return "f64";
    case FieldType::OptionalInteger:
        return "i64";
    case FieldType::OptionalBoolean:
        return "a boolean";
    case FieldType::Bytes:
        return "a sequence";
    default:
        return "any valid JSON value";
    }
}

// A byte array that parse_ipc_json held as binary goes back to an array of numbers, so that
// free-form data is stored as it was sent.
Json without_binary(Json const& value)
{
    // Widening to an unsigned 64-bit number gives each element the JSON number type rather than a
    // character or a boolean.
    if (value.is_binary()) {
        Json array = Json::array();
        for (auto byte : value.get_binary())
            array.push_back(static_cast<std::uint64_t>(byte));
        return array;
    }
    if (value.is_array() || value.is_object()) {
        // The flag is also set by a nested array or object, since a binary value may sit deeper
        // inside. Only a container of plain scalars takes the short way out; {"a": [1]} is rebuilt
        // although it holds no binary.
        bool has_binary = false;
        for (auto const& element : value)
            if (element.is_binary() || element.is_array() || element.is_object())
                has_binary = true;
        if (!has_binary)
            return value;
        Json copy = value;
        // Recursion follows the nesting of the value, and the input itself stays unchanged because
        // the elements replaced belong to the copy.
        for (auto& element : copy)
            element = without_binary(element);
        return copy;
    }
    return value;
}

// One element of a byte array.
Result<std::uint8_t> read_byte(Json const& element)
{
    // The unsigned test must come first, since is_number_integer() also holds for unsigned
    // numbers. The signed branch is still needed for negative values, which get the range error
    // rather than a type error: -1 is reported as an invalid value, 1.5 as an invalid type.
    if (element.is_number_unsigned()) {
        auto number = element.get<std::uint64_t>();
        if (number > 255)
            return fail(fmt::format("invalid value: integer `{}`, expected u8", number));
        return static_cast<std::uint8_t>(number);
    }
    if (element.is_number_integer()) {
        auto number = element.get<std::int64_t>();
        if (number < 0 || number > 255)
            return fail(fmt::format("invalid value: integer `{}`, expected u8", number));
        return static_cast<std::uint8_t>(number);
    }
    return fail(invalid_type(element, "u8"));
}

Result<std::vector<std::uint8_t>> read_bytes(Json const& value)
{
    // Binary elements are bytes already, so no range check is needed; a plain array is checked
    // element by element below.
    if (value.is_binary()) {
        auto const& binary = value.get_binary();
        return std::vector<std::uint8_t>(binary.begin(), binary.end());
    }
    if (!value.is_array())
        return fail(invalid_type(value, "a sequence"));
    auto const& elements = value.get_ref<Json::array_t const&>();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(elements.size());
    // TRY leaves the function at the first element that fails, so the bytes collected so far are
    // dropped.
    for (auto const& element : elements)
        bytes.push_back(TRY(read_byte(element)));
    return bytes;
}

// Converts one member to the variant alternative that belongs to its field type. The take_
// functions and the readers rely on that pairing: a successful Text is a std::string, a Float a
// double, and an optional field is either its type or std::monostate.
Result<FieldValue> convert(Json const& value, FieldType type)
{
    // Null counts as "none" for optional types only. A required JsonValue goes on to the switch
    // and keeps null as a JSON value, while a required Text fails there with "invalid type: null,
    // expected a string".
    if (is_optional(type) && value.is_null())
        return FieldValue {};
    switch (type) {
    case FieldType::Text:
    case FieldType::OptionalText:
        if (!value.is_string())
            return fail(invalid_type(value, expectation(type)));
        return FieldValue { value.get<std::string>() };
    case FieldType::Float:
        // Integers pass too and are converted, so an amount sent as 5 is stored as 5.0.
        if (!value.is_number())
            return fail(invalid_type(value, expectation(type)));
        return FieldValue { value.get<double>() };
    case FieldType::OptionalInteger:
        // Signed values fit as they are. Unsigned ones are excluded here because they need the
        // upper bound check that follows.
        if (value.is_number_integer() && !value.is_number_unsigned())
            return FieldValue { value.get<std::int64_t>() };
        if (value.is_number_unsigned()) {
            auto number = value.get<std::uint64_t>();
            // The cast below is valid only up to 9223372036854775807. One more than that is
            // reported as an invalid value, since it is an integer, just not one the field can
            // hold.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(fmt::format("invalid value: integer `{}`, expected i64", number));
            return FieldValue { static_cast<std::int64_t>(number) };
        }
        return fail(invalid_type(value, expectation(type)));
    case FieldType::OptionalBoolean:
        if (!value.is_boolean())
            return fail(invalid_type(value, expectation(type)));
        return FieldValue { value.get<bool>() };
    case FieldType::Bytes:
        return FieldValue { TRY(read_bytes(value)) };
    case FieldType::JsonValue:
    case FieldType::OptionalJson:
        // Binary is expanded at any depth, so {"x": <bytes 1, 2>} is kept as {"x": [1, 2]}.
        return FieldValue { without_binary(value) };
    }
    // Reached only by a value that is not an enumerator, as every listed type returns inside the
    // switch.
    return fail("unknown field type");
}

// Both members are views and own nothing. The readers pass string literals and constexpr arrays at
// namespace scope, which outlive the call; a temporary array kept in a RecordSpec would dangle.
struct RecordSpec {
    std::string_view value_text;  // "struct DebtInput"
    std::span<FieldSpec const> fields;
};

// Reads the fields of a record, in declaration order.
Result<std::vector<FieldValue>> read_fields(Json const& value, RecordSpec const& spec)
{
    auto const count = spec.fields.size();
    // Every slot starts as std::monostate, so an optional field the object leaves out ends up the
    // same as one sent as null.
    std::vector<FieldValue> values(count);
    // Shared by the object and array forms, so both apply the same conversion to a field and store
    // it under the same index.
    auto convert_field = [&](std::size_t index, Json const& member) -> Result<void> {
        values[index] = TRY(convert(member, spec.fields[index].type));
        return {};
    };

    if (value.is_object()) {
        std::vector<bool> seen(count, false);
        // nlohmann keeps object members in a std::map: iteration is ascending byte order of keys.
        for (auto const& [key, member] : value.items()) {
            // count stands for "not found", as valid indexes end at count - 1. The linear search
            // is enough for tables of this size.
            std::size_t index = count;
            for (std::size_t i = 0; i < count; ++i) {
                if (spec.fields[i].key == key) {
                    index = i;
                    break;
                }
            }
            // Unknown keys are skipped without looking at their value, so a page may send extra
            // members.
            if (index == count)
                continue;
            if (seen[index])
                return fail(fmt::format("duplicate field `{}`", key));
            seen[index] = true;
            TRY(convert_field(index, member));
        }
        // Runs after all members were converted, so a bad value is reported before a missing key.
        // For a debtor, {"name": 1} gives the type error for name, not "missing field `surname`".
        // Among missing keys the first in table order is named.
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen[i] && !is_optional(spec.fields[i].type))
                return fail(fmt::format("missing field `{}`", spec.fields[i].key));
        }
        return values;
    }
    if (value.is_array()) {
        auto const& elements = value.get_ref<Json::array_t const&>();
        for (std::size_t i = 0; i < count; ++i) {
            // The array form has no way to omit a field, not even an optional one; null has to
            // hold its place. Three valid elements for a debtor give "invalid length 3, expected
            // struct DebtorInput with 5 elements", but a bad element before the end is reported
            // first.
            if (i >= elements.size())
                return fail(fmt::format("invalid length {}, expected {} with {} elements", elements.size(), spec.value_text, count));
            TRY(convert_field(i, elements[i]));
        }
        // Surplus elements are refused, unlike unknown keys in an object, and only once the
        // expected ones have converted.
        if (elements.size() > count)
            return fail(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
        return values;
    }
    return fail(invalid_type(value, spec.value_text));
}

// Moves the text out, so each slot should be taken once. std::get throws std::bad_variant_access
// when the slot holds something else, which happens if a reader's index points at a row of another
// type.
std::string take_text(FieldValue& value)
{
    return std::move(std::get<std::string>(value));
}

// For OptionalText rows. Only null or an absent key gives none; an empty string stays an empty
// string.
OptionalText take_optional_text(FieldValue& value)
{
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    return std::move(std::get<std::string>(value));
}

// For OptionalInteger rows; zero is a value and is kept apart from none.
std::optional<std::int64_t> take_optional_integer(FieldValue& value)
{
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    return std::get<std::int64_t>(value);
}

// For OptionalBoolean rows. The result has three states, so a false that was sent can be told from
// a field left out.
std::optional<bool> take_optional_boolean(FieldValue& value)
{
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    return std::get<bool>(value);
}

// For OptionalJson rows. A top-level null was already turned into none by convert, so a value
// returned here is never JSON null itself, though it may contain nulls.
std::optional<Json> take_optional_json(FieldValue& value)
{
    if (std::holds_alternative<std::monostate>(value))
        return std::nullopt;
    return std::move(std::get<Json>(value));
}

// Rows are read by position in read_send_recommendation_input. Inserting or reordering one shifts
// the indexes there, and where neighbouring rows share a type, the mistake swaps fields without
// any error.
constexpr std::array SEND_RECOMMENDATION_FIELDS {
    FieldSpec { "recommendation_id", FieldType::Text },
    FieldSpec { "connector_code", FieldType::Text },
    FieldSpec { "to", FieldType::Text },
    FieldSpec { "subject", FieldType::OptionalText },
    FieldSpec { "draft_body", FieldType::Text },
};
// data is a required key that accepts any JSON, null included: an object without it fails, while
// "data": null passes.
constexpr std::array DEBTOR_FIELDS {
    FieldSpec { "name", FieldType::Text },
    FieldSpec { "surname", FieldType::Text },
    FieldSpec { "email", FieldType::OptionalText },
    FieldSpec { "phone", FieldType::OptionalText },
    FieldSpec { "data", FieldType::JsonValue },
};
// file_content takes either an array of numbers from 0 to 255 or a value already held as binary.
constexpr std::array DOCUMENT_FIELDS {
    FieldSpec { "entity_id", FieldType::Text },
    FieldSpec { "entity_type", FieldType::Text },
    FieldSpec { "file_name", FieldType::Text },
    FieldSpec { "file_content", FieldType::Bytes },
    FieldSpec { "file_type", FieldType::Text },
    FieldSpec { "category", FieldType::Text },
    FieldSpec { "description", FieldType::OptionalText },
    FieldSpec { "uploaded_by", FieldType::OptionalText },
    FieldSpec { "is_primary", FieldType::OptionalBoolean },
};
// Only debtor_id and amount are required. Defaults for the rest are not filled in here; the reader
// passes none on.
constexpr std::array DEBT_FIELDS {
    FieldSpec { "debtor_id", FieldType::Text },
    FieldSpec { "amount", FieldType::Float },
    FieldSpec { "currency", FieldType::OptionalText },
    FieldSpec { "status", FieldType::OptionalText },
    FieldSpec { "due_date", FieldType::OptionalText },
    FieldSpec { "description", FieldType::OptionalText },
    FieldSpec { "data", FieldType::OptionalJson },
};
// duration must be a JSON integer; 12.0 is a floating point number and is refused.
constexpr std::array COMMUNICATION_FIELDS {
    FieldSpec { "debtor_id", FieldType::Text },
    FieldSpec { "type", FieldType::Text },
    FieldSpec { "direction", FieldType::Text },
    FieldSpec { "content", FieldType::OptionalText },
    FieldSpec { "duration", FieldType::OptionalInteger },
    FieldSpec { "data", FieldType::OptionalJson },
};
// debtor_id and type are required; the other five rows may be null or absent.
constexpr std::array ACTION_FIELDS {
    FieldSpec { "debtor_id", FieldType::Text },
    FieldSpec { "type", FieldType::Text },
    FieldSpec { "status", FieldType::OptionalText },
    FieldSpec { "assigned_to", FieldType::OptionalText },
    FieldSpec { "due_date", FieldType::OptionalText },
    FieldSpec { "description", FieldType::OptionalText },
    FieldSpec { "data", FieldType::OptionalJson },
};
// Dates are taken as plain text: nothing here checks their format or that the end follows the
// start.
constexpr std::array CALENDAR_EVENT_FIELDS {
    FieldSpec { "title", FieldType::Text },
    FieldSpec { "description", FieldType::OptionalText },
    FieldSpec { "start_date", FieldType::Text },
    FieldSpec { "end_date", FieldType::Text },
    FieldSpec { "all_day", FieldType::OptionalBoolean },
    FieldSpec { "debtor_id", FieldType::OptionalText },
    FieldSpec { "data", FieldType::OptionalJson },
};
// With no optional rows, null fails for every field in this table.
constexpr std::array DEBTOR_RELATION_FIELDS {
    FieldSpec { "debtor_id", FieldType::Text },
    FieldSpec { "related_debtor_id", FieldType::Text },
    FieldSpec { "relation_type", FieldType::Text },
};

// ---------------------------------------------------------------------------------------------
// Writing

void append_float(std::string& out, double value)
{
    // A non-finite value comes out as null, so the output remains valid JSON.
    out += format_reply_float(value);
}

// Appends text as the inside of a JSON string: quotes, backslashes and control characters are
// escaped, and valid UTF-8 is copied unescaped. It does not fail on bad bytes, so one damaged
// stored text cannot prevent the whole reply from being written.
void append_utf8_checked(std::string& out, std::string_view text)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const size = text.size();
    std::size_t i = 0;
    while (i < size) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed multi-byte sequence is copied; anything else becomes U+FFFD.
        std::size_t length = 0;
        // The smallest code point that needs this many bytes; it is used below to refuse overlong
        // encodings.
        std::uint32_t minimum = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            minimum = 0x10000;
        }
        // length is still 0 for a stray continuation byte such as 0x80 and for lead bytes from
        // 0xF8 up. The size test keeps the loop below from reading past the end when the text
        // stops in the middle of a sequence.
        bool valid = length != 0 && i + length <= size;
        std::uint32_t code_point = 0;
        if (valid) {
            // The shift leaves the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F
            // for three, 0x07 for four. For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC,
            // each continuation byte adding six bits.
            code_point = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                unsigned char continuation = bytes[i + k];
                if ((continuation & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                code_point = (code_point << 6) | (continuation & 0x3F);
            }
        }
        // The bit patterns alone are not enough. C0 80 decodes to 0, below the minimum 0x80; ED A0
        // 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, above the last code
        // point.
        if (valid && (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)))
            valid = false;
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so valid text right after a broken sequence survives: E2
            // 82 41 gives two replacement characters and then "A".
            ++i;
        }
    }
}

// Used for object keys as well as values, so keys coming from free-form data are escaped too.
void append_string(std::string& out, std::string_view text)
{
    out += '"';
    append_utf8_checked(out, text);
    out += '"';
}

// Writes one value without any whitespace and calls itself for nested arrays and objects, so the
// depth of recursion equals the nesting of the value. It replaces the library's dump so that
// floats and invalid UTF-8 are written by the rules of this code.
void append_value(std::string& out, OrderedJson const& value)
{
    switch (value.type()) {
    case OrderedJson::value_t::null:
    // A discarded value has no JSON text of its own; writing null keeps the surrounding document
    // well formed.
    case OrderedJson::value_t::discarded:
        out += "null";
        return;
    case OrderedJson::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case OrderedJson::value_t::number_integer:
        out += fmt::format("{}", value.get<std::int64_t>());
        return;
    case OrderedJson::value_t::number_unsigned:
        // Kept apart from the signed case so that values above the signed maximum are not printed
        // as negative.
        out += fmt::format("{}", value.get<std::uint64_t>());
        return;
    case OrderedJson::value_t::number_float:
        append_float(out, value.get<double>());
        return;
    case OrderedJson::value_t::string:
        append_string(out, value.get_ref<std::string const&>());
        return;
    // JSON has no binary type, so the bytes go out as an array of numbers, the form that
    // read_bytes accepts on the way in.
    case OrderedJson::value_t::binary: {
        out += '[';
        bool first = true;
        for (auto byte : value.get_binary()) {
            if (!first)
                out += ',';
            first = false;
            // fmt prints an unsigned 8-bit value as a number, not as a character: 65 is written as
            // 65.
            out += fmt::format("{}", byte);
        }
        out += ']';
        return;
    }
    case OrderedJson::value_t::array: {
        out += '[';
        bool first = true;
        for (auto const& element : value) {
            if (!first)
                out += ',';
            first = false;
            append_value(out, element);
        }
        out += ']';
        return;
    }
    case OrderedJson::value_t::object: {
        out += '{';
        bool first = true;
        // An OrderedJson object iterates in insertion order, which makes the order of assignments
        // in to_reply the order of keys in the text.
        for (auto const& [key, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            append_string(out, key);
            out += ':';
            append_value(out, member);
        }
        out += '}';
        return;
    }
    }
}

// None becomes an explicit null, so the key is present in each reply; an empty text stays "".
OrderedJson text_or_null(OptionalText const& text)
{
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Maps the stored spelling to the one used in replies. A text that matches nothing is passed
// through unchanged. The result may be a view into the argument, so it must be copied before the
// record goes away; assigning it to an OrderedJson member does that.
std::string_view tone_name(std::string_view stored)
{
    if (stored == "FRIENDLY") return "Friendly";
    if (stored == "FIRM") return "Firm";
    if (stored == "URGENT") return "Urgent";
    if (stored == "FINAL_NOTICE") return "FinalNotice";
    return stored;
}

// Works like tone_name, including the pass-through: "WITHIN_3_DAYS" gives "Within3Days", an
// unlisted text is returned as stored.
std::string_view timing_name(std::string_view stored)
{
    if (stored == "WITHIN_24_HOURS") return "Within24Hours";
    if (stored == "WITHIN_3_DAYS") return "Within3Days";
    if (stored == "WITHIN_7_DAYS") return "Within7Days";
    return stored;
}

// EMAIL is the one channel with a reply spelling; other stored channels appear in the reply as
// they are.
std::string_view channel_name(std::string_view stored)
{
    if (stored == "EMAIL") return "Email";
    return stored;
}

// The comparison is exact, so "low" is not mapped and would be returned in lower case.
std::string_view priority_name(std::string_view stored)
{
    if (stored == "LOW") return "Low";
    if (stored == "NORMAL") return "Normal";
    if (stored == "HIGH") return "High";
    return stored;
}

}

// ---------------------------------------------------------------------------------------------

Result<SendRecommendationInput> read_send_recommendation_input(Json const& value)
{
    // Once TRY has passed, v has exactly one slot per table row, so the fixed indexes below are in
    // range and required slots hold a value.
    auto v = TRY(read_fields(value, { "struct SendRecommendationInput", SEND_RECOMMENDATION_FIELDS }));
    SendRecommendationInput input;
    input.recommendation_id = take_text(v[0]);
    input.connector_code = take_text(v[1]);
    input.to = take_text(v[2]);
    input.subject = take_optional_text(v[3]);
    input.draft_body = take_text(v[4]);
    return input;
}

Result<DebtorInput> read_debtor_input(Json const& value)
{
    // If the read fails, its error text is returned unchanged and no DebtorInput is created.
    auto v = TRY(read_fields(value, { "struct DebtorInput", DEBTOR_FIELDS }));
    DebtorInput input;
    input.name = take_text(v[0]);
    input.surname = take_text(v[1]);
    input.email = take_optional_text(v[2]);
    input.phone = take_optional_text(v[3]);
    // Taken directly with std::get because the row is required: the slot always holds a Json,
    // which may be null.
    input.data = std::move(std::get<Json>(v[4]));
    return input;
}

Result<DocumentInput> read_document_input(Json const& value)
{
    auto v = TRY(read_fields(value, { "struct DocumentInput", DOCUMENT_FIELDS }));
    DocumentInput input;
    input.entity_id = take_text(v[0]);
    input.entity_type = take_text(v[1]);
    input.file_name = take_text(v[2]);
    // Moved rather than copied, as a document's content can be large. It has been copied once
    // already, when read_bytes built the vector from the JSON.
    input.file_content = std::move(std::get<std::vector<std::uint8_t>>(v[3]));
    input.file_type = take_text(v[4]);
    input.category = take_text(v[5]);
    input.description = take_optional_text(v[6]);
    input.uploaded_by = take_optional_text(v[7]);
    // Stays none when the page did not send it; choosing a default is left to the code that uses
    // the input.
    input.is_primary = take_optional_boolean(v[8]);
    return input;
}

Result<DebtInput> read_debt_input(Json const& value)
{
    auto v = TRY(read_fields(value, { "struct DebtInput", DEBT_FIELDS }));
    DebtInput input;
    input.debtor_id = take_text(v[0]);
    // Holds a double even if the page sent an integer. No sign or range check takes place, so a
    // negative amount gets through.
    input.amount = std::get<double>(v[1]);
    input.currency = take_optional_text(v[2]);
    input.status = take_optional_text(v[3]);
    input.due_date = take_optional_text(v[4]);
    input.description = take_optional_text(v[5]);
    // None here means null or no key, unlike the debtor's data, where the key is required and null
    // is kept.
    input.data = take_optional_json(v[6]);
    return input;
}

Result<CommunicationInput> read_communication_input(Json const& value)
{
    auto v = TRY(read_fields(value, { "struct CommunicationInput", COMMUNICATION_FIELDS }));
    CommunicationInput input;
    input.debtor_id = take_text(v[0]);
    input.type = take_text(v[1]);
    input.direction = take_text(v[2]);
    input.content = take_optional_text(v[3]);
    // Index 4 is the table's only integer row; any other index would throw in
    // take_optional_integer unless its slot were empty.
    input.duration = take_optional_integer(v[4]);
    input.data = take_optional_json(v[5]);
    return input;
}

Result<ActionInput> read_action_input(Json const& value)
{
    auto v = TRY(read_fields(value, { "struct ActionInput", ACTION_FIELDS }));
    ActionInput input;
    // Indexes 2 to 5 are all optional texts, so a mix-up among them would compile and run while
    // storing values in the wrong fields.
    input.debtor_id = take_text(v[0]);
    input.type = take_text(v[1]);
    input.status = take_optional_text(v[2]);
    input.assigned_to = take_optional_text(v[3]);
    input.due_date = take_optional_text(v[4]);
    input.description = take_optional_text(v[5]);
    input.data = take_optional_json(v[6]);
    return input;
}

Result<CalendarEventInput> read_calendar_event_input(Json const& value)
{
    auto v = TRY(read_fields(value, { "struct CalendarEventInput", CALENDAR_EVENT_FIELDS }));
    CalendarEventInput input;
    // The order follows the table, where description stands between title and the dates, and
    // required and optional texts alternate.
    input.title = take_text(v[0]);
    input.description = take_optional_text(v[1]);
    input.start_date = take_text(v[2]);
    input.end_date = take_text(v[3]);
    input.all_day = take_optional_boolean(v[4]);
    input.debtor_id = take_optional_text(v[5]);
    input.data = take_optional_json(v[6]);
    return input;
}

Result<DebtorRelationInput> read_debtor_relation_input(Json const& value)
{
    auto v = TRY(read_fields(value, { "struct DebtorRelationInput", DEBTOR_RELATION_FIELDS }));
    DebtorRelationInput input;
    // Three required texts in a row: swapping the first two indexes would reverse the relation
    // without any error.
    input.debtor_id = take_text(v[0]);
    input.related_debtor_id = take_text(v[1]);
    input.relation_type = take_text(v[2]);
    return input;
}

// ---------------------------------------------------------------------------------------------

OrderedJson bytes_reply(std::span<std::uint8_t const> bytes)
{
    OrderedJson array = OrderedJson::array();
    // Works on the underlying vector so that its storage can be reserved once; a photo may have
    // many thousands of elements.
    auto& elements = array.get_ref<OrderedJson::array_t&>();
    elements.reserve(bytes.size());
    // Each byte becomes an unsigned JSON number, the same shape as the arrays built by
    // without_binary.
    for (auto byte : bytes)
        elements.emplace_back(static_cast<std::uint64_t>(byte));
    return array;
}

OrderedJson optional_text_reply(OptionalText const& text)
{
    return text_or_null(text);
}

// Replaces infinities and NaN with null while the reply is being built, so the tree is correct
// even if it is written by something other than write_reply_json.
OrderedJson float_reply(double value)
{
    return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

// Copies the whole value, nested levels included, so the reply stays independent of the record it
// was built from.
OrderedJson data_reply(Json const& value)
{
    // json's objects iterate in byte order of their keys; ordered_json keeps insertion order.
    return OrderedJson(value);
}

// The assignments below fix the key order of the reply, since OrderedJson appends a new key at the
// end. The same holds for the other to_reply overloads, so moving a line changes the text that is
// sent.
OrderedJson to_reply(Debtor const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["organization_id"] = r.organization_id;
    o["name"] = r.name;
    o["surname"] = r.surname;
    o["email"] = text_or_null(r.email);
    o["phone"] = text_or_null(r.phone);
    o["data"] = data_reply(r.data);
    o["created_at"] = r.created_at;
    o["updated_at"] = r.updated_at;
    return o;
}

OrderedJson to_reply(DebtorPhoto const& r)
{
    OrderedJson o = OrderedJson::object();
    // A photo is sent as a JSON array of numbers, so its text is up to four characters per byte,
    // comma included.
    o["bytes"] = bytes_reply(r.bytes);
    o["mime"] = r.mime;
    return o;
}

// Describes the document only: it gives the path and size, and no file content is part of the
// reply.
OrderedJson to_reply(Document const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["entity_id"] = r.entity_id;
    o["entity_type"] = r.entity_type;
    o["file_name"] = r.file_name;
    o["file_path"] = r.file_path;
    o["file_type"] = r.file_type;
    o["file_size"] = r.file_size;
    o["category"] = r.category;
    o["description"] = text_or_null(r.description);
    o["uploaded_by"] = text_or_null(r.uploaded_by);
    o["is_primary"] = r.is_primary;
    o["created_at"] = r.created_at;
    return o;
}

OrderedJson to_reply(Debt const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["debtor_id"] = r.debtor_id;
    // Goes through float_reply, so an amount that is not finite reaches the page as null and not
    // as invalid JSON.
    o["amount"] = float_reply(r.amount);
    o["currency"] = r.currency;
    o["status"] = r.status;
    o["due_date"] = text_or_null(r.due_date);
    o["description"] = text_or_null(r.description);
    o["data"] = data_reply(r.data);
    o["created_at"] = r.created_at;
    o["updated_at"] = r.updated_at;
    return o;
}

OrderedJson to_reply(Communication const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["debtor_id"] = r.debtor_id;
    o["type"] = r.type;
    o["direction"] = r.direction;
    o["content"] = text_or_null(r.content);
    // Tests for presence, not for zero: a duration of 0 is sent as 0, and only a missing one as
    // null.
    o["duration"] = r.duration ? OrderedJson(*r.duration) : OrderedJson(nullptr);
    o["created_by"] = text_or_null(r.created_by);
    o["data"] = data_reply(r.data);
    o["created_at"] = r.created_at;
    return o;
}

OrderedJson to_reply(Action const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["debtor_id"] = r.debtor_id;
    o["type"] = r.type;
    o["status"] = r.status;
    o["assigned_to"] = text_or_null(r.assigned_to);
    o["due_date"] = text_or_null(r.due_date);
    o["description"] = text_or_null(r.description);
    o["data"] = data_reply(r.data);
    o["created_at"] = r.created_at;
    o["updated_at"] = r.updated_at;
    return o;
}

// The keys of an Action with the debtor's name and surname placed right after debtor_id. The
// shared fields are written out again here, so a field added to one overload is not picked up by
// the other.
OrderedJson to_reply(ActionWithDebtor const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["debtor_id"] = r.debtor_id;
    o["debtor_name"] = r.debtor_name;
    o["debtor_surname"] = r.debtor_surname;
    o["type"] = r.type;
    o["status"] = r.status;
    o["assigned_to"] = text_or_null(r.assigned_to);
    o["due_date"] = text_or_null(r.due_date);
    o["description"] = text_or_null(r.description);
    o["data"] = data_reply(r.data);
    o["created_at"] = r.created_at;
    o["updated_at"] = r.updated_at;
    return o;
}

OrderedJson to_reply(CalendarEvent const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["organization_id"] = r.organization_id;
    o["title"] = r.title;
    o["description"] = text_or_null(r.description);
    // Start and end are required texts and are written directly, whereas the optional description
    // and debtor_id need text_or_null.
    o["start_date"] = r.start_date;
    o["end_date"] = r.end_date;
    o["all_day"] = r.all_day;
    o["event_type"] = r.event_type;
    o["debtor_id"] = text_or_null(r.debtor_id);
    o["data"] = data_reply(r.data);
    o["created_at"] = r.created_at;
    o["updated_at"] = r.updated_at;
    return o;
}

OrderedJson to_reply(UpcomingPayment const& r)
{
    OrderedJson o = OrderedJson::object();
    o["debt_id"] = r.debt_id;
    o["debtor_id"] = r.debtor_id;
    o["debtor_name"] = r.debtor_name;
    o["debtor_surname"] = r.debtor_surname;
    o["amount"] = float_reply(r.amount);
    o["currency"] = r.currency;
    o["status"] = r.status;
    // Written as a plain text, without the null case that due_date has in the reply for a Debt.
    o["due_date"] = r.due_date;
    return o;
}

OrderedJson to_reply(UpcomingFollowup const& r)
{
    OrderedJson o = OrderedJson::object();
    o["action_id"] = r.action_id;
    o["debtor_id"] = r.debtor_id;
    o["debtor_name"] = r.debtor_name;
    o["debtor_surname"] = r.debtor_surname;
    o["type"] = r.type;
    o["status"] = r.status;
    // Not optional here, in contrast to the due_date of an Action.
    o["due_date"] = r.due_date;
    return o;
}

OrderedJson to_reply(DebtorRelation const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["organization_id"] = r.organization_id;
    o["debtor_id"] = r.debtor_id;
    o["related_debtor_id"] = r.related_debtor_id;
    o["relation_type"] = r.relation_type;
    o["created_at"] = r.created_at;
    // The related_ fields sit after created_at, and of these only email and phone can be null.
    o["related_name"] = r.related_name;
    o["related_surname"] = r.related_surname;
    o["related_email"] = text_or_null(r.related_email);
    o["related_phone"] = text_or_null(r.related_phone);
    o["related_role"] = r.related_role;
    return o;
}

OrderedJson to_reply(RelationRole const& r)
{
    OrderedJson o = OrderedJson::object();
    o["debtor_id"] = r.debtor_id;
    o["relation_type"] = r.relation_type;
    return o;
}

OrderedJson to_reply(DebtTotal const& r)
{
    OrderedJson o = OrderedJson::object();
    o["debtor_id"] = r.debtor_id;
    o["currency"] = r.currency;
    // The total is a floating point value and gets the same protection against non-finite results
    // as a single amount.
    o["total_amount"] = float_reply(r.total_amount);
    return o;
}

OrderedJson to_reply(LocalConnector const& r)
{
    OrderedJson o = OrderedJson::object();
    o["connector_code"] = r.connector_code;
    o["tier"] = r.tier;
    o["status"] = r.status;
    o["configuration"] = r.configuration;
    o["source_device_id"] = r.source_device_id;
    o["updated_at"] = r.updated_at;
    return o;
}

// Four fields are translated from their stored spelling on the way out: channel, priority, tone
// and timing. source and status are sent as stored, so a page must expect both styles in one
// object.
OrderedJson to_reply(RecommendationView const& r)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["organization_id"] = r.organization_id;
    o["debtor_id"] = r.debtor_id;
    o["ai_connector_code"] = r.ai_connector_code;
    o["created_by"] = r.created_by;
    o["source"] = r.source;
    o["channel"] = channel_name(r.channel);
    o["priority"] = priority_name(r.priority);
    o["tone"] = tone_name(r.tone);
    o["timing"] = timing_name(r.timing);
    o["draft_subject"] = text_or_null(r.draft_subject);
    o["draft_body"] = r.draft_body;
    o["rationale"] = text_or_null(r.rationale);
    // Created before the loop so that a recommendation without flags has an empty array; pushing
    // alone would leave the key out.
    o["risk_flags"] = OrderedJson::array();
    for (auto const& flag : r.risk_flags)
        o["risk_flags"].push_back(flag);
    o["prompt_version"] = r.prompt_version;
    o["status"] = r.status;
    o["created_at"] = r.created_at;
    o["decided_at"] = text_or_null(r.decided_at);
    o["superseded_by"] = text_or_null(r.superseded_by);
    o["snapshot_hash"] = r.snapshot_hash;
    o["uncertain_attempt_id"] = text_or_null(r.uncertain_attempt_id);
    o["delivery_connector_code"] = text_or_null(r.delivery_connector_code);
    return o;
}

OrderedJson to_reply(CopilotProvider const& r)
{
    OrderedJson o = OrderedJson::object();
    o["connector_code"] = r.connector_code;
    o["tier"] = r.tier;
    // The only nullable field: a provider without a model is still listed, with model null.
    o["model"] = text_or_null(r.model);
    return o;
}

OrderedJson to_reply(FactClaim const& r)
{
    OrderedJson o = OrderedJson::object();
    o["claim_type"] = r.claim_type;
    o["source"] = r.source;
    o["span_start"] = r.span_start;
    o["span_end"] = r.span_end;
    o["matched_text"] = r.matched_text;
    o["verification_kind"] = r.verification_kind;
    // Null when the claim carries no database value, so the page can tell that apart from an empty
    // one.
    o["db_value"] = text_or_null(r.db_value);
    o["draft_id"] = r.draft_id;
    return o;
}

// Contains the two keys of a SendAttemptRef and adds the uncertain flag and the failure reason.
// attempt_id is set in either case; communication_id and failure_reason may be null.
OrderedJson to_reply(SendAttemptOutcome const& r)
{
    OrderedJson o = OrderedJson::object();
    o["communication_id"] = text_or_null(r.communication_id);
    o["attempt_id"] = r.attempt_id;
    o["uncertain"] = r.uncertain;
    o["failure_reason"] = text_or_null(r.failure_reason);
    return o;
}

OrderedJson to_reply(SendAttemptRef const& r)
{
    OrderedJson o = OrderedJson::object();
    o["communication_id"] = text_or_null(r.communication_id);
    o["attempt_id"] = r.attempt_id;
    return o;
}

OrderedJson to_reply(ConnectorSendResult const& r)
{
    OrderedJson o = OrderedJson::object();
    o["success"] = r.success;
    o["provider_message_id"] = text_or_null(r.provider_message_id);
    o["provider_status"] = text_or_null(r.provider_status);
    // Dereferenced only when present. A response that is itself JSON null looks the same to the
    // page as no response.
    o["provider_response"] = r.provider_response ? data_reply(*r.provider_response) : OrderedJson(nullptr);
    return o;
}

// The way to turn a reply tree into text. Numbers, strings and nesting follow append_value, so two
// equal trees with the same key order give the same text.
std::string write_reply_json(OrderedJson const& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

// Gives the shortest decimal text that reads back as the same double, always marked as a float by
// a decimal point or an exponent: 5 is "5.0", 1e16 is "1e16". It serves both replies and the
// values quoted in type errors.
std::string format_reply_float(double value)
{
    // Must come first, since to_chars would give "inf" or "nan", which has no exponent part to
    // split off.
    if (!std::isfinite(value))
        return "null";
    // Also true for negative zero, which compares equal to zero; signbit tells the two apart.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form: "d[.ddd]e[-]x".
    std::array<char, 64> buffer {};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    // The sign is taken off here and put back below, so the digit and exponent handling sees
    // positive numbers only.
    bool const negative = scientific.front() == '-';
    if (negative)
        scientific.remove_prefix(1);
    auto e = scientific.find('e');
    // Collects the significant digits without the point: "1.25e+03" gives digits "125" and
    // exponent 3.
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.')
            digits += c;
    int exponent = 0;
    auto exponent_text = scientific.substr(e + 1);
    // to_chars writes a plus sign before exponents that are not negative, and from_chars does not
    // accept one.
    if (!exponent_text.empty() && exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    std::string out = negative ? "-" : "";
    double const magnitude = std::fabs(value);
    // Values from 1e-5 up to but not including 1e16 are written out in full; smaller and larger
    // ones keep an exponent.
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        int const point = exponent + 1;  // digits before the decimal point
        // The value is below 1, so zeros fill the gap after the point: 0.00125 has digits "125"
        // and exponent -3, so point is -2 and the result is "0." + "00" + "125".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // A whole number: 1250 has digits "125" and point 4, so one zero is added, and ".0"
            // marks it as a float.
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12"
            // and "5" around it.
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.front();
    // A single digit gets no point, so 1e20 is written as "1e20" and 1.5e20 as "1.5e20".
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    // Printed from the parsed number, which drops the plus sign and the padding of to_chars:
    // "1e-07" becomes "1e-7".
    out += fmt::format("{}", exponent);
    return out;
}

}
