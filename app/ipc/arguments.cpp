/*
 * Looks up a command's arguments in its JSON object and words the error when one is missing or has
 * the wrong type. The typed getters go through `required`, which rejects a bytes payload before it
 * looks for the key; `optional_text` calls `find` itself so that absence can count as success.
 * Type errors pass through `describe_value` and then `invalid_args_text`, so they name the key,
 * the command and the value met.
 */
#include "app/ipc/arguments.h"

#include "app/ipc/reply.h"
#include "json/ipc_json.h"

#include <fmt/format.h>

namespace tarnu {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string describe_value(nlohmann::json const& value)
{
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Kind::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so 5
    // lands here and -5 above, with the same wording.
    case Kind::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Kind::number_float:
        return fmt::format("floating point `{}`", format_reply_float(value.get<double>()));
    case Kind::string: {
        std::string quoted;
        append_json_string(quoted, value.get_ref<std::string const&>());
        return "string " + quoted;
    }
    // An integer too large for the number kinds arrives as a binary value; only when no digits
    // come back is it described as a sequence.
    case Kind::binary:
        if (auto digits = out_of_range_integer(value))
            return fmt::format("integer `{}`", *digits);
        return "sequence";
    case Kind::array:
        return "sequence";
    case Kind::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type_text(nlohmann::json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

Args::Args(std::string command, nlohmann::json& raw, bool bytes_payload)
    : m_command(std::move(command))
    , m_raw(raw)
    , m_bytes_payload(bytes_payload)
{
}

nlohmann::json const* Args::find(std::string_view key) const
{
    if (m_bytes_payload || !m_raw.is_object())
        return nullptr;
    auto it = m_raw.find(key);
    // The pointer refers into `m_raw`, not to a copy. A key holding null gives a non-null pointer,
    // so `required` accepts it and `text` then reports "invalid type: null, expected a string".
    return it == m_raw.end() ? nullptr : &*it;
}

Result<nlohmann::json const*> Args::required(std::string_view key) const
{
    if (m_bytes_payload) {
        return fail(invalid_args_text(m_command, key,
            fmt::format(
                "command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    }
    auto const* value = find(key);
    if (!value)
        return fail(
            invalid_args_text(m_command, key, fmt::format("command {} missing required key {}", m_command, key)));
    return value;
}

Result<nlohmann::json> Args::take(std::string_view key)
{
    auto const* value = TRY(required(key));
    // The key stays in the object with a null value, so a second `take` succeeds and yields null
    // rather than the missing-key error.
    return std::move(const_cast<nlohmann::json&>(*value));  // `m_raw` is ours to change
}

Result<std::string> Args::text(std::string_view key) const
{
    auto const* value = TRY(required(key));
    if (!value->is_string())
        return fail(invalid_args_text(m_command, key, invalid_type_text(*value, "a string")));
    return value->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const
{
    // `find` also returns nullptr for a bytes payload, so without this check the call would pass
    // as an absent argument.
    if (m_bytes_payload)
        return fail(required(key).error());  // the bytes-payload text
    auto const* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(invalid_args_text(m_command, key, invalid_type_text(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const
{
    auto const* value = TRY(required(key));
    // Nothing is converted: 1 or "true" is refused like any other type.
    if (!value->is_boolean())
        return fail(invalid_args_text(m_command, key, invalid_type_text(*value, "a boolean")));
    return value->get<bool>();
}

}
