// dispatcher: the table of IPC commands, their argument decoding, the command template and the
// encoding of replies.
//
// A command is registered under its exact name (case-sensitive, no trimming) with a
// CommandFunction. The function decodes its keyed arguments in order, reads the settings it
// needs, locks at most one AppState slot at a time, runs its body and returns the success value
// as JSON or the error text. The helpers below make the usual shape a one-liner:
//
//     dispatcher.add("get_debts", org_connection_command(args(text("debtorId")),
//         [](Connection& db, std::string const& organization_id, std::string const& debtor_id) {
//             return get_debts(db, organization_id, debtor_id);   // Result<std::vector<Debt>>
//         }));
//
// Check order of every template helper: arguments in the order given -> settings
// (organization id, then user id) -> slot lock (poisoned, then empty) -> body -> reply. The first
// failure is the reply; nothing after it runs.
//
// Threads: commands are registered before the first request and the table is read-only
// afterwards. Dispatcher::run is called on the command thread (or the async runner for commands
// registered with Runner::Async) and may be called from several threads at once.
// Errors: a body's error text is the reply unchanged; an exception that escapes a body is
// turned into "internal error: " + what() by Dispatcher::run (the slot it unwound through stays
// poisoned, see app_state.h).
#pragma once

#include "app/app_state.h"
#include "base/result.h"
#include "database/sqlite.h"
#include "base/storage_paths.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnu {

class SettingsStore;  // platform/settings_store.h

// A success value as it goes to the page: objects keep their keys in insertion order.
using Reply = nlohmann::ordered_json;

inline constexpr std::string_view DATABASE_NOT_UNLOCKED = "Database not unlocked";

// The reply text of the shell for a name that no command has.
std::string command_not_found_text(std::string_view name);

// Replies are written to text with write_reply_json of app/ipc_records.h.

// ---- Context --------------------------------------------------------------------------------

// Emits an event to the page. Callable from any thread; never waits for the page.
using EventEmitter = std::function<void(std::string name, nlohmann::json payload)>;

// Shows the native file-open dialog with the page's options ({filters:[{name, extensions}],
// multiple, directory}) and waits for the choice: a path text, a list of them, or null when
// cancelled. Callable from any thread.
using FileDialog = std::function<Result<nlohmann::json>(nlohmann::json const& options)>;

// What a command reaches besides its arguments. Owned by the Application; lives for the run.
struct CommandContext {
    AppState& state;
    SettingsStore& settings;
    StoragePaths const& storage;
    EventEmitter emit;             // copy it freely (the sync engine's change callback keeps one)
    FileDialog open_file_dialog;
    std::stop_token stop {};       // requested when the application shuts down
};

// ---- Requests and argument decoding ---------------------------------------------------------

struct CommandRequest {
    std::string name;              // as sent by the page
    nlohmann::json args;           // normally an object keyed by camelCase argument names
    bool bytes_payload { false };  // the page sent raw bytes instead of a JSON object
};

// "invalid args `{key}` for command `{command}`: " + reason
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The JSON reader's description of a value of the wrong kind, e.g. "invalid type: integer `5`,
// expected a string" (the same form as the record readers of ipc_records.h). `expected` is the
// wanted kind as a phrase ("a string", "a boolean").
std::string json_type_mismatch(std::string_view expected, nlohmann::json const& value);

// The keyed arguments of one request. Each getter fails with the full "invalid args ..." text.
// Non-object arguments have no keys (every required key is missing).
class Args {
public:
    Args(std::string command, nlohmann::json const& raw, bool bytes_payload = false);

    std::string const& command() const { return m_command; }
    nlohmann::json const& raw() const { return m_raw; }

    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    // Absent or null: none. A bytes payload fails as it does for a required key.
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;

    // A required value handed to `decoder` (callable: nlohmann::json const& -> Result<R>); a
    // decoder's error text is put after the "invalid args ..." prefix.
    template<typename Decoder>
    [[nodiscard]] auto record(std::string_view key, Decoder const& decoder) const
        -> std::invoke_result_t<Decoder const&, nlohmann::json const&>
    {
        auto value = TRY(required(key));
        auto decoded = decoder(*value);
        if (!decoded)
            return fail(invalid_args_text(m_command, key, decoded.error()));
        return decoded;
    }

    // The value under a required key (missing or bytes payload: the argument error).
    [[nodiscard]] Result<nlohmann::json const*> required(std::string_view key) const;
    // The value under a key, or nullptr when absent. Does not fail.
    nlohmann::json const* find(std::string_view key) const;

private:
    std::string m_command;
    nlohmann::json const& m_raw;
    bool m_bytes_payload;
};

// Argument specs for the template helpers: each names its key and decodes one value.
struct TextArg {
    std::string_view key;
    using type = std::string;
    Result<type> decode(Args const& a) const { return a.text(key); }
};
struct OptionalTextArg {
    std::string_view key;
    using type = std::optional<std::string>;
    Result<type> decode(Args const& a) const { return a.optional_text(key); }
};
struct BoolArg {
    std::string_view key;
    using type = bool;
    Result<type> decode(Args const& a) const { return a.boolean(key); }
};
template<typename Decoder>
struct RecordArg {
    std::string_view key;
    Decoder decoder;
    using type = typename std::invoke_result_t<Decoder const&, nlohmann::json const&>::value_type;
    Result<type> decode(Args const& a) const { return a.record(key, decoder); }
};

inline TextArg text(std::string_view key) { return { key }; }
inline OptionalTextArg optional_text(std::string_view key) { return { key }; }
inline BoolArg boolean(std::string_view key) { return { key }; }
// `decoder`: a function nlohmann::json const& -> Result<R>, e.g. decode_debt_input.
template<typename Decoder>
RecordArg<std::decay_t<Decoder>> record(std::string_view key, Decoder&& decoder)
{
    return { key, std::forward<Decoder>(decoder) };
}

// The argument list of a command, in decoding order.
template<typename... Specs>
std::tuple<Specs...> args(Specs... specs) { return { std::move(specs)... }; }

// Decodes every spec in order; the first failure is returned and later specs are not looked at.
template<typename... Specs>
[[nodiscard]] Result<std::tuple<typename Specs::type...>> decode_args(Args const& a, std::tuple<Specs...> const& specs)
{
    std::tuple<std::optional<typename Specs::type>...> values;
    std::optional<std::string> error;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(... && [&] {
            auto decoded = std::get<I>(specs).decode(a);
            if (!decoded) {
                error = std::move(decoded).error();
                return false;
            }
            std::get<I>(values).emplace(std::move(*decoded));
            return true;
        }());
    }(std::index_sequence_for<Specs...> {});
    if (error)
        return fail(std::move(*error));
    return std::apply([](auto&... v) { return std::tuple<typename Specs::type...>(std::move(*v)...); }, values);
}

// ---- Reply encoding -------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// Encodes one value as the page receives it:
//   std::monostate / nullptr -> null; bool; integers -> number; floating -> number, non-finite
//   -> null; std::string -> string; Bytes -> array of numbers 0..255; std::optional<T> -> T or
//   null; std::vector<T> -> array; nlohmann::json (a `data` value) -> as is, objects with keys
//   in ascending byte order; Reply -> as is.
// A record type R is encoded by a function `Reply to_reply(R const&)` declared in namespace
// tarnu (found by argument-dependent lookup; see ReplyObject).
template<typename T>
Reply to_reply(T const& value);

// Builds a record's object field by field, in declaration order:
//     Reply to_reply(Debt const& d) { return ReplyObject().add("id", d.id).add("amount", d.amount).take(); }
class ReplyObject {
public:
    ReplyObject() : m_value(Reply::object()) { }
    template<typename T>
    ReplyObject& add(std::string_view key, T const& value)
    {
        m_value[std::string(key)] = to_reply(value);
        return *this;
    }
    Reply take() { return std::move(m_value); }

private:
    Reply m_value;
};

namespace detail {
template<typename T>
struct is_optional : std::false_type { };
template<typename T>
struct is_optional<std::optional<T>> : std::true_type { };
template<typename T>
struct is_vector : std::false_type { };
template<typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type { };
template<typename T>
struct is_result : std::false_type { };
template<typename T>
struct is_result<Result<T>> : std::true_type { };
}

template<typename T>
Reply to_reply(T const& value)
{
    if constexpr (std::is_same_v<T, Reply>) {
        return value;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return Reply(value);
    } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_integral_v<T>) {
        return value;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value))
            return nullptr;
        return value;
    } else if constexpr (std::is_convertible_v<T const&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        Reply out = Reply::array();
        for (auto byte : value)
            out.push_back(static_cast<unsigned>(byte));
        return out;
    } else if constexpr (detail::is_optional<T>::value) {
        if (!value)
            return nullptr;
        return to_reply(*value);
    } else if constexpr (detail::is_vector<T>::value) {
        Reply out = Reply::array();
        for (auto const& element : value)
            out.push_back(to_reply(element));
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no to_reply for this type: declare Reply to_reply(T const&) in namespace tarnu");
    }
}

// Turns a body's outcome into the reply: Result<void> or void -> null; Result<T> or T -> to_reply.
template<typename F>
Result<Reply> encode_outcome(F&& produce)
{
    using Produced = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<Produced>) {
        produce();
        return Reply(nullptr);
    } else if constexpr (detail::is_result<Produced>::value) {
        auto outcome = produce();
        if (!outcome)
            return fail(std::move(outcome).error());
        if constexpr (std::is_void_v<typename Produced::value_type>)
            return Reply(nullptr);
        else
            return to_reply(*outcome);
    } else {
        return to_reply(produce());
    }
}

// ---- Commands -------------------------------------------------------------------------------

// What a command function gets for one request.
class CommandCall {
public:
    CommandCall(CommandContext& context, Args const& args) : m_context(context), m_args(args) { }

    CommandContext& context() { return m_context; }
    Args const& args() const { return m_args; }
    std::string const& command() const { return m_args.command(); }

    AppState& state() { return m_context.state; }
    SettingsStore& settings() { return m_context.settings; }
    StoragePaths const& storage() const { return m_context.storage; }

    // settings_get_organization_id / settings_get_user_id of app/settings.h.
    [[nodiscard]] Result<std::string> organization_id();
    [[nodiscard]] Result<std::string> user_id();

    // Locks the slot and runs body(std::optional<T>&) -> Result<U> or U. Poisoned: the
    // poisoned-lock text, body not run.
    template<typename T, typename Body>
    auto with_slot(Slot<T>& slot, Body&& body)
    {
        return slot.with(std::forward<Body>(body));
    }

    // Locks `connection` and runs body(Connection&); the outcome is encoded while the slot is
    // held (the reply itself goes out after the slot is released). Poisoned: "poisoned lock:
    // another task failed inside"; empty: "Database not unlocked".
    template<typename Body>
    Result<Reply> with_connection(Body&& body)
    {
        return m_context.state.connection.with([&](std::optional<Connection>& connection) -> Result<Reply> {
            if (!connection)
                return fail(std::string(DATABASE_NOT_UNLOCKED));
            return encode_outcome([&] { return body(*connection); });
        });
    }

private:
    CommandContext& m_context;
    Args const& m_args;
};

using CommandFunction = std::function<Result<Reply>(CommandCall&)>;

enum class Runner {
    CommandThread,  // one at a time, in arrival order
    Async,          // beside the command thread (login)
};

struct Command {
    std::string name;
    Runner runner { Runner::CommandThread };
    CommandFunction function;
};

class Dispatcher {
public:
    // Registers a command under its exact name. A second registration of a name is a
    // programming error (std::logic_error).
    void add(std::string name, CommandFunction function, Runner runner = Runner::CommandThread);

    // Exact match only: "Get_debts" or "get_debts " are not "get_debts".
    Command const* find(std::string_view name) const;
    std::vector<std::string> names() const;

    // Runs the command to its end on the calling thread. An exception escaping the body is
    // replied as "internal error: " + what().
    Result<Reply> run(Command const&, CommandRequest const&, CommandContext&) const;

private:
    std::map<std::string, Command, std::less<>> m_commands;
};

// Registers every command of the application (the table in commands.cpp).
void register_all_commands(Dispatcher&);

// ---- Template helpers -----------------------------------------------------------------------

namespace detail {
// Calls body(call, prefix..., decoded...) when it takes the CommandCall first, else body(prefix..., decoded...).
template<typename Body, typename Tuple, typename... Prefix>
decltype(auto) call_body(Body& body, CommandCall& call, Tuple& decoded, Prefix&... prefix)
{
    return std::apply([&](auto&... values) -> decltype(auto) {
        if constexpr (std::is_invocable_v<Body&, CommandCall&, Prefix&..., decltype(values)...>)
            return body(call, prefix..., values...);
        else
            return body(prefix..., values...);
    }, decoded);
}
}

// Arguments only, no settings, no slot: body([CommandCall&,] args...) -> Result<T> or T.
template<typename... Specs, typename Body>
CommandFunction plain_command(std::tuple<Specs...> specs, Body body)
{
    return [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        return encode_outcome([&]() -> decltype(auto) { return detail::call_body(body, call, decoded); });
    };
}

// Arguments, then the `connection` slot: body([CommandCall&,] Connection&, args...).
template<typename... Specs, typename Body>
CommandFunction connection_command(std::tuple<Specs...> specs, Body body)
{
    return [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        return call.with_connection([&](Connection& db) -> decltype(auto) { return detail::call_body(body, call, decoded, db); });
    };
}

// Arguments, the organization id, then `connection`: body([CommandCall&,] Connection&,
// std::string const& organization_id, args...).
template<typename... Specs, typename Body>
CommandFunction org_connection_command(std::tuple<Specs...> specs, Body body)
{
    return [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        auto organization_id = TRY(call.organization_id());
        return call.with_connection([&](Connection& db) -> decltype(auto) {
            return detail::call_body(body, call, decoded, db, organization_id);
        });
    };
}

// Arguments, the organization id, the user id, then `connection`: body([CommandCall&,]
// Connection&, std::string const& organization_id, std::string const& user_id, args...).
template<typename... Specs, typename Body>
CommandFunction org_user_connection_command(std::tuple<Specs...> specs, Body body)
{
    return [specs = std::move(specs), body = std::move(body)](CommandCall& call) mutable -> Result<Reply> {
        auto decoded = TRY(decode_args(call.args(), specs));
        auto organization_id = TRY(call.organization_id());
        auto user_id = TRY(call.user_id());
        return call.with_connection([&](Connection& db) -> decltype(auto) {
            return detail::call_body(body, call, decoded, db, organization_id, user_id);
        });
    };
}

}
