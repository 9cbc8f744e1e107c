/*
 * Applies one sync event to the local database. The payload is decoded by event type, then a
 * creation stores or merges a record, an update merges single fields, and a connector event
 * replaces a whole connector row. Conflicts are settled by comparing the event's order with the
 * order stored for the last winner, in entity_field_state for record fields and in the row itself
 * for connectors. A creation also wakes the parked events that waited for its entity. Errors are
 * split into Refused, the event's own fault, and Database; that split decides whether a parked
 * event is dropped or the whole run stops.
 */
#include "sync/apply.h"

#include "base/timestamps.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "records/debts.h"
#include "records/synced_records.h"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <deque>
#include <utility>

namespace tarnu {

namespace {

EventFault refused(std::string text) { return { EventFault::Kind::Refused, std::move(text) }; }

// Call right after the failing statement, before anything else touches the connection: the
// connection's error code still names that failure. A value that breaks a table's rules is
// the event's fault; anything else is the database's.
EventFault database_fault(Connection& connection, std::string text)
{
    return classify_database_failure(connection, std::move(text));
}

}

// Masking with 0xff reduces an extended result code to its primary one: a unique violation, 2067,
// becomes 19, which is SQLITE_CONSTRAINT. Without the mask such codes would fall to the default
// and count as database faults. The choice matters in apply_parked, where Refused discards one
// event and Database ends the run.
EventFault classify_database_failure(Connection& connection, std::string text)
{
    switch (sqlite3_errcode(connection.handle()) & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
        return refused(std::move(text));
    default:
        return { EventFault::Kind::Database, std::move(text) };
    }
}

namespace {

// The two edges of this file: a database step's error, and an event content's.
template <typename T> Applied<T> database(Connection& connection, Result<T>&& result)
{
    return lift_error(std::move(result), [&](std::string text) { return database_fault(connection, std::move(text)); });
}

// For errors that come from what the event says, such as an undecodable payload or an unmapped
// field. The connection is not consulted, as its error code has nothing to do with them.
template <typename T> Applied<T> content(Result<T>&& result) { return lift_error(std::move(result), refused); }

// What every step needs to know about the event being applied.
struct EventContext {
    EventRecord const& record;
    std::string const& organization_id;
    std::string id_text;    // event_id_text
    std::string time_text;  // the event time
    EventOrder order;
    std::string now;  // one current time for the whole event
};

// An entity a creation event made present, for the parked events waiting on it.
struct CreatedEntity {
    SyncEntityType entity_type;
    std::string entity_id;
};

// Ids travel as bytes but are stored and compared as text, so bytes that are not UTF-8 are refused
// before they reach a statement. The caller supplies the error text to say which kind of id it
// was.
Applied<std::string> entity_id_text(EventRecord const& record, std::string_view error_text)
{
    if (!is_utf8(record.entity_id))
        return std::unexpected(refused(std::string(error_text)));
    return std::string(record.entity_id.begin(), record.entity_id.end());
}

// Two hex digits with a leading zero: code 10 gives "unknown entity type 0x0a".
std::string unknown_entity_type(std::uint8_t code) { return fmt::format("unknown entity type 0x{:02x}", code); }

// The register of one field; a failed read counts as none.
struct Register {
    std::string winning_event_id;
    EventOrder order;
};

// Fetches who last won a field and with which order. A missing row, a failed query and an
// unreadable column all give an empty result, and merge_entity_field then lets the incoming event
// win without writing history.
std::optional<Register> read_register(
    Connection& connection, std::string_view entity_type, std::string const& entity_id, std::string_view field)
{
    auto select = query_one(connection,
        "SELECT winning_event_id, winning_logical_clock, winning_device_id, winning_sequence FROM entity_field_state "
        "WHERE entity_type = ?1 AND entity_id = ?2 AND field_name = ?3",
        entity_type, entity_id, field)
                      .value_or(std::nullopt);
    if (!select)
        return std::nullopt;
    auto winner = select->text(0);
    auto clock = select->integer(1);
    auto device = select->blob(2);
    auto sequence = select->integer(3);
    if (!winner || !clock || !device || !sequence)
        return std::nullopt;
    return Register { std::move(*winner), EventOrder { *clock, std::move(*device), *sequence } };
}

// Stores this event's id and order as the field's register, which read_register hands to the next
// event for the same field. It must follow the write of the value itself, so that the register
// names the event whose value is in the column.
Applied<void> record_field_winner(Connection& connection, EventContext const& event, std::string_view entity_type,
    std::string const& entity_id, std::string_view field)
{
    return database(connection,
        write_field_winner(connection, entity_type, entity_id, field, event.id_text, event.order.logical_clock,
            event.order.device_id, event.order.sequence, event.now));
}

// Keeps one row per field, the latest conflict: the upsert replaces whatever an earlier conflict
// left there. SQLite accepts this ON CONFLICT target only while a unique index or key covers
// exactly these three columns. An empty losing value is kept, since it can mean the field was
// cleared.
Applied<void> write_history(Connection& connection, EventContext const& event, std::string_view entity_type,
    std::string const& entity_id, std::string_view field, std::optional<std::string> const& losing_value,
    std::string const& losing_event_id, std::string const& winning_event_id)
{
    auto upsert = TRY(database(connection,
        connection.prepare(
            "INSERT INTO history_records (entity_type, entity_id, field_name, losing_value, losing_event_id, "
            "winning_event_id, reconciled_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
            "ON CONFLICT (entity_type, entity_id, field_name) DO UPDATE SET "
            "losing_value = excluded.losing_value, losing_event_id = excluded.losing_event_id, "
            "winning_event_id = excluded.winning_event_id, reconciled_at = excluded.reconciled_at")));
    TRY(database(connection,
        upsert.bind(1, entity_type)
            .bind(2, entity_id)
            .bind(3, field)
            .bind(4, losing_value)
            .bind(5, losing_event_id)
            .bind(6, winning_event_id)
            .bind(7, event.now)
            .run()));
    return {};
}

// Debt rows never travel: a debtor's data that wins here brings its "debts" mirror with it, and
// this device's rows of that debtor follow the mirror, so every device shows the same debts and
// totals and its next mirror rewrite starts from them.
Applied<void> follow_debts_mirror(Connection& connection, EventContext const& event, SyncEntityType entity_type,
    std::string const& entity_id, std::string_view field, std::optional<std::string> const& data)
{
    // Other entity types, other fields and a cleared data_json leave the debt rows untouched, so
    // callers can pass every field through without testing it first.
    if (entity_type != SyncEntityType::Debtor || field != "data_json" || !data)
        return {};
    return database(
        connection, store_debts_from_debtor_data(connection, event.organization_id, entity_id, *data, event.time_text));
}

// One field under last-writer-wins. The column comes from the record's table, never from the
// event; records/ writes it.
Applied<void> merge_entity_field(Connection& connection, EventContext const& event, SyncEntityType entity_type,
    std::string const& entity_id, std::string_view field, std::optional<std::string> const& value)
{
    auto const entity_text = sync_entity_type_text(entity_type);
    auto column = TRY(content(map_wire_field(entity_text, field)));
    auto current_register = read_register(connection, entity_text, entity_id, field);
    // An equal order counts as not newer, so the event that already won does not store its value a
    // second time.
    if (current_register && !(event.order > current_register->order)) {
        return write_history(
            connection, event, entity_text, entity_id, field, value, event.id_text, current_register->winning_event_id);
    }

    // A failed read of the current value counts as none.
    std::optional<std::string> current;
    // The old value has to be read before the store overwrites it, as history needs it below. Both
    // calls sit in one visitor because the record's type is known only inside it. Dereferencing
    // the result is sound: map_wire_field has succeeded, so the entity type is one the visitor
    // handles. The store comes last, which lets the next line class its failure by the
    // connection's error code.
    auto stored = *visit_synced_record(entity_text, [&](auto const& synced) {
        current = read_received_column(connection, synced, entity_id, column).value_or(std::nullopt);
        return store_received_column(connection, synced, entity_id, column, value);
    });
    TRY(database(connection, std::move(stored)));
    TRY(follow_debts_mirror(connection, event, entity_type, entity_id, field, value));

    // Nothing is lost when both values are equal, so no history is written. The register still
    // advances below; otherwise an event ordered between the two could later overwrite the value.
    if (current_register && current != value) {
        TRY(write_history(connection, event, entity_text, entity_id, field, current, current_register->winning_event_id,
            event.id_text));
    }
    return record_field_winner(connection, event, entity_text, entity_id, field);
}

using TrackedValues = std::vector<std::pair<std::string_view, std::optional<std::string>>>;

// Used after a fresh insert, where there is no earlier value to compare. Without these registers a
// later event with an older order would find none and win.
Applied<void> register_all(Connection& connection, EventContext const& event, SyncEntityType entity_type,
    std::string const& entity_id, TrackedValues const& values)
{
    for (auto const& [field, value] : values)
        TRY(record_field_winner(connection, event, sync_entity_type_text(entity_type), entity_id, field));
    return {};
}

// Stops at the first fault. Fields merged before it stay written unless the caller rolls back.
Applied<void> merge_all(Connection& connection, EventContext const& event, SyncEntityType entity_type,
    std::string const& entity_id, TrackedValues const& values)
{
    for (auto const& [field, value] : values)
        TRY(merge_entity_field(connection, event, entity_type, entity_id, field, value));
    return {};
}

// A creation event: the record is stored and its fields registered, or, when it is stored
// already, its fields merged.
template <typename Record>
Applied<CreatedEntity> apply_created(Connection& connection, EventContext const& event, SyncEntityType entity_type,
    SyncedRecord<Record> const& synced, StoredValues received)
{
    static std::string const not_utf8 = fmt::format("{} entity_id not UTF-8", synced.entity_type);
    auto id = TRY(entity_id_text(event.record, not_utf8));
    // Taken before received is moved into store_received; the mirror and register steps below
    // still need the values.
    TrackedValues values = field_values(synced.columns, received);
    if (!received_row_present(connection, synced, id)) {
        // The Key columns in table order: the id, then a debtor's organization.
        std::string const keys[] { id, event.organization_id };
        TRY(database(connection, store_received(connection, synced, keys, std::move(received), event.time_text)));
        // The insert bypasses merge_entity_field, so the debts mirror has to be followed here;
        // only a debtor's data_json does any work.
        for (auto const& [field, value] : values)
            TRY(follow_debts_mirror(connection, event, entity_type, id, field, value));
        TRY(register_all(connection, event, entity_type, id, values));
    } else {
        TRY(merge_all(connection, event, entity_type, id, values));
    }
    return CreatedEntity { entity_type, std::move(id) };
}

// Each change is merged on its own, so one event can win some fields and lose others. The type
// must be a known code and also have a synced table; a known type without one, such as a
// connector, is refused here even when the list of changes is empty.
Applied<void> apply_entity_updated(
    Connection& connection, EventContext const& event, std::vector<FieldChange> const& changes)
{
    auto id = TRY(entity_id_text(event.record, "entity_id not UTF-8"));
    auto entity_type = entity_type_from_wire(event.record.entity_type);
    if (!entity_type || !entity_table(sync_entity_type_text(*entity_type)))
        return std::unexpected(refused(unknown_entity_type(event.record.entity_type)));
    for (auto const& change : changes)
        TRY(merge_entity_field(connection, event, *entity_type, id, change.field_name, change.field_value));
    return {};
}

// The state a connector row takes on. The two views are given string literals by apply_one; text
// built at run time would have to outlive the change.
struct ConnectorChange {
    std::string_view status;  // "ENABLED" or "DISABLED"
    std::string tier;
    Bytes credential_value;
    std::string configuration;
    AuditAction audit_action;
    std::string_view audit_details;
};

// Last-writer-wins for the connector as a whole: tier, status, credential and configuration share
// one stored order, so they always come from the same event. The row is found by organization and
// connector code, and its local id is kept across changes. A change that loses leaves neither a
// history row nor an audit entry.
Applied<void> apply_connector(Connection& connection, EventContext const& event, ConnectorChange const& change)
{
    auto code = TRY(entity_id_text(event.record, "connector entity_id not UTF-8"));
    auto const source_device = device_id_hex(event.record.device_id);

    std::optional<std::string> row_id;
    {
        auto select = TRY(database(connection,
            connection.prepare("SELECT id, winning_logical_clock, winning_device_id, winning_sequence "
                               "FROM local_connectors WHERE organization_id = ?1 AND connector_code = ?2")));
        select.bind(1, event.organization_id).bind(2, code);
        if (TRY(database(connection, select.step()))) {
            row_id = TRY(database(connection, select.text(0)));
            EventOrder stored { TRY(database(connection, select.integer(1))), TRY(database(connection, select.blob(2))),
                TRY(database(connection, select.integer(3))) };
            if (!(event.order > stored))
                return {};  // an older change of this connector: applied by leaving the row as it is
        }
    }

    // The update leaves created_at as it was and writes the event's order beside the values, which
    // the next comparison reads.
    if (row_id) {
        auto update = TRY(database(connection,
            connection.prepare(
                "UPDATE local_connectors SET tier = ?1, status = ?2, credential_value = ?3, configuration = ?4, "
                "source_device_id = ?5, updated_at = ?6, winning_logical_clock = ?7, winning_device_id = ?8, "
                "winning_sequence = ?9 WHERE id = ?10")));
        TRY(database(connection,
            update.bind(1, change.tier)
                .bind(2, change.status)
                .bind_blob(3, change.credential_value)
                .bind(4, change.configuration)
                .bind(5, source_device)
                .bind(6, event.time_text)
                .bind(7, event.order.logical_clock)
                .bind_blob(8, event.order.device_id)
                .bind(9, event.order.sequence)
                .bind(10, *row_id)
                .run()));
    } else {
        // Thirteen columns take twelve values: ?9, the event time, fills both created_at and
        // updated_at. The row id is generated locally, so devices hold the same connector under
        // different ids.
        auto insert = TRY(database(connection,
            connection.prepare(
                "INSERT INTO local_connectors (id, connector_code, organization_id, tier, status, credential_value, "
                "configuration, source_device_id, created_at, updated_at, winning_logical_clock, winning_device_id, "
                "winning_sequence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11, ?12)")));
        TRY(database(connection,
            insert.bind(1, uuid_v4())
                .bind(2, code)
                .bind(3, event.organization_id)
                .bind(4, change.tier)
                .bind(5, change.status)
                .bind_blob(6, change.credential_value)
                .bind(7, change.configuration)
                .bind(8, source_device)
                .bind(9, event.time_text)
                .bind(10, event.order.logical_clock)
                .bind_blob(11, event.order.device_id)
                .bind(12, event.order.sequence)
                .run()));
    }
    return database(connection, write_audit(connection, change.audit_action, code, 1, change.audit_details));
}

// The payload's alternative for its event type; any other is the caller's fault, refused.
template <typename Decoded> Applied<Decoded> decoded_as(DecodedPayload&& payload)
{
    if (auto* decoded = std::get_if<Decoded>(&payload))
        return std::move(*decoded);
    return std::unexpected(refused("payload not decoded for its event type"));
}

// Returns the created entity for the three creation types and an empty optional for the others.
// That result tells the caller whether parked events may now be woken, so a new creation type has
// to return its entity too.
Applied<std::optional<CreatedEntity>> apply_one(
    Connection& connection, EventContext const& event, DecodedPayload&& payload)
{
    auto type = event_type_from_wire(event.record.event_type);
    if (!type)
        return std::unexpected(refused("unsupported event type"));
    switch (*type) {
    case SyncEventType::DebtorCreated:
        return TRY(apply_created(
            connection, event, SyncEntityType::Debtor, DEBTOR_SYNC, TRY(decoded_as<StoredValues>(std::move(payload)))));
    case SyncEventType::ActionCreated:
        return TRY(apply_created(
            connection, event, SyncEntityType::Action, ACTION_SYNC, TRY(decoded_as<StoredValues>(std::move(payload)))));
    case SyncEventType::CommunicationLogged:
        return TRY(apply_created(connection, event, SyncEntityType::Communication, COMMUNICATION_SYNC,
            TRY(decoded_as<StoredValues>(std::move(payload)))));
    case SyncEventType::EntityUpdated:
        TRY(apply_entity_updated(connection, event, TRY(decoded_as<std::vector<FieldChange>>(std::move(payload)))));
        return std::nullopt;
    case SyncEventType::ConnectorEnabled: {
        auto enabled = TRY(decoded_as<ConnectorEnabledPayload>(std::move(payload)));
        TRY(apply_connector(connection, event,
            { "ENABLED", std::move(enabled.tier), std::move(enabled.credential_value), std::move(enabled.configuration),
                AuditAction::SYNC_CONNECTOR_ENABLED, "Applied CONNECTOR_ENABLED from sync" }));
        return std::nullopt;
    }
    case SyncEventType::ConnectorDisabled:
        // The decoded value is not used, but the call still refuses a payload of the wrong type.
        TRY(decoded_as<ConnectorDisabledPayload>(std::move(payload)));
        // Disabling also empties the stored tier, credential and configuration, so enabling again
        // depends on the values the enabling event brings.
        TRY(apply_connector(connection, event,
            { "DISABLED", "", {}, "", AuditAction::SYNC_CONNECTOR_DISABLED, "Applied CONNECTOR_DISABLED from sync" }));
        return std::nullopt;
    case SyncEventType::ConnectorCredentialReplaced:
        break;
    }
    return std::unexpected(refused("unsupported event type"));
}

// The time text is passed in rather than taken from the record, because parked events carry it as
// stored text and their rebuilt record has no created_at set.
EventContext context_for(EventRecord const& record, std::string const& organization_id, std::string time_text)
{
    return { record, organization_id, event_id_text(record.event_id), std::move(time_text), event_order(record),
        now_rfc3339() };
}

// Decodes the event's own payload and applies it.
Applied<std::optional<CreatedEntity>> decode_and_apply(Connection& connection, EventContext const& event)
{
    auto type = event_type_from_wire(event.record.event_type);
    if (!type)
        return std::unexpected(refused("unsupported event type"));
    auto payload = TRY(content(decode_event_payload(*type, event.record.payload)));
    return apply_one(connection, event, std::move(payload));
}

// A parked event as stored: the record and its stored event time.
struct ParkedEvent {
    EventRecord record;
    std::string time_text;
};

// Reads all waiting events into memory before any is applied. The caller deletes from
// pending_events as it goes, and in SQLite a select still stepping over a table being changed may
// or may not see those changes. The sort applies them in clock, device and sequence order,
// whatever order they arrived in.
Applied<std::vector<ParkedEvent>> parked_events_for(Connection& connection, CreatedEntity const& entity)
{
    auto select = TRY(database(connection,
        connection.prepare(
            "SELECT e.id, e.device_id, e.event_type, e.entity_type, e.entity_id, e.payload, e.sequence, "
            "e.logical_clock, e.created_at FROM pending_events p JOIN sync_events e ON e.id = p.event_id "
            "WHERE p.depends_on_entity_type = ?1 AND p.depends_on_entity_id = ?2 "
            "ORDER BY e.logical_clock, e.device_id, e.sequence")));
    // Binds the same entity type text and id that the creation produced; an event parked under any
    // other spelling would stay asleep.
    select.bind(1, sync_entity_type_text(entity.entity_type)).bind(2, entity.entity_id);
    std::vector<ParkedEvent> parked;
    while (TRY(database(connection, select.step()))) {
        SyncEvent row;
        row.id = TRY(database(connection, select.text(0)));
        row.device_id = TRY(database(connection, select.blob(1)));
        row.event_type = TRY(database(connection, select.text(2)));
        row.entity_type = TRY(database(connection, select.text(3)));
        row.entity_id = TRY(database(connection, select.optional_text(4)));
        row.payload = TRY(database(connection, select.blob(5)));
        row.sequence = TRY(database(connection, select.integer(6)));
        row.logical_clock = TRY(database(connection, select.integer(7)));
        row.created_at = TRY(database(connection, select.text_lenient(8)));
        // Only the intake parks, and only events it could describe; a row it cannot read back
        // is left where it is.
        EventRecord record;
        auto id = wire_id_from_text(row.id);
        auto event_type = parse_sync_event_type(row.event_type);
        auto entity_type = parse_sync_entity_type(row.entity_type);
        if (!id || !event_type || !entity_type)
            continue;
        record.event_id = *id;
        record.device_id = std::move(row.device_id);
        record.sequence = static_cast<std::uint64_t>(row.sequence);
        record.logical_clock = static_cast<std::uint64_t>(row.logical_clock);
        record.event_type = sync_event_type_code(*event_type);
        record.entity_type = entity_type_wire_code(*entity_type);
        // An event stored without an entity id gets an empty one.
        auto entity_id = row.entity_id.value_or("");
        record.entity_id.assign(entity_id.begin(), entity_id.end());
        record.payload = std::move(row.payload);
        parked.push_back({ std::move(record), std::move(row.created_at) });
    }
    return parked;
}

Applied<void> remove_parked(Connection& connection, std::string const& event_id)
{
    auto remove = TRY(database(connection, connection.prepare("DELETE FROM pending_events WHERE event_id = ?1")));
    TRY(database(connection, remove.bind(1, event_id).run()));
    return {};
}

// Applies what waited for the entity, and in turn what waited for the entities those events
// create. Each parked event runs under a savepoint: one that is refused now can never apply, so
// it is rolled back alone and its pending row removed; the creation that woke it stands.
Applied<void> apply_parked(Connection& connection, std::string const& organization_id, CreatedEntity first)
{
    // A queue handles chains without recursion. If the first entity wakes the creations of A and
    // C, the queue holds A, C, and everything waiting for A is applied before anything waiting for
    // C. An entity with nothing parked simply leaves the queue.
    std::deque<CreatedEntity> woken { std::move(first) };
    while (!woken.empty()) {
        auto entity = std::move(woken.front());
        woken.pop_front();
        auto parked = TRY(parked_events_for(connection, entity));
        for (auto const& event : parked) {
            auto context = context_for(event.record, organization_id, event.time_text);
            TRY(database(connection, connection.exec("SAVEPOINT apply_parked")));
            auto applied = decode_and_apply(connection, context);
            if (!applied) {
                // A database fault says nothing about the event itself, so its pending row is not
                // removed and the run ends here.
                if (applied.error().kind == EventFault::Kind::Database)
                    return std::unexpected(std::move(applied).error());
                // ROLLBACK TO undoes the event's writes but leaves the savepoint open, so the
                // RELEASE below is needed after a refusal as well as after a success.
                TRY(database(connection, connection.exec("ROLLBACK TO apply_parked")));
            } else if (*applied) {
                woken.push_back(std::move(**applied));
            }
            TRY(database(connection, connection.exec("RELEASE apply_parked")));
            // Done after the savepoint is closed, so the removal is not undone with a refused
            // event.
            TRY(remove_parked(connection, context.id_text));
        }
    }
    return {};
}

}

// Two levels of optional come back: the outer is empty for an entity type that sync does not
// carry, the inner for a field the record's table does not list. Both give the same error, for
// example "unknown field mapping: debtor.foo".
Result<std::string_view> map_wire_field(std::string_view entity_type, std::string_view field_name)
{
    auto column = visit_synced_record(entity_type, [&](auto const& synced) -> std::optional<std::string_view> {
        // Every record takes its soft deletion.
        if (field_name == "deleted")
            return std::string_view("deleted");
        return column_of_sync_field(synced.columns, field_name);
    });
    if (column && *column)
        return **column;
    return fail(fmt::format("unknown field mapping: {}.{}", entity_type, field_name));
}

// Empty for a type that sync does not carry; apply_entity_updated relies on this to refuse such
// events.
std::optional<std::string_view> entity_table(std::string_view entity_type)
{
    return visit_synced_record(entity_type, [](auto const& synced) { return synced.table; });
}

// Works with any prepared query whose first parameter is the value sought; the answer is just
// whether a first row comes back. The statement is not reset here.
Result<bool> row_exists(Statement& statement, std::string_view value)
{
    statement.bind(1, value);
    return statement.step();
}

// The type alone selects the decoder, and with it the alternative that decoded_as later expects,
// so this switch and the one in apply_one must agree. No default is given; the last line catches
// an enum value outside the listed ones.
Result<DecodedPayload> decode_event_payload(SyncEventType type, ByteView payload)
{
    switch (type) {
    case SyncEventType::DebtorCreated:
        return decode_received(DEBTOR_SYNC, payload);
    case SyncEventType::ActionCreated:
        return decode_received(ACTION_SYNC, payload);
    case SyncEventType::CommunicationLogged:
        return decode_received(COMMUNICATION_SYNC, payload);
    case SyncEventType::EntityUpdated:
        return decode_entity_updated(payload);
    case SyncEventType::ConnectorEnabled:
        return decode_connector_enabled(payload);
    case SyncEventType::ConnectorDisabled:
        return decode_connector_disabled(payload);
    case SyncEventType::ConnectorCredentialReplaced:
        return decode_connector_credential_replaced(payload);
    }
    return fail("unknown event type");
}

// A refusal or fault is returned before any parked event is woken. Once the event has been
// applied, a database fault while waking others is returned as this event's result.
Applied<void> apply_sync_event(Connection& connection, std::string const& organization_id, EventRecord const& record)
{
    auto context = context_for(record, organization_id, event_time_text(record.created_at));
    auto created = TRY(decode_and_apply(connection, context));
    if (created)
        TRY(apply_parked(connection, organization_id, std::move(*created)));
    return {};
}

// For a caller that has decoded the payload already, which saves decoding it twice. Parked events
// woken from here are still decoded from their stored bytes.
Applied<void> apply_sync_event(
    Connection& connection, std::string const& organization_id, EventRecord const& record, DecodedPayload payload)
{
    auto context = context_for(record, organization_id, event_time_text(record.created_at));
    auto created = TRY(apply_one(connection, context, std::move(payload)));
    if (created)
        TRY(apply_parked(connection, organization_id, std::move(*created)));
    return {};
}

}
