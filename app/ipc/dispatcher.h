// dispatcher: the table of IPC commands and what a command reaches while it runs.
//
// A command is registered under its exact name (case-sensitive, no trimming) with a
// CommandFunction. The function reads its keyed arguments (arguments.h), reads the settings it
// needs, locks at most one AppState slot at a time, runs its body and returns the success value
// (reply.h) or the error text. command_templates.h makes the usual shape a one-liner.
//
// Threads: commands are registered before the first request and the table is read-only
// afterwards. Dispatcher::run is called on the command thread (or the async runner for commands
// registered with Runner::Async) and may be called from several threads at once.
// Errors: a body's error text is the reply unchanged; an exception that escapes a body is
// turned into "internal error: " + what() by Dispatcher::run (the slot it unwound through stays
// poisoned, see app_state.h).
#pragma once

#include <memory>

#include "app/app_state.h"
#include "app/ipc/arguments.h"
#include "app/ipc/reply.h"
#include "base/result.h"
#include "base/storage_paths.h"
#include "database/sqlite.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu::wire {
class TcpListener;
}

namespace tarnu {

class SettingsStore;  // platform/settings_store.h

inline constexpr std::string_view DATABASE_NOT_UNLOCKED = "Database not unlocked";

// Emits an event to the page. Callable from any thread; never waits for the page.
using EventEmitter = std::function<void(std::string name, nlohmann::json payload)>;

// Shows the native file-open dialog with the page's options ({filters:[{name, extensions}],
// multiple, directory}) and waits for the choice: a path text, a list of them, or null when
// cancelled. Callable from any thread.
using FileDialog = std::function<Result<nlohmann::json>(nlohmann::json const& options)>;

// What a command reaches besides its arguments. Owned by the Application; lives for the run.
// Where a host that accepts peers (the headless host's listening mode) takes connections; the
// engine then listens there instead of dialing. Empty for the desktop application.
struct SyncListen {
    std::string address;                          // announced to the organization server
    std::shared_ptr<wire::TcpListener> listener;  // bound by the host
};

struct CommandContext {
    AppState& state;
    SettingsStore& settings;
    StoragePaths const& storage;
    EventEmitter emit;  // copy it freely (the sync engine's change callback keeps one)
    FileDialog open_file_dialog;
    std::stop_token stop {};  // requested when the application shuts down
    SyncListen sync_listen {};
};

// What a command function gets for one request.
class CommandCall {
public:
    CommandCall(CommandContext& context, Args& args, ReplyStream* stream = nullptr)
        : m_context(context)
        , m_args(args)
        , m_stream(stream)
    {
    }

    CommandContext& context() { return m_context; }
    Args& args() { return m_args; }
    std::string const& command() const { return m_args.command(); }

    AppState& state() { return m_context.state; }
    SettingsStore& settings() { return m_context.settings; }
    StoragePaths const& storage() const { return m_context.storage; }
    // The host's stream for this reply (reply_stream.h), or null.
    ReplyStream* reply_stream() const { return m_stream; }

    // settings_get_organization_id / settings_get_user_id of app/settings.h.
    [[nodiscard]] Result<std::string> organization_id();
    [[nodiscard]] Result<std::string> user_id();

    // Locks the slot and runs body(std::optional<T>&) -> Result<U> or U. Poisoned: the
    // poisoned-lock text, body not run.
    template <typename T, typename Body> auto with_slot(Slot<T>& slot, Body&& body)
    {
        return slot.with(std::forward<Body>(body));
    }

    // Locks `connection` and runs body(Connection&); the outcome is encoded while the slot is
    // held (the reply itself goes out after the slot is released). Poisoned: "poisoned lock:
    // another task failed inside"; empty: "Database not unlocked".
    template <typename Body> Result<Reply> with_connection(Body&& body)
    {
        return m_context.state.connection.with([&](std::optional<Connection>& connection) -> Result<Reply> {
            if (!connection)
                return fail(std::string(DATABASE_NOT_UNLOCKED));
            return encode_outcome([&] { return body(*connection); });
        });
    }

private:
    CommandContext& m_context;
    Args& m_args;
    ReplyStream* m_stream;
};

using CommandFunction = std::function<Result<Reply>(CommandCall&)>;

enum class Runner {
    CommandThread,  // one at a time, in arrival order
    Async,          // beside the command thread (login)
};

// A command function with the argument keys it reads, as the command templates build it; the
// keys let a test hold the page's calls against the host's commands.
struct ArgumentKey {
    std::string key;
    bool optional { false };  // may be left out or null
    std::string record {};    // the record's table name when the key holds a record
};
struct KeyedCommand {
    CommandFunction function;
    std::vector<ArgumentKey> argument_keys;
};

struct Command {
    std::string name;
    Runner runner { Runner::CommandThread };
    CommandFunction function;
    std::optional<std::vector<ArgumentKey>> argument_keys;  // none: a hand-written function
};

class Dispatcher {
public:
    // Registers a command under its exact name. A second registration of a name is a
    // programming error (std::logic_error).
    void add(std::string name, CommandFunction function, Runner runner = Runner::CommandThread);
    void add(std::string name, KeyedCommand command, Runner runner = Runner::CommandThread);

    // Exact match only: "Get_debts" or "get_debts " are not "get_debts".
    Command const* find(std::string_view name) const;
    std::vector<std::string> names() const;

    // Runs the command to its end on the calling thread. The request's arguments are the
    // command's to consume (records are moved out of them). An exception escaping the body is
    // replied as "internal error: " + what().
    Result<Reply> run(Command const&, CommandRequest&, CommandContext&) const;

private:
    std::map<std::string, Command, std::less<>> m_commands;
};

// Registers every command of the application (app/commands/all_commands.cpp).
void register_all_commands(Dispatcher&);

}
