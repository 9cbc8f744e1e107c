// Loaded by the web engine into the page's own process. It gives our page one function,
// __tarnuSendPart(query, bytes), that writes a part of a large request to the upload channel the
// native side opened for this process (see platform/upload_channel.h): the engine's own channels
// copy every part into fresh shared memory on the page's thread, which costs more than writing it.
// The function returns false when there is no channel (yet), or it broke; the page then posts.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr char CHANNEL_MESSAGE[] = "tarnu-upload-channel";
constexpr char FUNCTION_NAME[] = "__tarnuSendPart";
constexpr std::string_view OWN_PAGES = "tarnu://localhost/";

// The application has one page per web process.
int g_channel = -1;

void forget_channel()
{
    if (g_channel >= 0)
        close(g_channel);
    g_channel = -1;
}

// Writes every byte; MSG_NOSIGNAL: a channel closed on the native side fails the write instead of
// ending this process.
bool send_all(int fd, iovec* pieces, std::size_t count)
{
    while (count > 0) {
        msghdr message {};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return false;
        while (count > 0 && static_cast<std::size_t>(sent) >= pieces->iov_len) {
            sent -= static_cast<ssize_t>(pieces->iov_len);
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
            pieces->iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

gboolean send_part(JSCValue* query, JSCValue* bytes, gpointer)
{
    if (g_channel < 0 || !jsc_value_is_string(query) || !jsc_value_is_typed_array(bytes)
        || jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8)
        return FALSE;
    gsize length = 0;
    void* data = jsc_value_typed_array_get_data(bytes, &length);
    gchar* text = jsc_value_to_string(query);
    std::uint32_t const query_length = static_cast<std::uint32_t>(std::string_view(text).size());
    std::uint32_t const body_length = static_cast<std::uint32_t>(length);
    bool sent = false;
    if (length == body_length) {
        iovec pieces[] = {
            { const_cast<std::uint32_t*>(&query_length), sizeof query_length },
            { text, query_length },
            { const_cast<std::uint32_t*>(&body_length), sizeof body_length },
            { data, length },
        };
        sent = send_all(g_channel, pieces, 4);
    }
    g_free(text);
    if (!sent)
        forget_channel();
    return sent ? TRUE : FALSE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer)
{
    char const* uri = webkit_frame_get_uri(frame);
    if (!webkit_frame_is_main_frame(frame) || !uri || !std::string_view(uri).starts_with(OWN_PAGES))
        return;
    JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* function = jsc_value_new_function(
        js, FUNCTION_NAME, G_CALLBACK(send_part), nullptr, nullptr, G_TYPE_BOOLEAN, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_context_set_value(js, FUNCTION_NAME, function);
    g_object_unref(function);
    g_object_unref(js);
}

void on_channel_reply(GObject* source, GAsyncResult* result, gpointer)
{
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    if (!reply)
        return;
    GUnixFDList* descriptors = webkit_user_message_get_fd_list(reply);
    if (descriptors && g_unix_fd_list_get_length(descriptors) == 1) {
        int const fd = g_unix_fd_list_get(descriptors, 0, nullptr);
        if (fd >= 0) {
            forget_channel();
            g_channel = fd;
        }
    }
    g_object_unref(reply);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(CHANNEL_MESSAGE, nullptr), nullptr, on_channel_reply, nullptr);
}

}

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(
        webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
