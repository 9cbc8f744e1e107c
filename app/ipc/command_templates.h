// command_templates: the usual command shapes as one-liners.
//
//     dispatcher.add("get_debts", org_connection_command(args(text("debtorId")),
//         [](Connection& db, std::string const& organization_id, std::string const& debtor_id) {
//             return get_debts(db, organization_id, debtor_id);   // Result<std::vector<Debt>>
//         }));
//
// Argument specs: text(key), optional_text(key), boolean(key) (arguments.h) and
// record<R>(key) (record_table.h). A body may take the CommandCall& first.
// Check order of every template: arguments in the order given -> settings (organization id,
// then user id) -> slot lock (poisoned, then empty) -> body -> reply. The first failure is the
// reply; nothing after it runs. Each template also gives the dispatcher the argument keys it
// reads (KeyedCommand), which the page's calls are checked against.
#pragma once

#include "app/ipc/arguments.h"
#include "app/ipc/dispatcher.h"
#include "app/ipc/record_table.h"
#include "app/ipc/reply.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnu {

namespace detail {
template <typename Spec> ArgumentKey argument_key(Spec const& spec)
{
    if constexpr (requires { record_table(std::type_identity<typename Spec::type> {}); })
        return { std::string(spec.key), false,
            std::string(record_table(std::type_identity<typename Spec::type> {}).name) };
    else
        return { std::string(spec.key), std::is_same_v<Spec, OptionalTextArg> };
}

template <typename... Specs> std::vector<ArgumentKey> argument_keys(std::tuple<Specs...> const& specs)
{
    return std::apply([](auto const&... spec) { return std::vector<ArgumentKey> { argument_key(spec)... }; }, specs);
}

// Calls body(call, prefix..., decoded...) when it takes the CommandCall first, else body(prefix..., decoded...).
template <typename Body, typename Tuple, typename... Prefix>
decltype(auto) call_body(Body& body, CommandCall& call, Tuple& decoded, Prefix&... prefix)
{
    return std::apply(
        [&](auto&... values) -> decltype(auto) {
            if constexpr (std::is_invocable_v<Body&, CommandCall&, Prefix&..., decltype(values)...>)
                return body(call, prefix..., values...);
            else
                return body(prefix..., values...);
        },
        decoded);
}
}

// Arguments only, no settings, no slot: body([CommandCall&,] args...) -> Result<T> or T.
template <typename... Specs, typename Body> KeyedCommand plain_command(std::tuple<Specs...> specs, Body body)
{
    auto keys = detail::argument_keys(specs);
    CommandFunction function
        = [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        return encode_outcome([&]() -> decltype(auto) { return detail::call_body(body, call, decoded); });
    };
    return { std::move(function), std::move(keys) };
}

// Arguments, then the `connection` slot: body([CommandCall&,] Connection&, args...).
template <typename... Specs, typename Body> KeyedCommand connection_command(std::tuple<Specs...> specs, Body body)
{
    auto keys = detail::argument_keys(specs);
    CommandFunction function
        = [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        return call.with_connection(
            [&](Connection& db) -> decltype(auto) { return detail::call_body(body, call, decoded, db); });
    };
    return { std::move(function), std::move(keys) };
}

// Arguments, the organization id, then `connection`: body([CommandCall&,] Connection&,
// std::string const& organization_id, args...).
template <typename... Specs, typename Body> KeyedCommand org_connection_command(std::tuple<Specs...> specs, Body body)
{
    auto keys = detail::argument_keys(specs);
    CommandFunction function
        = [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        auto organization_id = TRY(call.organization_id());
        return call.with_connection([&](Connection& db) -> decltype(auto) {
            return detail::call_body(body, call, decoded, db, organization_id);
        });
    };
    return { std::move(function), std::move(keys) };
}

// Arguments, the organization id, the user id, then `connection`: body([CommandCall&,]
// Connection&, std::string const& organization_id, std::string const& user_id, args...).
template <typename... Specs, typename Body>
KeyedCommand org_user_connection_command(std::tuple<Specs...> specs, Body body)
{
    auto keys = detail::argument_keys(specs);
    CommandFunction function
        = [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        auto organization_id = TRY(call.organization_id());
        auto user_id = TRY(call.user_id());
        return call.with_connection([&](Connection& db) -> decltype(auto) {
            return detail::call_body(body, call, decoded, db, organization_id, user_id);
        });
    };
    return { std::move(function), std::move(keys) };
}

}
