// page_scheme: the application's own origin tarnu://localhost, which serves the embedded front
// end and takes the page's posted requests at /ipc (page_ipc.cpp), and how its responses are
// written. Main loop only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tarnu {

inline constexpr std::string_view ORIGIN = "tarnu://localhost";

// Whether an address is the origin itself or below it; false for null.
bool is_own_uri(char const* uri);

// Answers a request of the origin with a reply text (application/json) and the status.
void finish_with_reply(WebKitURISchemeRequest* request, guint status, char const* reason, std::string text);

}
