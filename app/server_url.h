// server_url: the organization server's base URL, shared by sign-in and synchronization.
//
// The build constant TARNU_SERVER_URL_DEFAULT, overridden at run time by the environment
// variable TARNU_SERVER_URL. Only https is accepted, or http to a loopback host (127.0.0.0/8,
// ::1, or exactly the name localhost, which the clients reach without the resolver; not names
// below it). A trailing "/" is dropped so paths such as "/api/auth/login" append directly.
// Thread safety: any thread (reads the environment).
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace tarnu {

// The checked base URL. Errors: see check_server_url.
[[nodiscard]] Result<std::string> organization_server_url();

// Checks one candidate. Fails with "Invalid organization server URL {url}: {reason}" (a URL with
// user information is refused and not echoed).
[[nodiscard]] Result<std::string> check_server_url(std::string_view url);

}
