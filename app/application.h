// application: the core that the window and the headless host both build around.
//
// Owns the application state (AppState), the settings store "settings.dat" of the data
// directory, the storage paths, the dispatcher with every command registered, the command
// thread and the async runner beside it, and the hooks a host provides (event sink, file
// dialog). A host constructs one Application, sets its hooks, then hands every page request to
// invoke(); it never runs a command itself.
//
// Threads: invoke() and emit() may be called from any thread. Commands run on the command
// thread one at a time in arrival order; commands registered as async (login) run on the
// async runner. Reply callbacks and the event sink are called on those worker threads (the sync
// engine's thread for its events): a host posts them to its own loop if it needs to.
// Lifetime: everything here lives until shutdown(), which the destructor also runs.
#pragma once

#include "app/app_state.h"
#include "app/ipc/dispatcher.h"
#include "app/task_queue.h"
#include "base/result.h"
#include "base/storage_paths.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace tarnu {

class SettingsStore;
class DataDirectoryLock;

// Resolves the application data directory, builds StoragePaths ("tarnu-agent.db", "data/files")
// and creates <base>/data/files/debtors. Errors: "Failed to resolve app data dir: {cause}", or
// "Failed to create the application data directories: " followed by the directory's own text
// ("Failed to create debtor files directory: {os text}").
[[nodiscard]] Result<StoragePaths> prepare_storage_paths();
// The same below a given base directory (the data directory itself).
[[nodiscard]] Result<StoragePaths> prepare_storage_paths(std::filesystem::path const& base_dir);

// How long shutdown() lets the workers go on undisturbed, and how long it then waits for them
// after requesting the stop.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE { 3 };
inline constexpr std::chrono::seconds SHUTDOWN_ABORT_LIMIT { 2 };

// Flushes standard output and standard error and ends the process at once with `status`,
// without running destructors or exit handlers.
[[noreturn]] void end_process(int status);

// Called exactly once with the command's outcome: the success value, or the error text.
using ReplyCallback = std::function<void(Result<Reply>)>;

class Application {
public:
    // The real application: prepare_storage_paths() and "settings.dat" in the data directory.
    [[nodiscard]] static Result<std::unique_ptr<Application>> create();
    // The same below `base_dir` (tests, and hosts that chose the directory themselves).
    // Takes the data directory's lock first: fails with "Another process is using the data
    // directory {path}" while another process holds it.
    [[nodiscard]] static Result<std::unique_ptr<Application>> create_at(std::filesystem::path const& base_dir);

    ~Application();
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    // Hooks of the host; set them before the first invoke(). Without a sink events are dropped;
    // without a dialog the file dialog answers null (cancelled).
    void set_event_sink(EventEmitter sink);
    void set_file_dialog(FileDialog dialog);

    // Queues the request behind those already queued. Returns false for a name that no command
    // has (nothing is queued, `reply` is not called; the host replies command_not_found_text).
    // After shutdown() has begun a known command is replied "application is shutting down".
    bool invoke(CommandRequest request, ReplyCallback reply);

    // Runs the request through invoke() and waits for its outcome; an unknown name gives
    // "Command {name} not found". Must not be called from a command's own worker thread.
    [[nodiscard]] Result<Reply> call(std::string name, nlohmann::json args = nlohmann::json::object());

    // Emits an event through the host's sink. Any thread.
    void emit(std::string name, nlohmann::json payload = nullptr);

    // Takes no more requests, lets queued commands finish for SHUTDOWN_GRACE, then requests the
    // stop (a sign-in in flight is aborted and replies) and waits SHUTDOWN_ABORT_LIMIT more; then
    // stops the sync engine and saves the settings store. A task still running after that is
    // abandoned and shutdown returns false: the host must then end the process with
    // end_process() instead of destroying the application (the abandoned task still uses it).
    // Idempotent: later calls return the same outcome.
    bool shutdown();

    AppState& state() { return m_state; }
    SettingsStore& settings() { return *m_settings; }
    StoragePaths const& storage() const { return m_storage; }
    CommandContext& context() { return m_context; }
    // Extra commands (test hooks of a host) are added before the first invoke().
    Dispatcher& dispatcher() { return m_dispatcher; }

private:
    Application(std::shared_ptr<DataDirectoryLock> lock, StoragePaths storage, std::shared_ptr<SettingsStore> settings);
    Result<nlohmann::json> open_file_dialog(nlohmann::json const& options);

    std::shared_ptr<DataDirectoryLock> m_lock;  // first: released after everything else
    std::mutex m_hooks_mutex;
    EventEmitter m_event_sink;  // guarded by m_hooks_mutex
    FileDialog m_file_dialog;   // guarded by m_hooks_mutex

    StoragePaths const m_storage;
    std::shared_ptr<SettingsStore> m_settings;
    AppState m_state;
    std::stop_source m_stop;  // before m_context, which hands out its token
    CommandContext m_context;
    Dispatcher m_dispatcher;

    std::once_flag m_shutdown_once;
    bool m_shutdown_clean { true };  // written once, inside m_shutdown_once
    // Last, so that they stop first: no command runs once the members above go away.
    TaskQueue m_async_runner;
    TaskQueue m_command_thread;
};

}
