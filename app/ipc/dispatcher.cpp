#include "app/ipc/dispatcher.h"

#include "app/settings.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace tarnu {

std::string command_not_found_text(std::string_view name)
{
    return fmt::format("Command {} not found", name);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {

std::string describe(nlohmann::json const& value)
{
    using Kind = nlohmann::json::value_t;
    switch (value.type()) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Kind::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Kind::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Kind::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case Kind::string:
        return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case Kind::array:
        return "sequence";
    case Kind::object:
        return "map";
    default:
        return "value";
    }
}

}

std::string json_type_mismatch(std::string_view expected, nlohmann::json const& value)
{
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Args::Args(std::string command, nlohmann::json const& raw, bool bytes_payload)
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
    return it == m_raw.end() ? nullptr : &*it;
}

Result<nlohmann::json const*> Args::required(std::string_view key) const
{
    if (m_bytes_payload) {
        return fail(invalid_args_text(m_command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    }
    auto const* value = find(key);
    if (!value)
        return fail(invalid_args_text(m_command, key, fmt::format("command {} missing required key {}", m_command, key)));
    return value;
}

Result<std::string> Args::text(std::string_view key) const
{
    auto const* value = TRY(required(key));
    if (!value->is_string())
        return fail(invalid_args_text(m_command, key, json_type_mismatch("a string", *value)));
    return value->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const
{
    if (m_bytes_payload)
        return fail(required(key).error());  // the bytes-payload text
    auto const* value = find(key);
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(invalid_args_text(m_command, key, json_type_mismatch("a string", *value)));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const
{
    auto const* value = TRY(required(key));
    if (!value->is_boolean())
        return fail(invalid_args_text(m_command, key, json_type_mismatch("a boolean", *value)));
    return value->get<bool>();
}

Result<std::string> CommandCall::organization_id()
{
    return settings_get_organization_id(m_context.settings);
}

Result<std::string> CommandCall::user_id()
{
    return settings_get_user_id(m_context.settings);
}

void Dispatcher::add(std::string name, CommandFunction function, Runner runner)
{
    if (m_commands.contains(name))
        throw std::logic_error(fmt::format("command {} registered twice", name));
    Command command { name, runner, std::move(function) };
    m_commands.emplace(std::move(name), std::move(command));
}

Command const* Dispatcher::find(std::string_view name) const
{
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : &it->second;
}

std::vector<std::string> Dispatcher::names() const
{
    std::vector<std::string> out;
    out.reserve(m_commands.size());
    for (auto const& [name, command] : m_commands)
        out.push_back(name);
    return out;
}

Result<Reply> Dispatcher::run(Command const& command, CommandRequest const& request, CommandContext& context) const
{
    Args args(request.name, request.args, request.bytes_payload);
    CommandCall call(context, args);
    try {
        return command.function(call);
    } catch (std::exception const& error) {
        fmt::print(stderr, "command {}: internal error: {}\n", command.name, error.what());
        return fail(fmt::format("internal error: {}", error.what()));
    } catch (...) {
        fmt::print(stderr, "command {}: internal error\n", command.name);
        return fail(std::string("internal error: unknown exception"));
    }
}

}
