// change_log: the local side of the change log: this database's device identity, its
// sequence and logical-clock counters, the event rows, and the per-field winner registers.
//
// append_sync_event runs inside the caller's open transaction on the caller's connection and
// never begins or commits one; when it fails the caller rolls back, counters included.
// The synchronization engine appends received events through its own connection; the two meet
// only through the database's write lock. Errors are the database's display texts.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "database/open.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// 16 random bytes naming this database installation in the change log.
using DeviceId = std::array<std::uint8_t, 16>;

// Lowercase hex text of a device id (empty for none): the wireDeviceId the organization's server knows.
std::string device_id_hex(ByteView device_id);

// The kinds of change event, with their wire codes 1..7.
enum class SyncEventType : std::uint8_t {
    DebtorCreated = 1,
    EntityUpdated = 2,
    ActionCreated = 3,
    CommunicationLogged = 4,
    ConnectorEnabled = 5,
    ConnectorDisabled = 6,
    ConnectorCredentialReplaced = 7,
};

// "DEBTOR_CREATED", "ENTITY_UPDATED", ... as stored in sync_events.event_type.
std::string_view sync_event_type_text(SyncEventType);
std::optional<SyncEventType> parse_sync_event_type(std::string_view text);
std::optional<SyncEventType> sync_event_type_from_code(std::uint8_t code);
inline std::uint8_t sync_event_type_code(SyncEventType type) { return static_cast<std::uint8_t>(type); }

enum class SyncEntityType : std::uint8_t { Debtor, Action, Communication, Connector };

// "debtor", "action", "communication", "connector".
std::string_view sync_entity_type_text(SyncEntityType);
std::optional<SyncEntityType> parse_sync_entity_type(std::string_view text);

// One row of sync_events.
struct SyncEvent {
    std::string id;  // UUID v7 text for local events
    std::string organization_id;
    std::vector<std::uint8_t> device_id;  // the origin device (16 bytes)
    std::string event_type;               // a SyncEventType text
    std::string entity_type;              // a SyncEntityType text
    std::optional<std::string> entity_id;
    std::vector<std::uint8_t> payload;  // the encoded change, as the writer passed it
    std::int64_t sequence { 0 };        // the origin device's counter, 1 for its first event
    std::int64_t logical_clock { 0 };
    std::string created_at;         // RFC 3339 UTC
    std::string local_received_at;  // equal to created_at for local events
};

// One row of sync_events as its writer takes it, borrowed for the call.
struct SyncEventRow {
    std::string_view id;
    std::string_view organization_id;
    ByteView device_id;            // the origin device
    std::string_view event_type;   // a SyncEventType text
    std::string_view entity_type;  // a SyncEntityType text
    std::string_view entity_id;
    ByteView payload;
    std::int64_t sequence { 0 };
    std::int64_t logical_clock { 0 };
    std::string_view created_at;
    std::string_view local_received_at;
};

// The one writer of sync_events, for local and received events alike: inserts the row inside the
// caller's transaction. Errors: the database's text, of the statement's own failure when the row
// breaks a rule of the table (an id or an origin's sequence already there).
[[nodiscard]] Result<void> insert_sync_event(Connection&, SyncEventRow const&);

// The row of sync_state.
struct SyncStateRow {
    std::vector<std::uint8_t> device_id;
    std::string organization_id;          // the organization current when the row was made
    std::int64_t sequence_counter { 0 };  // sequence of the last local event
    std::int64_t logical_clock { 0 };
    std::optional<std::string> updated_at;
};

// The event that last set one field of one entity.
struct EntityFieldState {
    std::string entity_type;
    std::string entity_id;
    std::string field_name;
    std::string winning_event_id;
    std::int64_t winning_logical_clock { 0 };
    std::vector<std::uint8_t> winning_device_id;
    std::int64_t winning_sequence { 0 };
    std::optional<std::string> updated_at;
};

// This database's device id from sync_state. A missing row, a NULL or non-blob id, or a failed
// read makes a new identity (counters 0, the given organization) beside whatever is there; an id
// of the wrong length is deleted first. A stored 16-byte id is returned without any write.
// Errors: the text of a failed DELETE or INSERT (e.g. "database is locked").
[[nodiscard]] Result<DeviceId> ensure_device_id(Connection&, std::string const& organization_id);

// The most a change's payload and entity id may hold together: its event, alone in one sealed
// peer message, must fit a 16 MiB frame; the event's other fields, the message's id and count and
// the seal take well under the 256 bytes left over.
inline constexpr std::size_t MAX_CHANGE_BYTES = 16 * 1024 * 1024 - 256;

// Appends one local change event inside the caller's transaction: advances sequence and logical
// clock by one, inserts the event (id: UUID v7) and makes it the winner of every named field,
// without comparing with the stored winner. Returns the event id. A change larger than
// MAX_CHANGE_BYTES could never reach a peer and is refused before anything is written: "Record
// too large to synchronize: <n> bytes of change (max <MAX_CHANGE_BYTES>)".
// It reads the counters before writing them: a caller whose transaction has not written yet
// (and may meet the engine's connection) should have begun it IMMEDIATE.
[[nodiscard]] Result<std::string> append_sync_event(Connection&, std::string const& organization_id,
    std::string_view event_type, std::string_view entity_type, std::string const& entity_id,
    std::span<std::uint8_t const> payload, std::vector<std::string> const& field_names);
[[nodiscard]] Result<std::string> append_sync_event(Connection&, std::string const& organization_id, SyncEventType,
    SyncEntityType, std::string const& entity_id, std::span<std::uint8_t const> payload,
    std::vector<std::string> const& field_names);

// Makes an event the winner of one field (its register), replacing the stored winner without
// comparing: a local change always wins, and the engine compares received events before this.
[[nodiscard]] Result<void> write_field_winner(Connection&, std::string_view entity_type, std::string_view entity_id,
    std::string_view field_name, std::string_view event_id, std::int64_t logical_clock,
    std::span<std::uint8_t const> device_id, std::int64_t sequence, std::string_view updated_at);

// Reads for tests and diagnostics.
// The sync_state row (the first one), or nullopt when there is none.
[[nodiscard]] Result<std::optional<SyncStateRow>> read_sync_state(Connection&);
// Every event of one entity, oldest first (by logical clock, then sequence).
[[nodiscard]] Result<std::vector<SyncEvent>> list_entity_sync_events(
    Connection&, std::string_view entity_type, std::string_view entity_id);
// Every event in the log, oldest first.
[[nodiscard]] Result<std::vector<SyncEvent>> list_sync_events(Connection&);
[[nodiscard]] Result<std::optional<EntityFieldState>> read_entity_field_state(
    Connection&, std::string_view entity_type, std::string_view entity_id, std::string_view field_name);

}
