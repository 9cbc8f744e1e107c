// lines_mode: the JSON-lines transport of the headless host (stdin in, stdout out).
#pragma once

#include "app/application.h"

#include <csignal>

namespace tarnu::headless {

// Serves requests from stdin until its end (or one of `stop_signals`, blocked in every thread),
// then waits until every queued command has replied. Returns the exit status.
int run_lines_mode(Application&, sigset_t const& stop_signals);

}
