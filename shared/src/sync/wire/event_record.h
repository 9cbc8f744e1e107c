// event_record: a change event as it travels in a SYNC_MESSAGE batch, and the outcome the
// receiver answers for it in a SYNC_ACK.
//
// EventRecord is the decoded form of one 0x1003 record of a SYNC_MESSAGE body (tags 0x1101 to
// 0x1109, in that order): integers are unsigned as on the wire, device_id, entity_id and payload
// are the raw bytes (entity_id is checked for UTF-8 by the intake, not by the wire decoder). What
// the values mean to the change log is sync/events.h's business, not the wire's.
// Thread safety: plain values; any thread.
#pragma once

#include "base/bytes.h"

#include <array>
#include <cstdint>

namespace tarnu {

// An event id or a message id as it travels: the 16 bytes of a UUID in standard byte order.
using WireId = std::array<std::uint8_t, 16>;

struct EventRecord {
    WireId event_id {};                 // 0x1101
    Bytes device_id;                    // 0x1102: the origin device (16 bytes as this system writes them)
    std::uint64_t sequence { 0 };       // 0x1103: the origin device's counter
    std::uint64_t logical_clock { 0 };  // 0x1104: Lamport time
    std::uint16_t event_type { 0 };     // 0x1105: SyncEventType wire code (1..7; others are refused)
    std::uint8_t entity_type { 0 };     // 0x1106: entity wire code (1 debtor, 3 action, 4 communication, 6 connector)
    Bytes entity_id;                    // 0x1107: the entity id text's bytes
    std::uint64_t created_at { 0 };     // 0x1108: milliseconds since the Unix epoch, UTC
    Bytes payload;                      // 0x1109: the change-event payload

    bool operator==(EventRecord const&) const = default;
};

// The receiver's verdict on one event; the codes travel as one byte (0x1212).
enum class IngestOutcome : std::uint8_t {
    Accepted = 0,   // stored in the change log, and applied or parked
    Duplicate = 1,  // already in the change log; nothing written
    Rejected = 2,   // refused; nothing written
};

struct AckOutcome {
    WireId event_id {};
    IngestOutcome outcome { IngestOutcome::Accepted };
    bool operator==(AckOutcome const&) const = default;
};

}
