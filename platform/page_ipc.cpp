#include "page_scheme.h"
#include "shell_impl.h"

#include "base/stack_wipe.h"
#include "base/wipe.h"
#include "json/ipc_json.h"
#include "json/json_text.h"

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
// The page asks for the rest of a reply it takes in pieces with this handler (its id).
constexpr char MORE_HANDLER[] = "tarnuMore";
// Begins a reply that comes in pieces, before its id: no reply text begins with it (they are
// JSON, and the writer escapes every control character).
constexpr char PIECES_MARK = '\x1e';
// The most one answer to the page carries of a reply in pieces (unless one piece is longer): the
// engine's work on a reply's text grows with its size, on each side, and in shares the page's
// side of one overlaps the window's side of the next.
constexpr std::size_t SHARE_BYTES = 1024 * 1024;
// Replies in pieces still open. The page takes many at once (a screen's calls on a busy machine),
// so this only bounds what a page that keeps failing to ask for more can leave; a new page drops
// every reply the old one left (see on_load_changed).
constexpr std::size_t MAX_OPEN_PIECED_REPLIES = 64;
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

// A reply to a message of the page that asked for long replies in pieces. The command's threads
// add the value's pieces and then the outcome; the main loop hands the text on a share at a time:
// first to the message's own reply (all of it when no piece came before the outcome, else the
// mark, an id and the first share), then to each request of the page for more (the mark and the
// next share, or the last share, without the mark). A share is at most SHARE_BYTES of whole pieces,
// so the page takes in one while the next is readied.
struct PiecedReply : std::enable_shared_from_this<PiecedReply> {
    explicit PiecedReply(Shell::Impl* owner, std::function<void(std::string const&)> head)
        : impl(owner)
        , deliver_head(std::move(head))
    {
    }
    PiecedReply(PiecedReply const&) = delete;
    PiecedReply& operator=(PiecedReply const&) = delete;

    // Command threads, one after another.
    void add(std::string piece)
    {
        shares.add(std::move(piece));
        post_flush();
    }

    void end(Result<nlohmann::ordered_json> const& outcome)
    {
        shares.end(outcome);
        post_flush();
    }

    // Main loop: a request of the page for more. One still waiting from before (the page asks
    // one at a time) is answered as one the window does not hold.
    void more(std::function<void(std::string const&)> answer)
    {
        drop();
        waiting = std::move(answer);
        flush();
    }

    // Main loop: the waiting request will get no more (a newer reply took this one's place).
    void drop()
    {
        if (auto answer = std::exchange(waiting, nullptr))
            answer(std::string());
    }

    Shell::Impl* const impl;
    std::uint64_t id { 0 };  // main loop; set when the head goes out in pieces

private:
    void post_flush()
    {
        if (flush_posted.exchange(true))
            return;
        Shell::post([self = shared_from_this()] { self->flush(); });
    }

    // Main loop.
    void flush();

    std::function<void(std::string const&)> deliver_head;  // main loop, once
    std::function<void(std::string const&)> waiting;       // main loop
    ReplyShares shares;
    std::atomic<bool> flush_posted { false };
};

void PiecedReply::flush()
{
    auto const self = shared_from_this();  // the last share takes it out of the open replies
    flush_posted = false;
    if (deliver_head) {
        auto share = shares.take_first(SHARE_BYTES);
        if (!share)
            return;
        auto head = std::exchange(deliver_head, nullptr);
        if (share->whole) {
            head(share->text);
            return;
        }
        id = impl->open_pieced_reply(self);
        head(PIECES_MARK + std::to_string(id) + "\n" + share->text);
        return;
    }
    // Without a request of the page to answer, the text waits for the next one.
    if (!waiting)
        return;
    auto share = shares.take(SHARE_BYTES);
    if (!share)
        return;
    auto answer = std::exchange(waiting, nullptr);
    if (share->last) {
        impl->pieced_replies.erase(id);
        answer(share->text);
    } else {
        answer(PIECES_MARK + share->text);
    }
}

namespace {

// Held by the reply function: a command that drops it without a call still ends the reply.
struct PiecedReplyEnd {
    std::shared_ptr<PiecedReply> reply;
    ~PiecedReplyEnd() { reply->end(fail("internal error: the command ended without a reply")); }
};

}

void Shell::Impl::drop_pieced_replies()
{
    for (auto& [id, reply] : std::exchange(pieced_replies, {}))
        reply->drop();
}

std::uint64_t Shell::Impl::open_pieced_reply(std::shared_ptr<PiecedReply> reply)
{
    if (pieced_replies.size() >= MAX_OPEN_PIECED_REPLIES) {
        pieced_replies.begin()->second->drop();
        pieced_replies.erase(pieced_replies.begin());
    }
    std::uint64_t const id = next_pieced_reply++;
    pieced_replies.emplace(id, std::move(reply));
    return id;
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

gboolean on_more_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    static_cast<Shell::Impl*>(data)->more_of_reply(message, reply);
    return TRUE;
}

// Answers the message once with a text, on the main loop.
std::function<void(std::string const&)> answer_message(JSCValue* message, WebKitScriptMessageReply* webkit_reply)
{
    WebKitScriptMessageReply* held = webkit_script_message_reply_ref(webkit_reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    return [held, js](std::string const& json_text) {
        // The page gets the reply's text and parses it itself: a list of megabytes is not
        // parsed into a value here on the main loop only to be serialized again for the page.
        // From bytes: the engine's reading of a C string goes through UTF-16 whatever the text,
        // which costs as much again as the rest of the reply's way to the page. The engine copies
        // the bytes.
        GBytes* bytes = g_bytes_new_static(json_text.data(), json_text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(held, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(held);
        g_object_unref(js);
    };
}

// A page that starts loading will never ask for the rest of the replies the page before it was
// taking in pieces: their texts go.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_STARTED)
        static_cast<Shell::Impl*>(data)->drop_pieced_replies();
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
    auto answer = answer_message(message, webkit_reply);
    if (!page_is_ours()) {
        reply_through(std::move(answer))(fail("IPC is only available to the application's own page"));
        return;
    }

    // A request is an object {cmd, args}, or the same as JSON text (the page sends large ones,
    // such as a document's bytes, as text so that no value per byte is built on either side).
    gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
    auto parsed = parse_ipc_request(text ? std::string_view(text) : std::string_view());
    if (text)
        wipe_bytes(text, std::strlen(text));
    g_free(text);

    // {cmd, args, pieces: true}: a long reply goes out as the command writes it.
    bool const in_pieces = parsed && parsed->is_object() && parsed->contains("pieces") && (*parsed)["pieces"] == true;
    if (!in_pieces) {
        dispatch(std::move(parsed), reply_through(std::move(answer)));
        return;
    }
    auto pieced = std::make_shared<PiecedReply>(this, std::move(answer));
    auto end = std::make_shared<PiecedReplyEnd>(pieced);
    dispatch(
        std::move(parsed), [end](Result<nlohmann::ordered_json> outcome) { end->reply->end(outcome); },
        [pieced](std::string piece) { pieced->add(std::move(piece)); });
}

// The page asks for more of a reply in pieces, by its id. One it does not have (dropped, or not
// one of this page's) gets an empty text, which leaves its reply unreadable.
void Shell::Impl::more_of_reply(JSCValue* message, WebKitScriptMessageReply* webkit_reply)
{
    auto answer = answer_message(message, webkit_reply);
    auto found = pieced_replies.end();
    if (page_is_ours() && jsc_value_is_number(message))
        found = pieced_replies.find(static_cast<std::uint64_t>(jsc_value_to_double(message)));
    if (found == pieced_replies.end()) {
        answer(std::string());
        return;
    }
    found->second->more(std::move(answer));
}

// Every request of the page, from either channel, on the main loop.
void Shell::Impl::dispatch(Result<nlohmann::json> parsed, ShellReply reply, PagePieces pieces)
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

    bridge->handle(std::move(name), std::move(args), std::move(reply), std::move(pieces), invoke_handler);
}

void Shell::Impl::register_message_handler()
{
    content_manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, MESSAGE_HANDLER, nullptr);
    g_signal_connect(content_manager, "script-message-with-reply-received::tarnu", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, MORE_HANDLER, nullptr);
    g_signal_connect(
        content_manager, "script-message-with-reply-received::tarnuMore", G_CALLBACK(on_more_message), this);
}

void Shell::Impl::watch_user_messages(WebKitWebView* view)
{
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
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
