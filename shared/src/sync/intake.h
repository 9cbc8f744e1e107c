// intake: takes in the change events of one received SYNC_MESSAGE batch and answers one
// outcome per event for the SYNC_ACK.
//
// Each event runs in a transaction of its own (IMMEDIATE: it reads the log and the clock
// before it writes them): an event already in the log is Duplicate; one whose content is refused
// (unknown event or entity type, a sequence or clock at or above 2^62, a clock more than 2^32
// above the local clock, a sequence of this device's own origin more than 2^32 above the local
// sequence counter, an entity id that is not UTF-8, a payload that does not decode or breaks a
// rule, a credential replacement, a change to a connector entity or an unknown field, a value a
// table constraint refuses) is Rejected, nothing written; anything else is stored in sync_events exactly as received, the
// local logical clock moves to max(clock, remote + 1), and the event is applied (sync/apply.h)
// or, when the record it refers to is not there yet, parked in pending_events until a creation
// brings that record. An event of this device's own origin received back moves the local
// sequence counter past it, so the next local event cannot take its sequence.
//
// Only a fault of the database itself (busy, I/O, ...) fails the whole batch: the events
// committed before it stay committed and no outcomes are returned (the peer sends them again
// and they come back Duplicate).
//
// A received SYNC_MESSAGE is handled as: open the sealed frame, parse the body into its message
// id and EventRecords (sync/wire/), then ingest_events; the SYNC_ACK carries that message id and
// the returned outcomes in record order.
// Events taken in back to back leave the write lock free for about 110 ms after every 1.5 s
// of holding it, so a write waiting on the application's connection gets its turn; events that
// come with the lock free between them never wait for such a turn (sync/lock_turns.h).
// Thread safety: the engine thread, on the engine's own connection.
#pragma once

#include "base/result.h"
#include "database/open.h"
#include "sync/apply.h"
#include "sync/events.h"
#include "sync/write_gate.h"

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tarnu {

// Called between the events of a batch, never while the gate is held: a caller taking in a long
// batch tells its sender that it is still at it.
using IntakeProgress = std::function<void()>;

// The outcomes of a batch's records, in record order, or the database fault's text. The stop
// flag (may be null) is looked at before every event: once it is set the batch ends with
// "stop requested", the events committed before it staying committed. With a gate, the events
// are taken in under it, a slice of them at a time.
[[nodiscard]] Result<std::vector<AckOutcome>> ingest_events(Connection&, std::string const& organization_id,
    std::span<EventRecord const> records, std::atomic<bool> const* stop = nullptr, WriteGate* gate = nullptr,
    IntakeProgress const& progress = {});

// One record in its own transaction. Errors: the database's text.
[[nodiscard]] Result<IngestOutcome> ingest_event(Connection&, std::string const& organization_id, EventRecord const&);

// Why a record's content is refused before anything is read or written, or its decoded payload
// when it may go on: "unknown event type", "unknown entity type 0x{code:02x}", "sequence at or above 2^62",
// "logical_clock at or above 2^62", "entity_id is not valid UTF-8",
// the payload decoder's text, the payload rules' texts ("DEBTOR_CREATED: name is empty", ...),
// "CONNECTOR_CREDENTIAL_REPLACED is not taken in".
[[nodiscard]] Result<DecodedPayload> check_event_content(EventRecord const&);

// Writes the pending row of an event that waits for a record (ENTITY_UPDATED: its own entity;
// ACTION_CREATED, COMMUNICATION_LOGGED: the payload's debtor), inside the caller's transaction;
// `decoded` is the record's payload as check_event_content decoded it. Other types write nothing.
// Errors: "entity_id not UTF-8", the database's text.
[[nodiscard]] Result<void> park_pending_event(
    Connection&, std::string const& event_id_text, EventRecord const&, DecodedPayload const&);

}
