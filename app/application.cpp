/*
 * Builds the agent's core over one data directory, runs named requests on two worker queues and
 * winds it all down in a fixed order. Creation makes the directories, takes the lock, opens the
 * settings and only then constructs the object; a failure in the first two steps ends it with an
 * error. A request goes from invoke() through the dispatcher's table to a queue, and its outcome
 * comes back through the reply callback. Commands reach the host the other way, through hooks
 * shared under one mutex.
 */
#include "app/application.h"

#include "app/login.h"
#include "app/settings.h"
#include "json/ipc_json.h"
#include "platform/app_paths.h"
#include "platform/page_bridge.h"
#include "platform/settings_store.h"
#include "platform/single_instance.h"
#include "records/documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace tarnu {

Result<StoragePaths> prepare_storage_paths()
{
    auto base_dir = TRY(app_data_dir());
    return prepare_storage_paths(base_dir);
}

Result<StoragePaths> prepare_storage_paths(std::filesystem::path const& base_dir)
{
    StoragePaths paths;
    paths.base_dir = base_dir;
    if (auto created = init_debtor_files_dir(paths); !created)
        return fail(fmt::format("Failed to create the application data directories: {}", created.error()));
    return paths;
}

Result<std::unique_ptr<Application>> Application::create()
{
    auto base_dir = TRY(app_data_dir());
    return create_at(base_dir);
}

Result<std::unique_ptr<Application>> Application::create_at(std::filesystem::path const& base_dir)
{
    auto storage = TRY(prepare_storage_paths(base_dir));
    // One process per data directory: nothing below is read or written without the lock.
    auto lock = TRY(lock_data_directory(storage.base_dir));
    // "settings.dat" lies directly in the data directory, beside "data/".
    auto settings = SettingsStore::open(storage.base_dir / SETTINGS_FILE_NAME, application_settings_options());
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Application>(new Application(std::move(lock), std::move(storage), std::move(settings)));
}

// The context refers to m_state, *m_settings and m_storage and its lambdas capture `this`, so
// those members must be declared before it and the object must stay at one address.
Application::Application(
    std::shared_ptr<DataDirectoryLock> lock, StoragePaths storage, std::shared_ptr<SettingsStore> settings)
    : m_lock(std::move(lock))
    , m_storage(std::move(storage))
    , m_settings(std::move(settings))
    , m_context {
        .state = m_state,
        .settings = *m_settings,
        .storage = m_storage,
        .emit = [this](std::string name, nlohmann::json payload) { emit(std::move(name), std::move(payload)); },
        .open_file_dialog = [this](nlohmann::json const& options) { return open_file_dialog(options); },
        .stop = m_stop.get_token(),
    }
    , m_async_runner("tarnu-async", ASYNC_RUNNER_WORKERS)
    , m_command_thread("tarnu-commands", 1)
{
    register_all_commands(m_dispatcher);
}

Application::~Application()
{
    // An abandoned task still uses this object: ending here is the only safe way out.
    if (!shutdown())
        end_process(1);
}

void end_process(int status)
{
    // std::_Exit need not flush stdio buffers, so a last message such as the one from shutdown()
    // could be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void Application::set_event_sink(EventEmitter sink)
{
    std::lock_guard lock(m_hooks_mutex);
    m_event_sink = std::move(sink);
}

void Application::set_file_dialog(FileDialog dialog)
{
    std::lock_guard lock(m_hooks_mutex);
    m_file_dialog = std::move(dialog);
}

void Application::emit(std::string name, nlohmann::json payload)
{
    // The hook is copied under the lock and called after its release: a sink may then emit again
    // or replace itself without deadlocking on the non-recursive mutex.
    EventEmitter sink;
    {
        std::lock_guard lock(m_hooks_mutex);
        sink = m_event_sink;
    }
    if (sink)
        sink(std::move(name), std::move(payload));
}

Result<nlohmann::json> Application::open_file_dialog(nlohmann::json const& options)
{
    // Copied out for the same reason; a dialog can also stay open for minutes, and holding the
    // mutex that long would block every emit().
    FileDialog dialog;
    {
        std::lock_guard lock(m_hooks_mutex);
        dialog = m_file_dialog;
    }
    if (!dialog)
        return nlohmann::json(nullptr);
    return dialog(options);
}

bool Application::invoke(CommandRequest request, ReplyCallback reply)
{
    // The queued task keeps this pointer, so the command's entry must stay in place until the task
    // has run.
    auto const* command = m_dispatcher.find(request.name);
    if (!command)
        return false;
    auto& queue = command->runner == Runner::Async ? m_async_runner : m_command_thread;
    // The reply callback is shared so that it survives a refused post and can still be called.
    auto shared_reply = std::make_shared<ReplyCallback>(std::move(reply));
    bool queued = queue.post([this, command, request = std::move(request), shared_reply]() mutable {
        auto outcome = m_dispatcher.run(*command, request, m_context);
        // The arguments may hold a password or a passphrase, and go before the reply does.
        wipe_strings(request.args);
        (*shared_reply)(std::move(outcome));
    });
    // A refused post is answered on the caller's own thread, before invoke() returns.
    if (!queued)
        (*shared_reply)(fail(std::string(SHUTTING_DOWN_TEXT)));
    return true;
}

Result<Reply> Application::call(std::string name, nlohmann::json args)
{
    std::promise<Result<Reply>> outcome;
    auto future = outcome.get_future();
    // `name` is copied, not moved, because the error text below still needs it.
    CommandRequest request { name, std::move(args), false };
    // The callback may refer to the local promise because get() below waits until it has been set;
    // for an unknown name the callback is never called.
    if (!invoke(std::move(request), [&outcome](Result<Reply> result) { outcome.set_value(std::move(result)); }))
        return fail(command_not_found_text(name));
    return future.get();
}

bool Application::shutdown()
{
    // A second caller arriving during the shutdown blocks here until the first has finished, then
    // reads the same outcome.
    std::call_once(m_shutdown_once, [this] {
        m_command_thread.close();
        m_async_runner.close();
        // Both queues share one deadline: with a limit of 3 s, if the command thread takes 2 s,
        // the async runner has 1 s left.
        auto const both_end_within = [this](std::chrono::milliseconds limit) {
            auto const deadline = std::chrono::steady_clock::now() + limit;
            auto const left = [deadline] {
                // Once the deadline has passed the difference is negative; it is raised to 0,
                // which makes the second wait a mere check.
                return std::max(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
            };
            bool const commands = m_command_thread.wait_for_end(left());
            // The wait stands left of && so that it runs even when the command thread has not
            // ended.
            return m_async_runner.wait_for_end(left()) && commands;
        };
        if (!both_end_within(SHUTDOWN_GRACE)) {
            m_stop.request_stop();
            (void)both_end_within(SHUTDOWN_ABORT_LIMIT);
        }
        // The time is already spent, so neither call waits further. Two separate variables make
        // sure the second queue is shut down even if the first reports failure.
        bool const commands_ended = m_command_thread.shutdown(std::chrono::milliseconds(0));
        bool const async_ended = m_async_runner.shutdown(std::chrono::milliseconds(0));
        m_shutdown_clean = commands_ended && async_ended;
        if (!m_shutdown_clean)
            fmt::print(stderr, "shutdown: a command still running after {} s is abandoned\n",
                (SHUTDOWN_GRACE + SHUTDOWN_ABORT_LIMIT).count());
        // Stop the engine while the event sink and the settings it uses are still here. An
        // abandoned command may hold its slot; the process then ends with the engine in it.
        if (m_shutdown_clean)
            (void)m_state.engine.with([](std::optional<SyncEngineHandle>& engine) { engine.reset(); });
        // The settings are saved after an unclean end too, and a failed save is only printed: it
        // does not change the returned outcome.
        if (auto saved = m_settings->save(); !saved)
            fmt::print(stderr, "saving settings at exit: {}\n", saved.error());
    });
    return m_shutdown_clean;
}

}
