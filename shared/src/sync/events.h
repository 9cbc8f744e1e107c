// events: a received change event as it travels in a SYNC_MESSAGE batch, the outcome the
// receiver answers for it, and the values derived from it that the intake stores.
//
// EventRecord is the decoded form of one 0x1003 record of a SYNC_MESSAGE body (tags 0x1101 to
// 0x1109, in that order): integers are unsigned as on the wire, device_id, entity_id and payload
// are the raw bytes (entity_id is checked for UTF-8 by the intake, not by the wire decoder). The
// wire decoder of the message body fills it; the intake (sync/intake.h) takes a list of them and
// answers one AckOutcome each, in the same order, for the SYNC_ACK.
// Thread safety: plain values and pure functions; any thread.
#pragma once

#include "base/result.h"
#include "base/tlv.h"
#include "database/change_log.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

// An event id or a message id as it travels: the 16 bytes of a UUID in standard byte order.
using WireId = std::array<std::uint8_t, 16>;

struct EventRecord {
    WireId event_id {};             // 0x1101
    Bytes device_id;                // 0x1102: the origin device (16 bytes as this system writes them)
    std::uint64_t sequence { 0 };   // 0x1103: the origin device's counter
    std::uint64_t logical_clock { 0 };  // 0x1104: Lamport time
    std::uint16_t event_type { 0 }; // 0x1105: SyncEventType wire code (1..7; others are refused)
    std::uint8_t entity_type { 0 }; // 0x1106: entity wire code (1 debtor, 3 action, 4 communication, 6 connector)
    Bytes entity_id;                // 0x1107: the entity id text's bytes
    std::uint64_t created_at { 0 }; // 0x1108: milliseconds since the Unix epoch, UTC
    Bytes payload;                  // 0x1109: the change-event payload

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

// What the intake of one SYNC_MESSAGE returns: the message's id and one outcome per record.
struct IngestResult {
    WireId message_id {};
    std::vector<AckOutcome> outcomes;
};

// Entity wire codes.
std::optional<SyncEntityType> entity_type_from_wire(std::uint8_t code);
std::uint8_t entity_type_wire_code(SyncEntityType);
std::optional<SyncEventType> event_type_from_wire(std::uint16_t code);

// The hyphenated lower-case UUID text of an id (36 characters): the stored form of event ids.
std::string event_id_text(WireId const&);
// The reverse, for stored ids (any case, with hyphens); nullopt when the text is not 36
// characters of UUID form.
std::optional<WireId> wire_id_from_text(std::string_view);

// The event time: the milliseconds read as signed, as RFC 3339 UTC with a 3-digit fraction
// unless the milliseconds are 0 ("1970-01-01T00:00:00+00:00"). A date outside the years
// 0000..9999 gives the current time in whole milliseconds instead: the stored text must read
// back to the same milliseconds when the event is carried on to another peer.
std::string event_time_text(std::uint64_t created_at_ms);

// The winner order of change events: logical clock, then device id byte by byte (a proper
// prefix first), then sequence. An event beats a stored winner only when strictly greater.
struct EventOrder {
    std::int64_t logical_clock { 0 };
    Bytes device_id;
    std::int64_t sequence { 0 };
    std::strong_ordering operator<=>(EventOrder const&) const;
    bool operator==(EventOrder const&) const = default;
};

// The order of a record whose counters are in the signed range (the intake refuses others).
EventOrder event_order(EventRecord const&);

// A stored change-log row as the record that carries it to a peer (the engine's sending side).
// Errors: "stored event id is not a UUID: ...", "unknown stored event type: ...", "unknown stored
// entity type: ...", or the time parser's text for created_at.
[[nodiscard]] Result<EventRecord> event_record_from_row(SyncEvent const&);

}
