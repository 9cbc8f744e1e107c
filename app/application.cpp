#include "app/application.h"

#include "records/documents.h"
#include "platform/app_paths.h"
#include "platform/settings_store.h"

#include <fmt/format.h>

#include <cstdio>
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
    // "settings.dat" lies directly in the data directory, beside "data/".
    auto settings = SettingsStore::open(storage.base_dir / SETTINGS_FILE_NAME);
    return std::unique_ptr<Application>(new Application(std::move(storage), std::move(settings)));
}

Application::Application(StoragePaths storage, std::shared_ptr<SettingsStore> settings)
    : m_storage(std::move(storage))
    , m_settings(std::move(settings))
    , m_context {
        .state = m_state,
        .settings = *m_settings,
        .storage = m_storage,
        .emit = [this](std::string name, nlohmann::json payload) { emit(std::move(name), std::move(payload)); },
        .open_file_dialog = [this](nlohmann::json const& options) { return open_file_dialog(options); },
    }
    , m_async_runner("tarnu-async", ASYNC_RUNNER_WORKERS)
    , m_command_thread("tarnu-commands", 1)
{
    register_all_commands(m_dispatcher);
}

Application::~Application()
{
    shutdown();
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
    auto const* command = m_dispatcher.find(request.name);
    if (!command)
        return false;
    auto& queue = command->runner == Runner::Async ? m_async_runner : m_command_thread;
    // The reply callback is shared so that it survives a refused post and can still be called.
    auto shared_reply = std::make_shared<ReplyCallback>(std::move(reply));
    bool queued = queue.post([this, command, request = std::move(request), shared_reply]() mutable {
        (*shared_reply)(m_dispatcher.run(*command, request, m_context));
    });
    if (!queued)
        (*shared_reply)(fail(std::string("application is shutting down")));
    return true;
}

Result<Reply> Application::call(std::string name, nlohmann::json args)
{
    std::promise<Result<Reply>> outcome;
    auto future = outcome.get_future();
    CommandRequest request { name, std::move(args), false };
    if (!invoke(std::move(request), [&outcome](Result<Reply> result) { outcome.set_value(std::move(result)); }))
        return fail(command_not_found_text(name));
    return future.get();
}

void Application::shutdown()
{
    std::call_once(m_shutdown_once, [this] {
        m_command_thread.shutdown();
        m_async_runner.shutdown();
        // Stop the engine while the event sink and the settings it uses are still here.
        (void)m_state.engine.with([](std::optional<SyncEngineHandle>& engine) { engine.reset(); });
        if (auto saved = m_settings->save(); !saved)
            fmt::print(stderr, "saving settings at exit: {}\n", saved.error());
    });
}

}
