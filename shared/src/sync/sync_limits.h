// sync_limits: every number that times or sizes the synchronization engine, in one record that
// the engine and its tests share. The defaults are the production values; tests shorten some.
#pragma once

#include "sync/wire/limits.h"

#include <chrono>
#include <cstddef>

namespace tarnu {

using std::chrono::milliseconds;

struct SyncLimits {
    wire::WireLimits wire {};  // the handshake's and relay's reads, writes, connects, stop polling

    std::size_t batch_events { 100 };             // events in one SYNC_MESSAGE at most
    std::size_t batch_bytes { 4 * 1024 * 1024 };  // encoded records in one, well below the 16 MiB frame
                                                  // limit; a single larger event travels alone
    milliseconds resend_after { 5000 };           // unanswered batches go out again after this
    std::size_t batches_in_flight { 4 };          // sent and unanswered at once, at most, while ...
    std::size_t in_flight_bytes { 1024 * 1024 };  // ... they hold this together (a first batch
                                                  // alone may hold more): the peer always has the
                                                  // next one to take in, a slow link no more to carry
    milliseconds ack_wait { 15000 };              // a sent batch with nothing heard from the peer for
                                                  // this long fails the session
    milliseconds receiving_word { 2000 };         // while a frame arrives, its sender hears this often
                                                  // that it does (a relay may hold its bytes from it)
    milliseconds dial_idle_end { 30000 };         // a dialed session with nothing to exchange ends
    milliseconds listen_idle_end { 300000 };      // an accepted one: only frees the place of a peer that
                                                  // vanished, since dialers end their idle sessions first
    std::size_t max_sessions { 32 };              // a listener's established sessions at once; a peer
                                                  // proven beyond them is closed at once
    // A listener's handshakes in progress, apart from its sessions; a newcomer drops the oldest.
    milliseconds handshake_deadline { 5000 };     // the whole handshake, from accept to established
    std::size_t max_handshakes { 32 };            // over TCP at once
    std::size_t max_handshakes_per_source { 4 };  // of those from one address (an IPv6 /64)
    std::size_t max_relay_handshakes { 8 };       // through the relay, all from its one server
    std::size_t accepts_per_poll { 4 };           // connections taken in per listening poll, so a
                                                  // flood cannot flush out a handshake just begun

    milliseconds retry_after_session { 1000 };    // a dialer's wait after a session ended
    milliseconds retry_after_failure { 2000 };    // the back-off after a failed session
    milliseconds retry_no_peer { 2000 };          // discovery found no peer or failed
    milliseconds backoff_first { 1000 };          // a failed attempt to reach a peer, doubling ...
    milliseconds backoff_max { 30000 };           // ... up to this (a dialer's; a listener keeps the first)
    milliseconds heartbeat_every { 15000 };       // a listener's announcement to the organization server
    milliseconds relay_register_retry { 2000 };   // a listener's wait before it registers at the relay again
};

}
