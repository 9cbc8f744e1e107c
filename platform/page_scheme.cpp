/*
 * Answers the web view's requests under the application's own scheme. Registration passes the Impl
 * as callback data, so a request travels through on_scheme_request into serve, which picks between
 * a refusal, the /ipc handler and an embedded asset. Asset bodies and JSON replies both end in
 * finish_request, wrapped in GBytes that free their C++ buffer once the last reference is gone.
 */
#include "page_scheme.h"

#include "shell_impl.h"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnu {

namespace {

constexpr char SCHEME[] = "tarnu";
// The page posts large requests (a document's bytes) to this path of its own origin: the body
// reaches us as bytes, without the script message channel's copies of one huge string.
constexpr std::string_view IPC_PATH = "/ipc";

// Borrows `bytes`: the stream takes its own reference, so the caller still drops its own
// afterwards.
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
    // The response takes ownership of the headers, so they are not unreferenced here, unlike the
    // stream and the response.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_not_found(WebKitURISchemeRequest* request, char const* text)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<Shell::Impl*>(data)->serve(request);
}

}

bool is_own_uri(char const* uri)
{
    if (!uri)
        return false;
    std::string_view text(uri);
    return text == ORIGIN || (text.starts_with(ORIGIN) && text.size() > ORIGIN.size() && text[ORIGIN.size()] == '/');
}

void finish_with_reply(WebKitURISchemeRequest* request, guint status, char const* reason, std::string text)
{
    // The text moves to the heap because the body can be read after this function returns; the
    // GBytes points into it without a copy.
    auto* body = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    finish_request(request, status, reason, "application/json", bytes);
    g_bytes_unref(bytes);
}

void Shell::Impl::register_scheme()
{
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    // Registered with `this` and no destroy callback, so the Impl must outlive every request the
    // context can still deliver.
    webkit_web_context_register_uri_scheme(web_context, SCHEME, on_scheme_request, this, nullptr);
}

void Shell::Impl::serve(WebKitURISchemeRequest* request)
{
    if (!is_own_uri(webkit_uri_scheme_request_get_uri(request)) || !context.assets) {
        finish_not_found(request, "not an address of this application");
        return;
    }
    char const* path = webkit_uri_scheme_request_get_path(request);
    // Tested before the method check below, which would otherwise answer a POST to /ipc with 405.
    if (path && path == IPC_PATH) {
        serve_ipc(request);
        return;
    }
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    // A null method passes as if it were GET.
    if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
        finish_with_reply(
            request, 405, "Method Not Allowed", reply_envelope(fail(fmt::format("{} is not allowed here", method))));
        return;
    }
    auto served = serve_asset(*context.assets, context.configuration.content_security_policy, path ? path : "/");
    if (!served) {
        finish_not_found(request, served.error().c_str());
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    // Only the body was moved out of `served`; its content type and policy are still intact here.
    finish_request(request, 200, "OK", served->content_type, bytes, served->content_security_policy);
    g_bytes_unref(bytes);
}

}
