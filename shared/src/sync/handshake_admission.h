// handshake_admission: which handshakes in progress a listening device keeps, so that peers
// that never prove the organization key cannot keep out the ones that do.
//
// Only established sessions take a session place; the handshakes before them are held here,
// apart: at most `total` at once, at most `per_source` from one source, each for `deadline` at
// most. A newcomer always gets in: when its source holds its share already, that source's
// oldest handshake is dropped for it, otherwise, when all places are taken, the oldest of all.
// So a stranger delays a peer by its own handshake's time at most: a proven peer needs only a
// few round trips.
// Thread safety: none; its owner guards it.
#pragma once

#include "base/bytes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnu {

struct HandshakeBounds {
    std::size_t total { 32 };                     // in progress at once (at least 1)
    std::size_t per_source { 4 };                 // of those, from one source (at least 1)
    std::chrono::milliseconds deadline { 5000 };  // from admission to an established session
};

class HandshakeAdmission {
public:
    using Ticket = std::uint64_t;  // the caller's name for one handshake
    using Clock = std::chrono::steady_clock;

    explicit HandshakeAdmission(HandshakeBounds bounds)
        : m_bounds(bounds)
    {
    }

    // Takes in a handshake from `source` begun at `now` (never earlier than the last one's);
    // returns the handshakes dropped to make room for it, which no longer count.
    [[nodiscard]] std::vector<Ticket> admit(Ticket, std::string source, Clock::time_point now);
    // Takes out and returns the handshakes whose deadline has passed at `now`.
    [[nodiscard]] std::vector<Ticket> expire(Clock::time_point now);
    // The handshake ended, either way; an unknown ticket is ignored.
    void finish(Ticket);
    std::size_t in_progress() const { return m_entries.size(); }

private:
    struct Entry {
        Ticket ticket;
        std::string source;
        Clock::time_point started;
    };
    HandshakeBounds m_bounds;
    std::vector<Entry> m_entries;  // oldest first
};

// The source a connection from this address counts under: the address itself for IPv4 (an
// IPv4-mapped IPv6 address is its IPv4 address), its /64 network for IPv6, since one host
// commonly holds a whole /64. `address` is the 4 or 16 bytes of the address in network order.
[[nodiscard]] std::string handshake_source(ByteView address);

}
