// dialer: the engine's Dial mode: finds the peer (the organization server's discovery or a manual
// address), connects by TCP with the relay as fallback, and runs one session at a time on the
// engine thread, dialing again after each with a backoff that grows while no peer is reachable.
// Thread safety: the engine thread.
#pragma once

#include "sync/engine.h"

namespace tarnu {

struct Engine;

// Returns once the engine's stop flag is seen.
void run_dialer(Engine&, DialMode const&);

}
