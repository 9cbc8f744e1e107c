#include "app/startup.h"

#include "app/ipc/command_templates.h"
#include "app/ipc/reply_stream.h"

#include "platform/app_context.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string_view>

namespace tarnu {

namespace {

struct ContextJob {
    AssetTable const* assets { nullptr };
    std::optional<AppContext> context;
};

void* generate_context_on_thread(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = generate_app_context(*job->assets);
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

[[noreturn]] void fatal(std::string const& message)
{
    fmt::print(stderr, "{}\n", message);
    std::fflush(stderr);
    std::_Exit(STARTUP_FAILURE_STATUS);
}

// Runs generate_app_context on a thread of its own with an 8 MiB stack and waits for it.
AppContext generate_context_on_startup_thread()
{
    ContextJob job;
    job.assets = &embedded_asset_table();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int rc = pthread_attr_setstacksize(&attributes, STARTUP_THREAD_STACK_BYTES);
    pthread_t thread {};
    if (rc == 0)
        rc = pthread_create(&thread, &attributes, generate_context_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.context)
        fatal("the generated application context failed during its creation");
    return std::move(*job.context);
}

LaunchRequest this_launch(int argc, char** argv)
{
    LaunchRequest launch;
    for (int i = 0; i < argc; ++i)
        launch.args.emplace_back(argv[i]);
    std::error_code error;
    launch.cwd = std::filesystem::current_path(error).string();
    return launch;
}

void add_automation_commands(Application& app)
{
    // Lets a window test make the core emit an event from a thread other than the main one.
    app.dispatcher().add(
        "automation_emit_event", plain_command(args(text("name")), [](CommandCall& call, std::string const& name) {
            nlohmann::json const* payload = call.args().find("payload");
            call.context().emit(name, payload ? *payload : nlohmann::json(nullptr));
        }));
}

}

StartupOptions parse_startup_options(int argc, char** argv)
{
    StartupOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation")
            options.automation = true;
    }
    return options;
}

Result<std::unique_ptr<Application>> setup_app() { return Application::create(); }

void on_second_instance(std::vector<std::string> const&, std::string const&) { }

int run_app(int argc, char** argv)
{
    StartupOptions const options = parse_startup_options(argc, argv);

    AppContext context = generate_context_on_startup_thread();

    // Before any window: one process per data directory. A second launch on it hands over to the
    // running instance and ends quietly; the instance is keyed by the data directory, so other
    // data directories run beside it. Without a usable data directory there is no instance to
    // share, and the setup hook reports why.
    LaunchRequest const launch = this_launch(argc, argv);
    std::optional<std::filesystem::path> socket_path;
    std::shared_ptr<DataDirectoryLock> data_lock;
    if (auto data_dir = app_data_dir(); data_dir && ensure_private_directory(*data_dir)) {
        socket_path = single_instance_socket_path(*data_dir);
        auto locked = lock_data_directory(*data_dir);
        if (!locked && locked.error().starts_with(DATA_DIRECTORY_IN_USE)) {
            // Another window takes the launch; anything else on the directory (a headless host)
            // leaves this launch nothing to do.
            if (!SingleInstance::notify(*socket_path, launch))
                fmt::print(stderr, "{}\n", locked.error());
            return 0;
        }
        if (!locked)
            fatal(fmt::format("failed to build the application: {}", locked.error()));
        data_lock = std::move(*locked);
    }
    std::unique_ptr<SingleInstance> instance;
    if (socket_path) {
        auto claimed = SingleInstance::claim(*socket_path, launch);
        if (!claimed)
            fatal(fmt::format("failed to build the application: {}", claimed.error()));
        if (!*claimed)
            return 0;
        instance = std::move(*claimed);
        instance->listen([](LaunchRequest launch) {
            Shell::post([launch = std::move(launch)] { on_second_instance(launch.args, launch.cwd); });
        });
    }

    auto shell = Shell::create(std::move(context), ShellOptions { .automation = options.automation });
    if (!shell)
        fatal(fmt::format("failed to build the application: {}", shell.error()));

    std::unique_ptr<Application> app;
    auto ran = (*shell)->run([&]() -> Result<void> {
        app = TRY(setup_app());
        if (options.automation)
            add_automation_commands(*app);
        Shell* window = shell->get();
        app->set_event_sink(
            [window](std::string name, nlohmann::json payload) { window->emit(std::move(name), std::move(payload)); });
        app->set_file_dialog(
            [window](nlohmann::json const& dialog_options) { return window->open_file_dialog(dialog_options); });
        Application* core = app.get();
        window->set_invoke_handler([core](std::string name, nlohmann::json args, ShellReply reply, PagePieces pieces) {
            std::shared_ptr<ReplyStream> stream;
            if (pieces)
                stream = std::make_shared<FunctionReplyStream>(std::move(pieces));
            return core->invoke(CommandRequest { std::move(name), std::move(args), false, std::move(stream) },
                [reply = std::move(reply)](Result<Reply> outcome) { reply(std::move(outcome)); });
        });
        return {};
    });
    if (!ran)
        fatal(fmt::format("error while running the setup hook: {}", ran.error()));

    if (app && !app->shutdown()) {
        instance.reset();  // no later launch may hand over to a process that is ending
        end_process(0);
    }
    return 0;
}

}
