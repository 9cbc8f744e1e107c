/*
 * Signs a user in with one HTTP POST and turns the reply into a LoginSession. http_login builds
 * the JSON body, sends it, sorts the outcome by transport error and status, then hands a 2xx body
 * to the strict parser and to the record decoders, which nest as the reply does: response, data,
 * user. Failures travel as Result texts, and TRY leaves a decoder at the first one. The scope
 * guards are declared after the buffers they wipe, so they run before those buffers are freed, on
 * early returns too.
 */
#include "http/sign_in.h"

#include "base/charset.h"
#include "base/wipe.h"
#include "json/ipc_json.h"
#include "json/strict_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>

namespace tarnu {

namespace {

// ---- Reply records --------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> USER_FIELDS = { "id", "email", "name", "role", "organizationId" };
constexpr std::array<std::string_view, 3> LOGIN_DATA_FIELDS = { "user", "redirectUrl", "token" };
// These are the wire names, and each one is looked up in decode_login_response. A renamed field
// has to change in both places.
constexpr std::array<std::string_view, 3> LOGIN_RESPONSE_FIELDS = { "success", "data", "error" };

// Wipes every string of a parsed reply when the scope ends: the sign-in's carries the token.
class WipeTextsOnExit {
public:
    // Keeps a reference, so the tree must outlive the guard and must not be moved away while the
    // guard exists.
    explicit WipeTextsOnExit(StrictJson& root)
        : m_root(root)
    {
    }
    ~WipeTextsOnExit()
    {
        // An explicit stack instead of recursion, so the depth of the reply costs no call stack.
        // The stored pointers stay valid because the walk overwrites characters but adds and
        // removes no nodes.
        std::vector<StrictJson*> pending { &m_root };
        while (!pending.empty()) {
            StrictJson* value = pending.back();
            pending.pop_back();
            wipe_bytes(value->text.data(), value->text.size());
            for (auto& element : value->elements)
                pending.push_back(&element);
            // Only the member's value is queued; its key is left as it is.
            for (auto& member : value->members)
                pending.push_back(&member.value);
        }
    }
    WipeTextsOnExit(WipeTextsOnExit const&) = delete;
    WipeTextsOnExit& operator=(WipeTextsOnExit const&) = delete;

private:
    StrictJson& m_root;
};

Result<UserData> decode_user(StrictJson const& value)
{
    auto fields = TRY(RecordFields::read(value, "UserData", USER_FIELDS));
    UserData user;
    user.id = TRY(fields.required_string("id"));
    user.email = TRY(fields.required_string("email"));
    user.name = TRY(fields.required_string("name"));
    // The role is not part of LoginSession, yet a reply without it is refused here.
    user.role = TRY(fields.required_string("role"));
    user.organization_id = TRY(fields.required_string("organizationId"));
    return user;
}

Result<LoginData> decode_login_data(StrictJson const& value)
{
    auto fields = TRY(RecordFields::read(value, "LoginData", LOGIN_DATA_FIELDS));
    LoginData data;
    auto const* user = TRY(fields.required_value("user"));
    data.user = TRY(decode_user(*user));
    data.redirect_url = TRY(fields.optional_string("redirectUrl"));
    data.token = TRY(fields.required_string("token"));
    return data;
}

}

std::string status_with_reason(std::uint16_t status)
{
    // Built once, on the first call, and only read after that, so concurrent callers can share it.
    // A number missing from the table still gets a text: 306 gives "306 <unknown status code>".
    static std::map<std::uint16_t, std::string_view> const reasons = {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 103, "Early Hints" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non-Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 208, "Already Reported" },
        { 226, "IM Used" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Payload Too Large" },
        { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" },
        { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 418, "I'm a teapot" },
        { 421, "Misdirected Request" },
        { 422, "Unprocessable Entity" },
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 425, "Too Early" },
        { 426, "Upgrade Required" },
        { 428, "Precondition Required" },
        { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
        { 506, "Variant Also Negotiates" },
        { 507, "Insufficient Storage" },
        { 508, "Loop Detected" },
        { 510, "Not Extended" },
        { 511, "Network Authentication Required" },
    };
    auto found = reasons.find(status);
    return fmt::format(
        "{} {}", status, found == reasons.end() ? std::string_view("<unknown status code>") : found->second);
}

std::string login_request_body(std::string const& email, std::string const& password)
{
    nlohmann::ordered_json body;
    body["email"] = email;
    body["password"] = password;
    // Compact output (-1) with non-ASCII characters left unescaped. The replace handler turns
    // invalid UTF-8 into U+FFFD, where the default handler would throw.
    auto text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The tree holds its own copy of the password. It can be zeroed only after dump has read it;
    // the returned text is the caller's to wipe.
    wipe_strings(body);
    return text;
}

Result<LoginResponse> decode_login_response(std::span<std::uint8_t const> body)
{
    auto root = TRY(parse_strict_json(body));
    WipeTextsOnExit wipe_root { root };
    auto fields = TRY(RecordFields::read(root, "LoginResponse", LOGIN_RESPONSE_FIELDS));
    LoginResponse response;
    response.success = TRY(fields.required_bool("success"));
    // A null pointer means the reply has no data. That is no decoding error: response.data stays
    // empty and http_login decides what it means.
    if (auto const* data = TRY(fields.optional_value("data")))
        response.data = TRY(decode_login_data(*data));
    response.error = TRY(fields.optional_string("error"));
    return response;
}

Result<LoginSession> http_login(
    HttpClient& client, std::string_view base_url, std::string const& email, std::string const& password)
{
    HttpRequest request;
    request.method = HttpMethod::Post;
    // Plain concatenation: a base_url ending in a slash would give a double slash before "api".
    request.url = std::string(base_url) + std::string(LOGIN_PATH);
    request.headers = { { "Content-Type", "application/json" } };
    auto body = login_request_body(email, password);
    WipeOnExit wipe_text { body };
    request.body.assign(body.begin(), body.end());
    // request.body is a second copy of the password, so it needs a guard besides the one on the
    // text. The guard comes after the assign, once the bytes are in place.
    WipeOnExit wipe_sent { request.body };

    auto response = client.send(request);
    if (!response) {
        auto const& error = response.error();
        // An error without a status means no reply came. With a status, the reply began but its
        // body could not be read, so 502 gives "Login failed: 502 Bad Gateway - " with nothing
        // after the dash.
        if (!error.status)
            return fail(fmt::format("Network error: {}", error.message));
        if (*error.status < 200 || *error.status > 299)
            return fail(fmt::format("Login failed: {} - ", status_with_reason(*error.status)));  // body unreadable
        return fail(error.message);
    }
    WipeOnExit wipe_body { response->body };
    if (response->status < 200 || response->status > 299)
        return fail(fmt::format("Login failed: {} - {}", status_with_reason(response->status),
            decode_body_text(response->body, response->header("Content-Type"))));

    auto decoded = decode_login_response(response->body);
    if (!decoded)
        return fail(fmt::format("error decoding response body: {}", decoded.error()));
    // A reply refused below still carries its token; a token handed on leaves nothing here.
    std::optional<WipeOnExit<std::string>> wipe_token;
    if (decoded->data)
        wipe_token.emplace(decoded->data->token);
    // Tested before data, so a refusal reports the server's own text even if the reply carries
    // data as well. When success is true, an error text in the reply is ignored.
    if (!decoded->success)
        return fail(decoded->error.value_or("Login failed"));
    if (!decoded->data)
        return fail("No data in response");
    auto& data = *decoded->data;
    // The session is built by moving out of decoded before the guards above run, so the caller's
    // token is not affected by their wiping. The redirect URL and the role are dropped here.
    return LoginSession {
        .token = std::move(data.token),
        .organization_id = std::move(data.user.organization_id),
        .name = std::move(data.user.name),
        .email = std::move(data.user.email),
        .user_id = std::move(data.user.id),
    };
}

HttpClientOptions sign_in_http_options(std::stop_token stop)
{
    // A server that accepts the connection and never answers must not hold the sign-in forever.
    HttpClientOptions options;
    options.connect_timeout = SIGN_IN_CONNECT_TIMEOUT;
    options.total_timeout = SIGN_IN_TOTAL_TIMEOUT;
    options.stop = std::move(stop);
    return options;
}

Result<LoginSession> http_login(std::string_view base_url, std::string const& email, std::string const& password)
{
    // Called without an argument, the options hold an empty stop token, which can never be
    // triggered. Only the two timeouts can cut this sign-in short.
    auto client = build_http_client(sign_in_http_options());
    return http_login(*client, base_url, email, password);
}

}
