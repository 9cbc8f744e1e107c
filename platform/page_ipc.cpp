#include "page_scheme.h"
#include "shell_impl.h"

#include "base/stack_wipe.h"
#include "base/wipe.h"
#include "json/ipc_json.h"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnu {

namespace {

constexpr char MESSAGE_HANDLER[] = "tarnu";
// The page's process asks for its end of the upload channel with this message.
constexpr char UPLOAD_CHANNEL_MESSAGE[] = "tarnu-upload-channel";
// How long a committed upload waits for its last parts on the channel.
constexpr std::chrono::seconds UPLOAD_COMMIT_PATIENCE { 10 };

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
            send(reply_envelope(fail("internal error: the command ended without a reply")));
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
    return [channel](Result<nlohmann::ordered_json> outcome) { channel->send(reply_envelope(outcome)); };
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

}

// What the worker made of a posted body: the parsed request, how much of a part it read, or why
// it was refused.
struct IpcBody {
    std::optional<std::string> refused;
    guint status { 413 };  // of a refusal
    char const* reason { "Content Too Large" };
    std::size_t part_size { 0 };
    Result<nlohmann::json> parsed { nlohmann::json() };
};

struct BodyTask {
    GInputStream* stream { nullptr };      // owned; null when the text is read already
    std::shared_ptr<UploadBuffer> upload;  // a part's upload: the request's text, this part's place in it
    std::size_t at { 0 };
    bool parse { true };                 // false for a part: read it, parse nothing yet
    UploadChannel* channel { nullptr };  // with `committed`: the upload's text comes from there
    std::string committed;
    ~BodyTask()
    {
        if (stream)
            g_object_unref(stream);
    }
};

namespace {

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
        WipeOnExit wipe_body { *body };  // a sign-in's password, an unlock's
        outcome->parsed = parse_ipc_request(*body);
    } else {
        outcome->refused = too_large_text();
    }
    g_task_return_pointer(task, outcome, [](gpointer body) { delete static_cast<IpcBody*>(body); });
    wipe_stack_and_registers();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    static_cast<Shell::Impl*>(data)->handle_message(message, reply);
    // The request may have carried a secret: none of it stays on the main loop's stack.
    wipe_stack_and_registers();
    return TRUE;
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    if (std::string_view(webkit_user_message_get_name(message)) != UPLOAD_CHANNEL_MESSAGE)
        return FALSE;
    static_cast<Shell::Impl*>(data)->open_upload_channel(message);
    return TRUE;
}

ShellReply reply_to(WebKitURISchemeRequest* request)
{
    g_object_ref(request);
    return reply_through([request](std::string const& text) {
        finish_with_reply(request, 200, "OK", text);
        g_object_unref(request);
    });
}

struct PostedRead {
    Shell::Impl* impl;
    std::optional<UploadPart> part;
};

}

// A request posted by the page: {cmd, args} as JSON text in the body (or in parts), answered with
// the same reply text as the message channel gives. Reading and parsing run off the main loop.
void Shell::Impl::serve_ipc(WebKitURISchemeRequest* request)
{
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
        finish_with_reply(request, 405, "Method Not Allowed", reply_envelope(fail("IPC requests are posted")));
        return;
    }
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    if (!from || GTK_WIDGET(from) != web_view || !page_is_ours()) {
        finish_with_reply(
            request, 403, "Forbidden", reply_envelope(fail("IPC is only available to the application's own page")));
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
        finish_with_reply(request, too_large ? 413 : 400, too_large ? "Content Too Large" : "Bad Request",
            reply_envelope(fail(part.error())));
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
                finish_with_reply(
                    request, 503, "Service Unavailable", reply_envelope(fail("Not enough memory for the upload")));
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
            finish_with_reply(request, 400, "Bad Request", reply_envelope(fail(NO_PART_TEXT)));
            return;
        }
        upload.seen[piece.index] = true;
        job->upload = upload.upload;
        // A part that starts in text already filled in overlaps one before it; refused before
        // it writes, since the reader may be reading there.
        if (!begin_part(*upload.upload, piece.at)) {
            uploads.erase(found);
            finish_with_reply(request, 400, "Bad Request", reply_envelope(fail(NO_PART_TEXT)));
            return;
        }
        job->at = piece.at;
        job->parse = false;
    }
    job->stream = webkit_uri_scheme_request_get_http_body(request);
    read_posted(request, job.release(), *part);
}

// Runs `job` on a worker; posted_read gets its outcome on the main loop.
void Shell::Impl::read_posted(WebKitURISchemeRequest* request, BodyTask* job, std::optional<UploadPart> part)
{
    GTask* task = g_task_new(
        request, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PostedRead> read(static_cast<PostedRead*>(data));
            std::unique_ptr<IpcBody> body(static_cast<IpcBody*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
            read->impl->posted_read(WEBKIT_URI_SCHEME_REQUEST(source), read->part, std::move(body));
            read.reset();
            wipe_stack_and_registers();
        },
        new PostedRead { this, std::move(part) });
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<BodyTask*>(data); });
    g_task_run_in_thread(task, read_ipc_body);
    g_object_unref(task);
}

void Shell::Impl::posted_read(
    WebKitURISchemeRequest* request, std::optional<UploadPart> const& part, std::unique_ptr<IpcBody> body)
{
    if (!part) {
        if (body && body->refused)
            finish_with_reply(request, body->status, body->reason, reply_envelope(fail(*body->refused)));
        else
            dispatch(
                body ? std::move(body->parsed) : fail("internal error: the request was not read"), reply_to(request));
        return;
    }
    auto found = uploads.find(part->id);
    if (found == uploads.end()) {
        finish_with_reply(request, 409, "Conflict", reply_envelope(fail(INTERRUPTED_UPLOAD_TEXT)));
        return;
    }
    if (!body || body->refused) {
        uploads.erase(found);
        finish_with_reply(request, 400, "Bad Request", reply_envelope(fail(NO_PART_TEXT)));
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
        finish_with_reply(request, 400, "Bad Request", reply_envelope(fail(NO_PART_TEXT)));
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
    GUnixFDList* descriptors = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    webkit_user_message_send_reply(
        message, webkit_user_message_new_with_fd_list(UPLOAD_CHANNEL_MESSAGE, nullptr, descriptors));
    g_object_unref(descriptors);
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
    if (text)
        wipe_bytes(text, std::strlen(text));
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
    nlohmann::json args = request.contains("args") && !request["args"].is_null() ? std::move(request["args"])
                                                                                 : nlohmann::json::object();

    bridge->handle(std::move(name), std::move(args), std::move(reply), invoke_handler);
}

void Shell::Impl::register_message_handler()
{
    content_manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, MESSAGE_HANDLER, nullptr);
    g_signal_connect(content_manager, "script-message-with-reply-received::tarnu", G_CALLBACK(on_script_message), this);
}

void Shell::Impl::watch_user_messages(WebKitWebView* view)
{
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
}

// Events go the other way: a script call in the page, whichever thread emits.
void Shell::emit(std::string name, nlohmann::json payload)
{
    Impl* impl = m_impl.get();
    std::string script = "window.__tarnuEvent && window.__tarnuEvent("
        + nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ", "
        + payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
    post([impl, script = std::move(script)] {
        if (!impl->web_view)
            return;
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(impl->web_view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

}
