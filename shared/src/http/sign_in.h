// sign_in: the sign-in exchange with the organization's server ("/api/auth/login") and its
// reply records. Touches nothing but the network.
//
// Errors (exact): "Network error: {client text}" when no reply arrives; "Login failed: {status}
// {reason} - {body text}" for a status outside 200..299; the client's text when a success body
// cannot be read; "error decoding response body: {reader text}"; the server's own `error` text,
// else "Login failed", for success false; "No data in response" for success without data.
// The password and the token never appear in an error text; the request body, the reply's body
// and its parsed copy are wiped before returning.
// Thread safety: pure apart from the request; any thread.
#pragma once

#include "base/result.h"
#include "http/http_client.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarnu {

inline constexpr std::string_view LOGIN_PATH = "/api/auth/login";

struct UserData {
    std::string id;
    std::string email;
    std::string name;
    std::string role;
    std::string organization_id;  // "organizationId"
};

struct LoginData {
    UserData user;
    std::optional<std::string> redirect_url;  // "redirectUrl"
    std::string token;
};

struct LoginResponse {
    bool success { false };
    std::optional<LoginData> data;
    std::optional<std::string> error;
};

struct LoginSession {
    std::string token;
    std::string organization_id;
    std::string name;
    std::string email;
    std::string user_id;
};

// Posts {"email":..,"password":..} to base_url + LOGIN_PATH with the given client.
[[nodiscard]] Result<LoginSession> http_login(
    HttpClient&, std::string_view base_url, std::string const& email, std::string const& password);

inline constexpr std::chrono::seconds SIGN_IN_CONNECT_TIMEOUT { 15 };
inline constexpr std::chrono::seconds SIGN_IN_TOTAL_TIMEOUT { 60 };

// The sign-in's client settings: connect within 15 s, the whole exchange within 60 s, aborted
// when `stop` is requested.
HttpClientOptions sign_in_http_options(std::stop_token stop = {});

// The same with a client of its own (sign_in_http_options()), released before returning.
[[nodiscard]] Result<LoginSession> http_login(
    std::string_view base_url, std::string const& email, std::string const& password);

// The compact request body, "email" then "password".
std::string login_request_body(std::string const& email, std::string const& password);

// Decodes a success reply's body; errors are the reader's descriptions (without the
// "error decoding response body: " prefix).
[[nodiscard]] Result<LoginResponse> decode_login_response(std::span<std::uint8_t const> body);

// "401 Unauthorized"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_with_reason(std::uint16_t status);

}
