/*
 * Checks a parsed JSON value against a fixed list of fields and converts single members to C++
 * values. read_strict_record yields pointers in declaration order, and the conversion functions
 * take such a pointer with the field's name and check its type. The pointers borrow from the
 * parsed value, which must outlive them; the converted values are copies.
 */
#include "copilot/strict_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tarnu {

Result<std::vector<StrictJson const*>> read_strict_record(StrictJson const& value, std::string_view record,
    std::span<std::string_view const> fields, std::span<std::string_view const> optional_fields)
{
    std::vector<StrictJson const*> found(fields.size(), nullptr);
    // Optional fields do not shorten the positional form: with three declared fields an array of
    // two is refused even if the third is optional.
    if (value.kind == StrictJson::Kind::Array) {
        if (value.elements.size() != fields.size())
            return fail(fmt::format("invalid length {}, expected an array of {} elements for {}{}",
                value.elements.size(), fields.size(), record, position_suffix(value.end)));
        for (std::size_t i = 0; i < fields.size(); ++i)
            found[i] = &value.elements[i];
        return found;
    }
    if (value.kind != StrictJson::Kind::Object)
        return fail(fmt::format("invalid type: {}, expected struct {}{}", describe_json_value(value), record,
            position_suffix(value.end)));
    for (auto const& member : value.members) {
        // The slot follows the declaration, not the order in the object: with fields a, b, c,
        // member b lands in found[1] wherever it stands.
        auto at = std::find(fields.begin(), fields.end(), member.key);
        if (at == fields.end())
            return fail(fmt::format("unknown field `{}` in {}{}", member.key, record, position_suffix(member.key_end)));
        auto index = static_cast<std::size_t>(at - fields.begin());
        // A filled slot means the key came before; a JSON null fills it too, since the pointer to
        // it is not nullptr.
        if (found[index])
            return fail(fmt::format("duplicate field `{}`{}", member.key, position_suffix(member.key_end)));
        found[index] = &member.value;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        bool optional = std::find(optional_fields.begin(), optional_fields.end(), fields[i]) != optional_fields.end();
        if (!found[i] && !optional)
            return fail(fmt::format("missing field `{}` in {}{}", fields[i], record, position_suffix(value.end)));
    }
    return found;
}

namespace {

std::string type_error(StrictJson const& value, std::string_view field, std::string_view expected)
{
    return fmt::format("invalid type for field `{}`: expected {}, found {}{}", field, expected,
        describe_json_value(value), position_suffix(value.end));
}

}

Result<std::string> strict_string(StrictJson const* value, std::string_view field)
{
    if (!value)
        return fail(fmt::format("missing field `{}`", field));
    if (value->kind != StrictJson::Kind::String)
        return fail(type_error(*value, field, "a string"));
    return value->text;
}

Result<std::int64_t> strict_int64(StrictJson const* value, std::string_view field)
{
    if (!value)
        return fail(fmt::format("missing field `{}`", field));
    if (value->kind == StrictJson::Kind::Integer)
        return value->integer;
    // The bound is tested before the cast: 9223372036854775807 is accepted, and one more falls
    // through to the type error.
    if (value->kind == StrictJson::Kind::Unsigned
        && value->unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->unsigned_integer);
    return fail(type_error(*value, field, "i64"));
}

Result<std::optional<std::string>> strict_optional_string(StrictJson const* value, std::string_view field)
{
    // Absent and null become the same empty optional; an empty string stays a present value.
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (value->kind != StrictJson::Kind::String)
        return fail(type_error(*value, field, "a string or null"));
    return std::optional<std::string>(value->text);
}

Result<std::vector<std::string>> strict_string_array(StrictJson const* value, std::string_view field)
{
    if (!value)
        return fail(fmt::format("missing field `{}`", field));
    if (value->kind != StrictJson::Kind::Array)
        return fail(type_error(*value, field, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value->elements.size());
    // One element that is not a string fails the whole array; the error names the array's field
    // and takes its position from the element.
    for (auto const& element : value->elements)
        texts.push_back(TRY(strict_string(&element, field)));
    return texts;
}

}
