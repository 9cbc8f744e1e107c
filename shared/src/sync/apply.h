// apply: brings received change events into the case records (debtors, actions,
// communications) and this device's connector rows.
//
// Field changes merge under last-writer-wins: each field's register in entity_field_state names
// the event that last set it, a received value is written only when its event beats that winner
// in the winner order (sync/events.h), and the value that loses is kept in history_records.
// A debtor's data that wins brings the debtor's debt rows in line with its "debts" mirror
// (records/debts.h), writing no change event of its own.
// Connector events create or change local_connectors rows, guarded by the winner triple kept in
// the row, and leave an audit row. After a creation, the events parked until that entity
// existed are applied in winner order and their pending_events rows removed.
//
// Everything runs inside the caller's open transaction on the caller's connection (the engine's
// own) and never begins or commits one; a failure leaves the rollback to the caller.
// Thread safety: the engine thread only, like its connection.
#pragma once

#include "base/result.h"
#include "database/change_payloads.h"
#include "database/open.h"
#include "records/record_columns.h"
#include "sync/events.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnu {

// Why an event could not be applied. Refused: its content (an unknown entity type or field, an
// entity id that is not UTF-8, a payload that does not decode, a value a table constraint
// refuses) — the intake answers Rejected and goes on. Database: the database itself failed
// (busy, I/O, ...) — the whole received message fails.
struct EventFault {
    enum class Kind { Refused, Database };
    Kind kind { Kind::Database };
    std::string text;
};

template <typename T> using Applied = std::expected<T, EventFault>;

// Sorts a failed statement's text into Refused (a constraint, type or size rule of the table)
// or Database. Call it right after the failure, before the connection runs anything else.
EventFault classify_database_failure(Connection&, std::string text);

// A received event's payload, decoded once: the intake checks its rules on it and applying writes
// it. The creation events (DEBTOR_CREATED, ACTION_CREATED, COMMUNICATION_LOGGED) hold their
// values over their record's columns; each other event type its decoder's record.
using DecodedPayload = std::variant<StoredValues, std::vector<FieldChange>, ConnectorEnabledPayload,
    ConnectorDisabledPayload, ConnectorCredentialReplacedPayload>;

// The payload of an event of this type, decoded. Errors: the decoders' texts.
[[nodiscard]] Result<DecodedPayload> decode_event_payload(SyncEventType, ByteView payload);

// Applies one stored received event: DEBTOR_CREATED, ACTION_CREATED, COMMUNICATION_LOGGED,
// ENTITY_UPDATED (whose entity must be present: the intake checks), CONNECTOR_ENABLED and
// CONNECTOR_DISABLED. Any other type is refused with "unsupported event type". Texts: "debtor
// entity_id not UTF-8" (and the action, communication, connector forms; "entity_id not UTF-8"
// for ENTITY_UPDATED), the decoders' texts, "unknown entity type 0x{code:02x}", "unknown field
// mapping: {entity}.{field}", or the database's text.
[[nodiscard]] Applied<void> apply_sync_event(Connection&, std::string const& organization_id, EventRecord const&);
// The same with the record's payload decoded already (decode_event_payload).
[[nodiscard]] Applied<void> apply_sync_event(
    Connection&, std::string const& organization_id, EventRecord const&, DecodedPayload);

// The column behind a wire field name of an entity type, or "unknown field mapping: {entity}.{field}".
[[nodiscard]] Result<std::string_view> map_wire_field(std::string_view entity_type, std::string_view field_name);

// The table of an entity type text ("debtors", "actions", "communications"); nullopt for
// "connector" and anything else.
std::optional<std::string_view> entity_table(std::string_view entity_type);

// Runs a prepared one-parameter existence query (SELECT 1 FROM t WHERE id = ?1) with `value`:
// whether it yields a row, or the database's text.
[[nodiscard]] Result<bool> row_exists(Statement&, std::string_view value);

}
