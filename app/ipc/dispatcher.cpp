/*
 * Builds the name-to-command table and runs single commands from it. Registration fills an ordered
 * map; a caller then looks a name up with find and passes the result to run, which wraps the
 * request in Args and a CommandCall and invokes the stored function. Whatever the function throws
 * becomes an error reply.
 */
#include "app/ipc/dispatcher.h"

#include "app/settings.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace tarnu {

Result<std::string> CommandCall::organization_id() { return settings_get_organization_id(m_context.settings); }

Result<std::string> CommandCall::user_id() { return settings_get_user_id(m_context.settings); }

void Dispatcher::add(std::string name, CommandFunction function, Runner runner)
{
    // Checked first because emplace on an existing key would silently keep the old command.
    if (m_commands.contains(name))
        throw std::logic_error(fmt::format("command {} registered twice", name));
    // Copies name, so moving it into the map key below leaves Command::name intact.
    Command command { name, runner, std::move(function), std::nullopt };
    m_commands.emplace(std::move(name), std::move(command));
}

void Dispatcher::add(std::string name, KeyedCommand command, Runner runner)
{
    // Passes name by copy because the lookup below needs it; a duplicate has thrown by then, so
    // find succeeds.
    add(name, std::move(command.function), runner);
    m_commands.find(name)->second.argument_keys = std::move(command.argument_keys);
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

Result<Reply> Dispatcher::run(Command const& command, CommandRequest& request, CommandContext& context) const
{
    Args args(request.name, request.args, request.bytes_payload);
    CommandCall call(context, args, request.stream.get());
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
