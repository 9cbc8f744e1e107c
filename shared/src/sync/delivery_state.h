// delivery_state: what this device has delivered to each peer, as per-origin watermarks and gap
// sets in sync_delivery, the batches of undelivered events collected from it, and the peers seen.
//
// All delivery state lives in the database, so a new session resumes where the last one stopped.
// Thread safety: the caller's connection, on the caller's thread.
#pragma once

#include "base/result.h"
#include "database/open.h"
#include "sync/events.h"
#include "sync/sync_limits.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnu {

// How much one batch toward a peer may hold. A session whose batch failed to go through (the
// link cut it, or the peer never answered) halves it for the next attempt, down to one event;
// every acknowledged batch doubles it again up to the limits.
struct BatchBudget {
    std::size_t events { SyncLimits {}.batch_events };
    std::size_t bytes { SyncLimits {}.batch_bytes };

    static BatchBudget full(SyncLimits const& limits) { return { limits.batch_events, limits.batch_bytes }; }
    void shrink();
    void grow(SyncLimits const&);
};

// Delivery state toward one peer for one origin device; failures read as 0 and the empty set.
std::int64_t read_watermark(Connection&, ByteView local, ByteView peer, ByteView origin);
std::set<std::int64_t> read_gap_set(Connection&, ByteView local, ByteView peer, ByteView origin);

// The sequences of each origin that a batch carries, or that batches still unanswered carry.
using SentSequences = std::map<Bytes, std::set<std::int64_t>>;

// One batch as it goes out: its events encoded as they travel, in batch order.
struct Batch {
    std::vector<Bytes> records;
    std::size_t bytes { 0 };    // of the records together
    SentSequences sequences;  // what the records are, by origin
};

// The events of every origin that the peer has not acknowledged, leaving out those `in_flight`
// (sent in batches it has not answered yet), in one batch capped by the room's count and bytes.
// The first event due goes even when it alone is larger than the bytes, unless `within_bytes`
// (a batch sent beside others in flight keeps to the room they leave). Errors: the database's text.
[[nodiscard]] Result<Batch> collect_batch(Connection&, ByteView local, ByteView peer, BatchBudget const& room,
    SentSequences const& in_flight = {}, bool within_bytes = false);

// Records the peer's acknowledgement of events (whatever their outcome) in one transaction;
// ids not in the log are passed over. Errors: the database's text, nothing recorded.
[[nodiscard]] Result<void> record_acknowledgements(
    Connection&, ByteView local, ByteView peer, std::vector<AckOutcome> const&);

// Marks the peer in sync and seen now in sync_peers. Errors: the database's text.
[[nodiscard]] Result<void> record_peer_seen(Connection&, ByteView peer, std::string const& organization_id);

}
