// http_mode: the loopback HTTP transport of the headless host, for browser tests.
//
// GET of any other path serves the embedded front end (the page's CSP header, Brotli passed
// through when the client accepts it). POST /ipc with header X-Tarnu-Token and body
// {"cmd":...,"args":{...}} replies {"ok":...} or {"err":...}; GET /events?token=... streams
// events as Server-Sent Events, each `data: {"event":NAME,"payload":...}`. A missing or wrong
// token gets 401.
#pragma once

#include "app/application.h"

#include <csignal>

namespace tarnu::headless {

// Prints the page's URL with its token as the first stdout line, serves until one of
// `stop_signals` arrives (blocked in every thread). Returns the exit status.
int run_http_mode(Application&, int port, sigset_t const& stop_signals);

}
