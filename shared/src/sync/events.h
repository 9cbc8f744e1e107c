// events: the change log's side of a received change event (sync/wire/event_record.h holds the
// record as it travels): its vocabularies' wire codes, its time, its winner order and the record
// a stored row travels as.
//
// The wire decoder of the message body fills EventRecords; the intake (sync/intake.h) takes a
// list of them and answers one AckOutcome each, in the same order, for the SYNC_ACK.
// Thread safety: plain values and pure functions; any thread.
#pragma once

#include "base/result.h"
#include "base/tlv.h"
#include "database/change_log.h"
#include "sync/wire/event_record.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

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
