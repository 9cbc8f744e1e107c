#include "shell.h"

#include "json/ipc_json.h"
#include "json/json_text.h"
#include "upload_channel.h"
#include "upload_parts.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

constexpr char SCHEME[] = "tarnu";
constexpr std::string_view ORIGIN = "tarnu://localhost";
constexpr char MESSAGE_HANDLER[] = "tarnu";
// The page posts large requests (a document's bytes) to this path of its own origin: the body
// reaches us as bytes, without the script message channel's copies of one huge string.
constexpr std::string_view IPC_PATH = "/ipc";
// The page's process asks for its end of the upload channel with this message.
constexpr char UPLOAD_CHANNEL_MESSAGE[] = "tarnu-upload-channel";
// How long a committed upload waits for its last parts on the channel.
constexpr std::chrono::seconds UPLOAD_COMMIT_PATIENCE { 10 };

std::thread::id g_main_thread;

// The same text as the headless host writes; invalid UTF-8 is replaced rather than losing the reply.
std::string encode_reply(Result<nlohmann::ordered_json> const& outcome)
{
    std::string text = outcome ? "{\"ok\":" : "{\"err\":";
    if (outcome)
        append_json_text(text, *outcome);
    else
        append_json_string(text, outcome.error());
    text += '}';
    return text;
}

// One page request waiting for its reply. `deliver` runs once, on the main loop, with the reply's
// text; it is the only code that touches the request's WebKit objects.
class ReplyChannel {
public:
    explicit ReplyChannel(std::function<void(std::string const&)> deliver)
        : m_deliver(std::move(deliver))
    {
    }
    ReplyChannel(ReplyChannel const&) = delete;
    ReplyChannel& operator=(ReplyChannel const&) = delete;

    ~ReplyChannel()
    {
        if (!m_sent.load())
            send(encode_reply(fail("internal error: the command ended without a reply")));
    }

    void send(std::string json_text)
    {
        if (m_sent.exchange(true))
            return;
        Shell::post([deliver = std::move(m_deliver), json_text = std::move(json_text)] { deliver(json_text); });
    }

private:
    std::function<void(std::string const&)> m_deliver;
    std::atomic<bool> m_sent { false };
};

ShellReply reply_through(std::function<void(std::string const&)> deliver)
{
    auto channel = std::make_shared<ReplyChannel>(std::move(deliver));
    return [channel](Result<nlohmann::ordered_json> outcome) { channel->send(encode_reply(outcome)); };
}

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

bool is_own_uri(char const* uri)
{
    if (!uri)
        return false;
    std::string_view text(uri);
    return text == ORIGIN || (text.starts_with(ORIGIN) && text.size() > ORIGIN.size() && text[ORIGIN.size()] == '/');
}

void finish_request(WebKitURISchemeRequest* request, guint status, char const* reason, std::string const& content_type,
    GBytes* bytes, std::optional<std::string> const& content_security_policy = std::nullopt)
{
    gsize const size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_with_reply(WebKitURISchemeRequest* request, guint status, char const* reason, std::string text)
{
    auto* body = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    finish_request(request, status, reason, "application/json", bytes);
    g_bytes_unref(bytes);
}

// Reads the body into data[0, room); how much it read.
std::size_t read_into(GInputStream* stream, char* data, std::size_t room)
{
    gsize read = 0;
    if (stream)
        g_input_stream_read_all(stream, data, room, &read, nullptr, nullptr);
    return read;
}

bool at_end(GInputStream* stream)
{
    char more = 0;
    return !stream || g_input_stream_read(stream, &more, 1, nullptr, nullptr) <= 0;
}

// At most `limit` bytes of the body; a longer one is refused where it passes the limit. WebKit
// gives no length beforehand. Reads grow with the text: the stream's small reads cost more.
[[nodiscard]] Result<std::string> read_body(GInputStream* stream, std::size_t limit)
{
    std::string text;
    std::size_t want = 1024 * 1024;
    for (;;) {
        std::size_t const room = std::min(want, limit + 1 - text.size());
        std::size_t got = 0;
        std::size_t const before = text.size();
        text.resize_and_overwrite(before + room, [&](char* data, std::size_t) {
            got = read_into(stream, data + before, room);
            return before + got;
        });
        if (text.size() > limit)
            return fail(too_large_text());
        if (got < room)
            return text;
        want = std::max(want, text.size());
    }
}

// What the worker made of a posted body: the parsed request, how much of a part it read, or why
// it was refused.
struct IpcBody {
    std::optional<std::string> refused;
    guint status { 413 };   // of a refusal
    char const* reason { "Content Too Large" };
    std::size_t part_size { 0 };
    Result<nlohmann::json> parsed { nlohmann::json() };
};

struct BodyTask {
    GInputStream* stream { nullptr };         // owned; null when the text is read already
    std::shared_ptr<UploadBuffer> upload;     // a part's upload: the request's text, this part's place in it
    std::size_t at { 0 };
    bool parse { true };                      // false for a part: read it, parse nothing yet
    UploadChannel* channel { nullptr };       // with `committed`: the upload's text comes from there
    std::string committed;
    ~BodyTask()
    {
        if (stream)
            g_object_unref(stream);
    }
};

// On a worker thread: the body can be tens of megabytes, and parsing it takes as long again.
void read_ipc_body(GTask* task, gpointer, gpointer data, GCancellable*)
{
    auto* job = static_cast<BodyTask*>(data);
    auto* outcome = new IpcBody;
    if (job->channel) {
        // A committed upload: its parts came over the channel.
        if (auto taken = job->channel->take(job->committed, UPLOAD_COMMIT_PATIENCE)) {
            job->upload = std::move(*taken);
        } else {
            outcome->refused = taken.error();
            outcome->status = 400;
            outcome->reason = "Bad Request";
            g_task_return_pointer(task, outcome, [](gpointer body) { delete static_cast<IpcBody*>(body); });
            return;
        }
    }
    if (!job->parse) {
        // Parts write disjoint ranges of the one text, which the main loop keeps alive.
        UploadText& text = job->upload->text;
        outcome->part_size = read_into(job->stream, text.data() + job->at, text.size() - job->at);
        if (!at_end(job->stream))
            outcome->refused = NO_PART_TEXT;
        take_in(*job->upload, job->at, outcome->part_size, !outcome->refused);
    } else if (job->upload) {
        std::lock_guard const reading(job->upload->reading);
        outcome->parsed = job->upload->reader.finish(job->upload->text.view());
    } else if (auto body = read_body(job->stream, MAX_IPC_BODY)) {
        outcome->parsed = parse_ipc_request(*body);
    } else {
        outcome->refused = too_large_text();
    }
    g_task_return_pointer(task, outcome, [](gpointer body) { delete static_cast<IpcBody*>(body); });
}

}

struct Shell::Impl {
    AppContext context;
    ShellOptions options;
    InvokeHandler invoke_handler;

    WebKitWebContext* web_context { nullptr };
    WebKitUserContentManager* content_manager { nullptr };
    GtkWidget* window { nullptr };     // weak: cleared when destroyed
    GtkWidget* web_view { nullptr };   // weak: cleared when destroyed
    bool window_created { false };     // the window "main" is made once per run
    std::atomic<bool> running { false };

    std::map<std::int64_t, std::string> listeners;   // event id -> event name
    std::int64_t next_listener_id { 1 };

    std::function<Result<void>()> ready;
    std::optional<std::string> ready_error;

    void create_main_window();
    bool page_is_ours() const;
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void dispatch(Result<nlohmann::json> parsed, ShellReply reply);
    void serve_ipc(WebKitURISchemeRequest* request);
    void read_posted(WebKitURISchemeRequest* request, BodyTask* job, std::optional<UploadPart> part);
    void posted_read(WebKitURISchemeRequest* request, std::optional<UploadPart> const& part, std::unique_ptr<IpcBody> body);

    // Uploads whose parts are still coming, by the page's id. Main loop only; the workers write
    // into `text` at the parts' places.
    struct PendingUpload {
        std::shared_ptr<UploadBuffer> upload;
        std::size_t parts { 0 };
        std::vector<std::pair<std::size_t, std::size_t>> received;   // (at, size) of each part in
        std::vector<bool> seen;                                       // by part index
        std::uint64_t order { 0 };                                    // the oldest is dropped first
    };
    std::map<std::string, PendingUpload> uploads;
    std::uint64_t next_upload_order { 0 };
    UploadChannel upload_channel;
    void open_upload_channel(WebKitUserMessage* message);
    void run_facility(std::string const& name, nlohmann::json const& args, ShellReply reply);
    void show_file_dialog(nlohmann::json const& options, std::function<void(Result<nlohmann::json>)> done);
    void serve(WebKitURISchemeRequest* request);
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<Shell::Impl*>(data)->serve(request);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    static_cast<Shell::Impl*>(data)->handle_message(message, reply);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // The window shows only our own page: no navigation elsewhere, no second window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_own_uri(uri) && !(uri && std::string_view(uri).starts_with("about:"))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    if (std::string_view(webkit_user_message_get_name(message)) != UPLOAD_CHANNEL_MESSAGE)
        return FALSE;
    static_cast<Shell::Impl*>(data)->open_upload_channel(message);
    return TRUE;
}

void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* request = static_cast<WebKitScriptDialog*>(data);
    if (webkit_script_dialog_get_dialog_type(request) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(request, response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The page's alert and confirm as the application's own dialogs, titled with its name, modal
// over the window (WebKit's own is titled with the page's address). The page waits until the
// dialog goes; one closed without an answer (or with the window) is a cancel.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data)
{
    auto* impl = static_cast<Shell::Impl*>(data);
    auto const type = webkit_script_dialog_get_dialog_type(request);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;   // the page asks for no other kind
    bool const confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    char const* message = webkit_script_dialog_get_message(request);
    // "%s": the page's text is shown as it is, never read as markup or a format.
    GtkWidget* dialog = gtk_message_dialog_new(impl->window ? GTK_WINDOW(impl->window) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message ? message : "");
    gtk_window_set_title(GTK_WINDOW(dialog), impl->context.configuration.main_window.title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_object_set_data_full(G_OBJECT(dialog), "tarnu-script-dialog", webkit_script_dialog_ref(request), [](gpointer held) {
        auto* answered = static_cast<WebKitScriptDialog*>(held);
        webkit_script_dialog_close(answered);
        webkit_script_dialog_unref(answered);
    });
    g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), request);
    gtk_widget_show(dialog);
    return TRUE;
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
    web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", web_context,
        "user-content-manager", content_manager,
        "is-controlled-by-automation", options.automation ? TRUE : FALSE,
        nullptr));
    g_object_add_weak_pointer(G_OBJECT(web_view), reinterpret_cast<gpointer*>(&web_view));
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view, "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(web_view, "script-dialog", G_CALLBACK(on_script_dialog), this);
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

void Shell::Impl::serve(WebKitURISchemeRequest* request)
{
    if (!is_own_uri(webkit_uri_scheme_request_get_uri(request)) || !context.assets) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of this application");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    char const* path = webkit_uri_scheme_request_get_path(request);
    if (path && path == IPC_PATH) {
        serve_ipc(request);
        return;
    }
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
        finish_with_reply(request, 405, "Method Not Allowed", encode_reply(fail(fmt::format("{} is not allowed here", method))));
        return;
    }
    auto served = serve_asset(*context.assets, context.configuration.content_security_policy, path ? path : "/");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    finish_request(request, 200, "OK", served->content_type, bytes, served->content_security_policy);
    g_bytes_unref(bytes);
}

ShellReply reply_to(WebKitURISchemeRequest* request)
{
    g_object_ref(request);
    return reply_through([request](std::string const& text) {
        finish_with_reply(request, 200, "OK", text);
        g_object_unref(request);
    });
}

// A request posted by the page: {cmd, args} as JSON text in the body (or in parts), answered with
// the same reply text as the message channel gives. Reading and parsing run off the main loop.
void Shell::Impl::serve_ipc(WebKitURISchemeRequest* request)
{
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
        finish_with_reply(request, 405, "Method Not Allowed", encode_reply(fail("IPC requests are posted")));
        return;
    }
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    if (!from || GTK_WIDGET(from) != web_view || !page_is_ours()) {
        finish_with_reply(request, 403, "Forbidden", encode_reply(fail("IPC is only available to the application's own page")));
        return;
    }
    if (auto committed = committed_upload(webkit_uri_scheme_request_get_uri(request))) {
        auto job = std::make_unique<BodyTask>();
        job->channel = &upload_channel;
        job->committed = std::move(*committed);
        read_posted(request, job.release(), std::nullopt);
        return;
    }
    auto part = upload_part(webkit_uri_scheme_request_get_uri(request));
    if (!part) {
        bool const too_large = part.error() == too_large_text();
        finish_with_reply(request, too_large ? 413 : 400, too_large ? "Content Too Large" : "Bad Request", encode_reply(fail(part.error())));
        return;
    }
    auto job = std::make_unique<BodyTask>();
    if (*part) {
        UploadPart const& piece = **part;
        auto found = uploads.find(piece.id);
        if (found == uploads.end()) {
            if (uploads.size() >= MAX_PENDING_UPLOADS) {
                // An upload the page gave up on (a reload mid-way) holds no memory for long.
                uploads.erase(std::min_element(uploads.begin(), uploads.end(),
                    [](auto const& a, auto const& b) { return a.second.order < b.second.order; }));
            }
            PendingUpload fresh;
            // Every byte is written by a part before the text is read (checked when all are in).
            fresh.upload = std::make_shared<UploadBuffer>(piece.size);
            if (!fresh.upload->text.allocated()) {
                finish_with_reply(request, 503, "Service Unavailable", encode_reply(fail("Not enough memory for the upload")));
                return;
            }
            fresh.parts = piece.count;
            fresh.seen.resize(piece.count);
            fresh.order = next_upload_order++;
            found = uploads.emplace(piece.id, std::move(fresh)).first;
        }
        PendingUpload& upload = found->second;
        if (upload.parts != piece.count || upload.upload->text.size() != piece.size || upload.seen[piece.index]) {
            uploads.erase(found);
            finish_with_reply(request, 400, "Bad Request", encode_reply(fail(NO_PART_TEXT)));
            return;
        }
        upload.seen[piece.index] = true;
        job->upload = upload.upload;
        // A part that starts in text already filled in overlaps one before it; refused before
        // it writes, since the reader may be reading there.
        if (!begin_part(*upload.upload, piece.at)) {
            uploads.erase(found);
            finish_with_reply(request, 400, "Bad Request", encode_reply(fail(NO_PART_TEXT)));
            return;
        }
        job->at = piece.at;
        job->parse = false;
    }
    job->stream = webkit_uri_scheme_request_get_http_body(request);
    read_posted(request, job.release(), *part);
}

namespace {

struct PostedRead {
    Shell::Impl* impl;
    std::optional<UploadPart> part;
};

}

// Runs `job` on a worker; posted_read gets its outcome on the main loop.
void Shell::Impl::read_posted(WebKitURISchemeRequest* request, BodyTask* job, std::optional<UploadPart> part)
{
    GTask* task = g_task_new(request, nullptr, +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PostedRead> read(static_cast<PostedRead*>(data));
        std::unique_ptr<IpcBody> body(static_cast<IpcBody*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
        read->impl->posted_read(WEBKIT_URI_SCHEME_REQUEST(source), read->part, std::move(body));
    }, new PostedRead { this, std::move(part) });
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<BodyTask*>(data); });
    g_task_run_in_thread(task, read_ipc_body);
    g_object_unref(task);
}

void Shell::Impl::posted_read(WebKitURISchemeRequest* request, std::optional<UploadPart> const& part, std::unique_ptr<IpcBody> body)
{
    if (!part) {
        if (body && body->refused)
            finish_with_reply(request, body->status, body->reason, encode_reply(fail(*body->refused)));
        else
            dispatch(body ? std::move(body->parsed) : fail("internal error: the request was not read"), reply_to(request));
        return;
    }
    auto found = uploads.find(part->id);
    if (found == uploads.end()) {
        finish_with_reply(request, 409, "Conflict", encode_reply(fail(INTERRUPTED_UPLOAD_TEXT)));
        return;
    }
    if (!body || body->refused) {
        uploads.erase(found);
        finish_with_reply(request, 400, "Bad Request", encode_reply(fail(NO_PART_TEXT)));
        return;
    }
    PendingUpload& upload = found->second;
    upload.received.emplace_back(part->at, body->part_size);
    if (upload.received.size() < upload.parts) {
        finish_with_reply(request, 202, "Accepted", "{\"ok\":null}");
        start_advancing(upload.upload);
        return;
    }
    // All in: the parts must tile the text exactly, or some of it was never written.
    auto buffer = std::move(upload.upload);
    bool const whole = parts_tile(std::move(upload.received), buffer->text.size());
    uploads.erase(found);
    if (!whole) {
        finish_with_reply(request, 400, "Bad Request", encode_reply(fail(NO_PART_TEXT)));
        return;
    }
    // The last part in answers with the command's reply; parsing runs on a worker.
    auto job = std::make_unique<BodyTask>();
    job->upload = std::move(buffer);
    read_posted(request, job.release(), std::nullopt);
}

// The page's process (a new one after a crash) asks for its end of the upload channel; without
// one its page posts its parts.
void Shell::Impl::open_upload_channel(WebKitUserMessage* message)
{
    auto end = upload_channel.open();
    if (!end) {
        std::fprintf(stderr, "shell: %s\n", end.error().c_str());
        webkit_user_message_send_reply(message, webkit_user_message_new(UPLOAD_CHANNEL_MESSAGE, nullptr));
        return;
    }
    int const fd = *end;
    GUnixFDList* descriptors = g_unix_fd_list_new_from_array(&fd, 1);   // takes the descriptor
    webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(UPLOAD_CHANNEL_MESSAGE, nullptr, descriptors));
    g_object_unref(descriptors);
}

bool Shell::Impl::page_is_ours() const
{
    return is_own_uri(web_view ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(web_view)) : nullptr);
}

void Shell::Impl::handle_message(JSCValue* message, WebKitScriptMessageReply* webkit_reply)
{
    WebKitScriptMessageReply* held = webkit_script_message_reply_ref(webkit_reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    ShellReply reply = reply_through([held, js](std::string const& json_text) {
        // The page gets the reply's text and parses it itself: a list of megabytes is not
        // parsed into a value here on the main loop only to be serialized again for the page.
        // The text holds no NUL: the writer escapes every control character.
        JSCValue* value = jsc_value_new_string(js, json_text.c_str());
        webkit_script_message_reply_return_value(held, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(held);
        g_object_unref(js);
    });

    if (!page_is_ours()) {
        reply(fail("IPC is only available to the application's own page"));
        return;
    }

    // A request is an object {cmd, args}, or the same as JSON text (the page sends large ones,
    // such as a document's bytes, as text so that no value per byte is built on either side).
    gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
    auto parsed = parse_ipc_request(text ? std::string_view(text) : std::string_view());
    g_free(text);
    dispatch(std::move(parsed), std::move(reply));
}

// Every request of the page, from either channel, on the main loop.
void Shell::Impl::dispatch(Result<nlohmann::json> parsed, ShellReply reply)
{
    if (!parsed && parsed.error() != "not JSON") {
        reply(fail("invalid IPC request: " + parsed.error()));
        return;
    }
    nlohmann::json request = parsed ? std::move(*parsed) : nlohmann::json();
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        reply(fail("invalid IPC request: expected an object {cmd, args} with a text cmd"));
        return;
    }
    std::string name = request["cmd"].get<std::string>();
    nlohmann::json args = request.contains("args") && !request["args"].is_null() ? std::move(request["args"]) : nlohmann::json::object();

    if (name.starts_with(FACILITY_PREFIX)) {
        if (!context.permissions.allows(MAIN_WINDOW_LABEL, name)) {
            reply(fail(permission_denied_text(name, MAIN_WINDOW_LABEL)));
            return;
        }
        run_facility(name, args, std::move(reply));
        return;
    }
    if (!invoke_handler || !invoke_handler(name, std::move(args), reply))
        reply(fail(fmt::format("Command {} not found", name)));
}

void Shell::Impl::run_facility(std::string const& name, nlohmann::json const& args, ShellReply reply)
{
    if (name == EVENT_LISTEN) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            reply(fail(fmt::format("invalid args `event` for command `{}`: expected a text", name)));
            return;
        }
        std::int64_t const id = next_listener_id++;
        listeners[id] = args["event"].get<std::string>();
        reply(nlohmann::ordered_json(id));
        return;
    }
    if (name == EVENT_UNLISTEN) {
        if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_integer()) {
            reply(fail(fmt::format("invalid args `eventId` for command `{}`: expected a number", name)));
            return;
        }
        listeners.erase(args["eventId"].get<std::int64_t>());
        reply(nlohmann::ordered_json(nullptr));
        return;
    }
    if (name == DIALOG_OPEN) {
        show_file_dialog(args, [reply](Result<nlohmann::json> choice) {
            if (!choice)
                reply(fail(choice.error()));
            else
                reply(nlohmann::ordered_json(*choice));
        });
        return;
    }
    reply(fail(permission_denied_text(name, MAIN_WINDOW_LABEL)));
}

void Shell::Impl::show_file_dialog(nlohmann::json const& options, std::function<void(Result<nlohmann::json>)> done)
{
    auto flag = [&](char const* key) { return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
    bool const directory = flag("directory");
    bool const multiple = flag("multiple");
    std::string title = directory ? "Select Folder" : "Open File";
    if (options.is_object() && options.contains("title") && options["title"].is_string())
        title = options["title"].get<std::string>();

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), window ? GTK_WINDOW(window) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
        for (auto const& filter : options["filters"]) {
            if (!filter.is_object() || !filter.contains("extensions") || !filter["extensions"].is_array())
                continue;
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            std::string name = filter.contains("name") && filter["name"].is_string() ? filter["name"].get<std::string>() : "";
            gtk_file_filter_set_name(gtk_filter, name.c_str());
            for (auto const& extension : filter["extensions"]) {
                if (!extension.is_string())
                    continue;
                std::string const text = extension.get<std::string>();
                if (text == "*") {
                    gtk_file_filter_add_pattern(gtk_filter, "*");
                    continue;
                }
                // GTK 3 patterns are case-sensitive; build a bracket pattern so ".TARNU" matches too.
                std::string pattern = "*.";
                for (char c : text) {
                    char const lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
                    if (lower != upper)
                        pattern += std::string("[") + lower + upper + "]";
                    else if (c == '*' || c == '?' || c == '[' || c == ']')
                        pattern += std::string("[") + c + "]";
                    else
                        pattern += c;
                }
                gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
        }
    }

    auto* callback = new std::function<void(Result<nlohmann::json>)>(std::move(done));
    g_object_set_data_full(G_OBJECT(dialog), "tarnu-done", callback,
        [](gpointer data) { delete static_cast<std::function<void(Result<nlohmann::json>)>*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer) {
        auto* done = static_cast<std::function<void(Result<nlohmann::json>)>*>(g_object_get_data(G_OBJECT(native), "tarnu-done"));
        nlohmann::json choice = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
            if (gtk_file_chooser_get_select_multiple(chooser)) {
                choice = nlohmann::json::array();
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                for (GSList* item = files; item; item = item->next) {
                    choice.push_back(static_cast<char*>(item->data));
                    g_free(item->data);
                }
                g_slist_free(files);
            } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
                choice = file;
                g_free(file);
            }
        }
        (*done)(std::move(choice));
        g_object_unref(native);
    }), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Shell::Shell(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::create(AppContext context, ShellOptions options)
{
    g_main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display (is DISPLAY set?)");

    auto impl = std::make_unique<Impl>();
    impl->context = std::move(context);
    impl->options = options;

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
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    webkit_web_context_register_uri_scheme(impl->web_context, SCHEME, on_scheme_request, impl.get(), nullptr);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
        g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }

    impl->content_manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(impl->content_manager, MESSAGE_HANDLER, nullptr);
    g_signal_connect(impl->content_manager, "script-message-with-reply-received::tarnu", G_CALLBACK(on_script_message), impl.get());

    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::set_invoke_handler(InvokeHandler handler)
{
    m_impl->invoke_handler = std::move(handler);
}

Result<void> Shell::run(std::function<Result<void>()> ready)
{
    m_impl->ready = std::move(ready);
    g_idle_add(on_ready, m_impl.get());
    // A polite end (logout of the session, kill) closes like the last window: the core then
    // saves its settings and stops its threads.
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        g_unix_signal_add(signal, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_CONTINUE; }, nullptr);
    m_impl->running = true;
    gtk_main();
    m_impl->running = false;
    if (m_impl->ready_error)
        return fail(*m_impl->ready_error);
    return {};
}

void Shell::post(std::function<void()> task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task, new std::function<void()>(std::move(task)), delete_posted_task);
}

void Shell::emit(std::string name, nlohmann::json payload)
{
    Impl* impl = m_impl.get();
    std::string script = "window.__tarnuEvent && window.__tarnuEvent("
        + nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ", "
        + payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
    post([impl, script = std::move(script)] {
        if (!impl->web_view)
            return;
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(impl->web_view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

Result<nlohmann::json> Shell::open_file_dialog(nlohmann::json const& options)
{
    Impl* impl = m_impl.get();
    if (std::this_thread::get_id() == g_main_thread) {
        // On the main thread the dialog's own response comes through a nested loop.
        std::optional<Result<nlohmann::json>> outcome;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        impl->show_file_dialog(options, [&](Result<nlohmann::json> choice) {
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
        impl->show_file_dialog(options, [promise](Result<nlohmann::json> choice) { promise->set_value(std::move(choice)); });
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
