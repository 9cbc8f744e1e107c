// login: the body of the asynchronous `login` command: sign in at the organization's server
// and keep the session in the settings store.
//
// On success stores "auth_token" (sealed for this user and machine), "organization_id",
// "user_id" and, when the store holds none and a new one is allowed, a new "salt" in one save,
// and returns the token. A failed save leaves the file and the store as they were.
// Errors: the sign-in's texts (http/sign_in.h), the server URL's text (server_url.h), the
// data protection's text, or the store's error text. The password and token never reach a log.
// The request has time limits (sign_in_http_options).
// Thread safety: runs on a worker thread beside the command thread; takes no AppState lock.
#pragma once

#include "base/result.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace tarnu {

// The reply of a command refused or cut short because the application is ending.
inline constexpr std::string_view SHUTTING_DOWN_TEXT = "application is shutting down";

class SettingsStore;
class DataProtection;
class HttpClient;

// Whether a sign-in may create the salt: never while a database file exists, whose key came
// from a salt that the store has lost (the unlock then names the missing salt).
enum class NewSalt { WhenMissing, Never };

// A stop requested on `stop` (the application shutting down) aborts the request in flight; the
// sign-in then fails with "application is shutting down" and stores nothing.
[[nodiscard]] Result<std::string> login(SettingsStore&, std::string const& email, std::string const& password,
    std::stop_token stop = {}, NewSalt = NewSalt::WhenMissing);

// The same with the server, the HTTP client and the protection given (tests, other hosts).
[[nodiscard]] Result<std::string> login_with(SettingsStore&, DataProtection const&, HttpClient&,
    std::string const& base_url, std::string const& email, std::string const& password, NewSalt = NewSalt::WhenMissing);

}
