// limits: how long the peer wire waits, and the stop flag every wait looks at.
//
// Every blocking step (a handshake or relay read, a relay pairing wait, a write, a connect)
// runs in slices of at most `stop_poll`, so a stop request ends it within that slice. The
// defaults are the production limits; tests pass shorter ones.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

namespace tarnu::wire {

using std::chrono::milliseconds;

struct WireLimits {
    milliseconds read { 15000 };          // one handshake or relay read, one relay pairing wait
    milliseconds write { 30000 };         // the longest a frame or relay message being written
                                          // may go without a byte leaving
    milliseconds connect { 5000 };        // a TCP or WebSocket connect (with the TLS and upgrade steps)
    milliseconds relay_open { 10000 };    // the dialing side's wait for the pairing notice
    milliseconds stop_poll { 100 };       // the longest a wait runs without looking at the stop flag
};

// Session reads after the handshake wait this long before saying "nothing yet".
inline constexpr milliseconds SESSION_READ_TIMEOUT { 500 };

// The error text of a step that ended because the stop flag was set.
inline constexpr std::string_view STOP_REQUESTED = "stop requested";

// What a connection needs to know about its waits. The flag (may be null) belongs to the
// engine and outlives every connection it makes; it is only read here.
struct WireContext {
    WireLimits limits {};
    std::atomic<bool> const* stop { nullptr };

    bool stop_requested() const { return stop && stop->load(); }
};

}
