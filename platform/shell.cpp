#include "shell.h"

#include "page_dialogs.h"
#include "page_scheme.h"
#include "shell_impl.h"

#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

gboolean run_posted_task(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The page formats dates and amounts in the web view's language. Under LANG=C or C.UTF-8 (a common
// default) WebKit would report the language "C" and amounts lose their grouping, so the web view
// gets the system's languages as language tags ("de_AT.UTF-8" gives "de-AT"), else en-US.
std::vector<std::string> web_view_languages()
{
    std::vector<std::string> tags;
    for (gchar const* const* name = g_get_language_names(); *name; ++name) {
        std::string_view text(*name);
        text = text.substr(0, text.find_first_of(".@"));
        if (text.empty() || text == "C" || text == "POSIX")
            continue;
        std::string tag(text);
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    }
    if (tags.empty())
        tags.push_back("en-US");
    return tags;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // The window shows only our own page: no navigation elsewhere, no second window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_own_uri(uri) && !(uri && std::string_view(uri).starts_with("about:"))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data)
{
    // The driver may ask before the loop's ready step has run: the window is made on demand.
    auto* impl = static_cast<Shell::Impl*>(data);
    impl->create_main_window();
    return impl->web_view ? WEBKIT_WEB_VIEW(impl->web_view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* impl = static_cast<Shell::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context.configuration.main_binary_name.c_str());
    webkit_application_info_set_version(info, impl->context.package.version_major, impl->context.package.version_minor,
        impl->context.package.version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

gboolean on_ready(gpointer data)
{
    auto* impl = static_cast<Shell::Impl*>(data);
    impl->create_main_window();
    if (impl->ready) {
        auto outcome = impl->ready();
        if (!outcome) {
            impl->ready_error = outcome.error();
            gtk_main_quit();
        }
    }
    return G_SOURCE_REMOVE;
}

}

void Shell::Impl::create_main_window()
{
    if (window_created)
        return;
    window_created = true;
    auto const& settings = context.configuration.main_window;
    web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
        content_manager, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_add_weak_pointer(G_OBJECT(web_view), reinterpret_cast<gpointer*>(&web_view));
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    watch_user_messages(WEBKIT_WEB_VIEW(web_view));
    show_script_dialogs(WEBKIT_WEB_VIEW(web_view), &window, &settings.title);
    // Composited (GPU) rendering shows the first frame late, or not at all, on machines without a
    // working GL stack (virtual displays, some drivers); the page is forms and lists, which need none.
    WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web_view));
    webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    gtk_widget_set_name(window, settings.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
    GdkGeometry hints {};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
    if (settings.centered)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), web_view);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(web_view);

    std::string const url = std::string(ORIGIN) + "/" + settings.url;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), url.c_str());
}

bool Shell::Impl::page_is_ours() const
{
    return is_own_uri(web_view ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(web_view)) : nullptr);
}

Shell::Shell(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::create(AppContext context, ShellOptions options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display (is DISPLAY set?)");

    auto impl = std::make_unique<Impl>();
    impl->main_thread = std::this_thread::get_id();
    impl->context = std::move(context);
    impl->options = options;
    Impl* window = impl.get();
    impl->bridge.emplace(impl->context.permissions,
        [window](nlohmann::json const& dialog_options, std::function<void(Result<nlohmann::json>)> done) {
            show_file_dialog(window->window, dialog_options, std::move(done));
        });

    impl->web_context = webkit_web_context_new();
    // The page's end of the upload channel, built beside the executable; without it pages post.
    std::error_code ignored;
    auto const extensions = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path() / "web-extensions";
    if (std::filesystem::is_directory(extensions, ignored))
        webkit_web_context_set_web_extensions_directory(impl->web_context, extensions.c_str());
    std::vector<std::string> const languages = web_view_languages();
    std::vector<gchar const*> language_list;
    for (auto const& language : languages)
        language_list.push_back(language.c_str());
    language_list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(impl->web_context, language_list.data());
    impl->register_scheme();
    if (options.automation) {
        webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
        g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }

    impl->register_message_handler();

    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::set_invoke_handler(InvokeHandler handler) { m_impl->invoke_handler = std::move(handler); }

Result<void> Shell::run(std::function<Result<void>()> ready)
{
    m_impl->ready = std::move(ready);
    g_idle_add(on_ready, m_impl.get());
    // A polite end (logout of the session, kill) closes like the last window: the core then
    // saves its settings and stops its threads.
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        g_unix_signal_add(
            signal,
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    m_impl->running = true;
    gtk_main();
    m_impl->running = false;
    if (m_impl->ready_error)
        return fail(*m_impl->ready_error);
    return {};
}

void Shell::post(std::function<void()> task)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT, run_posted_task, new std::function<void()>(std::move(task)), delete_posted_task);
}

Result<nlohmann::json> Shell::open_file_dialog(nlohmann::json const& options)
{
    Impl* impl = m_impl.get();
    if (std::this_thread::get_id() == impl->main_thread) {
        // On the main thread the dialog's own response comes through a nested loop.
        std::optional<Result<nlohmann::json>> outcome;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        show_file_dialog(impl->window, options, [&](Result<nlohmann::json> choice) {
            outcome = std::move(choice);
            g_main_loop_quit(loop);
        });
        if (!outcome)
            g_main_loop_run(loop);
        g_main_loop_unref(loop);
        return std::move(*outcome);
    }
    if (!impl->running)
        return nlohmann::json(nullptr);
    auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto future = promise->get_future();
    post([impl, options, promise] {
        show_file_dialog(
            impl->window, options, [promise](Result<nlohmann::json> choice) { promise->set_value(std::move(choice)); });
    });
    // The loop may end (window closed) with the dialog still open or not yet shown; the waiting
    // command then gets a cancel instead of blocking the shutdown that joins it.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (!impl->running)
            return nlohmann::json(nullptr);
    }
    return future.get();
}

}
