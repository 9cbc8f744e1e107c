// listener: the engine's Listen mode: accepts on the bound socket and waits at the relay, and
// runs one session per accepted connection and per relay pairing, each on a thread and a database
// connection of its own, so no peer waits for another; announces itself by heartbeats.
// Thread safety: the engine thread, which starts and joins the sessions' threads.
#pragma once

#include "sync/engine.h"

namespace tarnu {

struct Engine;

// Returns once the engine's stop flag is seen and every session has ended.
void run_listener(Engine&, ListenMode const&);

}
