#include "sync/intake.h"

#include "base/timestamps.h"
#include "base/utf8.h"
#include "database/change_payloads.h"
#include "records/record_checks.h"
#include "records/synced_records.h"
#include "sync/apply.h"
#include "sync/lock_turns.h"
#include "sync/wire/limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <thread>

namespace tarnu {

namespace {

// Received counters stay below 2^62 so that this device, and every device the event reaches,
// can still number its own changes after taking the event in.
constexpr std::uint64_t COUNTER_LIMIT = std::uint64_t { 1 } << 62;
// And never far above this device's own: one event just under the limit would leave this
// device's next change numbered at it, which no peer takes in.
constexpr std::uint64_t LARGEST_JUMP = std::uint64_t { 1 } << 32;

// The other lists are the records' own, which their writers check too. No local write makes a
// connector event: the tiers are the intake's alone.
constexpr std::string_view TIERS[] { "TIER1", "TIER2" };

// A decoded required value of the record's column.
template <typename Record>
std::string text_of(SyncedRecord<Record> const& synced, StoredValues const& values, std::string_view column)
{
    return values[column_position(synced.columns, column)].value_or("");
}

// The payload's rules; `decoded` is decode_event_payload's of the same type.
Result<void> check_payload(SyncEventType type, SyncEntityType entity_type, DecodedPayload const& decoded)
{
    switch (type) {
    case SyncEventType::DebtorCreated: {
        auto const& debtor = std::get<StoredValues>(decoded);
        auto empty = [&](std::string_view column) {
            auto const& value = debtor[column_position(DEBTOR_SYNC.columns, column)];
            return !value || value->empty();
        };
        if (empty("name"))
            return fail("DEBTOR_CREATED: name is empty");
        if (empty("surname"))
            return fail("DEBTOR_CREATED: surname is empty");
        return {};
    }
    case SyncEventType::EntityUpdated: {
        auto const& changes = std::get<std::vector<FieldChange>>(decoded);
        for (auto const& change : changes) {
            if (change.field_name == "deleted" && change.field_value != "true")
                return fail("ENTITY_UPDATED: deleted must be set to true");
        }
        // Connectors change only through their own events, and no table holds one as an entity.
        if (entity_type == SyncEntityType::Connector)
            return fail(fmt::format("unknown entity type 0x{:02x}", entity_type_wire_code(entity_type)));
        auto entity_text = sync_entity_type_text(entity_type);
        for (auto const& change : changes)
            TRY(map_wire_field(entity_text, change.field_name));
        return {};
    }
    case SyncEventType::ActionCreated: {
        auto const& action = std::get<StoredValues>(decoded);
        auto value = [&](std::string_view column) { return text_of(ACTION_SYNC, action, column); };
        if (value("debtor_id").empty())
            return fail("ACTION_CREATED: debtor_id is empty");
        if (!is_one_of(value("type"), ACTION_TYPES))
            return fail("ACTION_CREATED: invalid action_type");
        if (!is_one_of(value("status"), ACTION_STATUSES))
            return fail("ACTION_CREATED: invalid status");
        return {};
    }
    case SyncEventType::CommunicationLogged: {
        auto const& communication = std::get<StoredValues>(decoded);
        auto value = [&](std::string_view column) { return text_of(COMMUNICATION_SYNC, communication, column); };
        if (!is_one_of(value("type"), COMMUNICATION_TYPES))
            return fail("COMMUNICATION_LOGGED: invalid communication_type");
        if (!is_one_of(value("direction"), COMMUNICATION_DIRECTIONS))
            return fail("COMMUNICATION_LOGGED: invalid direction");
        return {};
    }
    case SyncEventType::ConnectorEnabled: {
        auto const& connector = std::get<ConnectorEnabledPayload>(decoded);
        if (connector.connector_code.empty())
            return fail("CONNECTOR_ENABLED: connector_code is empty");
        if (!is_one_of(connector.tier, TIERS))
            return fail("CONNECTOR_ENABLED: invalid tier");
        if (connector.credential_value.empty())
            return fail("CONNECTOR_ENABLED: credential_value is empty");
        return {};
    }
    case SyncEventType::ConnectorDisabled: {
        auto const& connector = std::get<ConnectorDisabledPayload>(decoded);
        if (connector.connector_code.empty())
            return fail("CONNECTOR_DISABLED: connector_code is empty");
        return {};
    }
    case SyncEventType::ConnectorCredentialReplaced: {
        auto const& connector = std::get<ConnectorCredentialReplacedPayload>(decoded);
        if (connector.connector_code.empty())
            return fail("CONNECTOR_CREDENTIAL_REPLACED: connector_code is empty");
        if (connector.credential_value.empty())
            return fail("CONNECTOR_CREDENTIAL_REPLACED: credential_value is empty");
        return fail("CONNECTOR_CREDENTIAL_REPLACED is not taken in");
    }
    }
    return fail("unknown event type");
}

// The debtor a decoded ACTION_CREATED or COMMUNICATION_LOGGED belongs to and waits for; empty
// for a payload decoded as anything else.
template <typename Record> std::string owner_id(SyncedRecord<Record> const& synced, DecodedPayload const& decoded)
{
    auto const* values = std::get_if<StoredValues>(&decoded);
    return values ? text_of(synced, *values, "debtor_id") : std::string();
}

// The local counters before this event, creating this device's row when there is none.
struct LocalCounters {
    Bytes device_id;
    std::int64_t sequence_counter { 0 };
    std::int64_t logical_clock { 0 };
};

Result<LocalCounters> read_local_counters(Connection& connection, std::string const& organization_id)
{
    {
        auto row
            = TRY(query_one(connection, "SELECT device_id, sequence_counter, logical_clock FROM sync_state LIMIT 1"));
        if (row) {
            LocalCounters counters;
            counters.device_id = TRY(row->optional_blob(0)).value_or(Bytes());
            counters.sequence_counter = TRY(row->integer(1));
            counters.logical_clock = TRY(row->integer(2));
            return counters;
        }
    }
    auto device_id = TRY(ensure_device_id(connection, organization_id));
    return LocalCounters { Bytes(device_id.begin(), device_id.end()), 0, 0 };
}

bool jumps_too_far(std::uint64_t received, std::int64_t own)
{
    auto const base = static_cast<std::uint64_t>(std::max<std::int64_t>(own, 0));
    return received > base && received - base > LARGEST_JUMP;
}

// The received clock, or for an event of this device's own origin its sequence, lies more than
// LARGEST_JUMP above this device's counter.
bool jumps_past_counters(EventRecord const& record, LocalCounters const& counters)
{
    if (jumps_too_far(record.logical_clock, counters.logical_clock))
        return true;
    return record.device_id == counters.device_id && jumps_too_far(record.sequence, counters.sequence_counter);
}

Result<void> advance_counters(
    Connection& connection, LocalCounters const& counters, EventRecord const& record, std::string const& now)
{
    auto const remote_clock = static_cast<std::int64_t>(record.logical_clock);
    auto const next_after_remote
        = remote_clock == std::numeric_limits<std::int64_t>::max() ? remote_clock : remote_clock + 1;
    auto const clock = std::max(counters.logical_clock, next_after_remote);
    auto update = TRY(connection.prepare("UPDATE sync_state SET logical_clock = ?1, updated_at = ?2"));
    TRY(update.bind(1, clock).bind(2, now).run());

    auto const sequence = static_cast<std::int64_t>(record.sequence);
    if (record.device_id == counters.device_id && sequence > counters.sequence_counter) {
        auto own = TRY(connection.prepare("UPDATE sync_state SET sequence_counter = ?1"));
        TRY(own.bind(1, sequence).run());
    }
    return {};
}

// Whether the record the event refers to is present, so it can be applied now.
bool dependency_present(
    Connection& connection, SyncEventType type, EventRecord const& record, DecodedPayload const& decoded)
{
    switch (type) {
    case SyncEventType::ActionCreated:
        return received_row_present(connection, DEBTOR_SYNC, owner_id(ACTION_SYNC, decoded));
    case SyncEventType::CommunicationLogged:
        return received_row_present(connection, DEBTOR_SYNC, owner_id(COMMUNICATION_SYNC, decoded));
    case SyncEventType::EntityUpdated: {
        auto entity = entity_type_from_wire(record.entity_type);
        std::string id(record.entity_id.begin(), record.entity_id.end());
        return entity
            && visit_synced_record(sync_entity_type_text(*entity), [&](auto const& synced) {
                   return received_row_present(connection, synced, id);
               }).value_or(false);
    }
    default:
        return true;
    }
}

using Clock = std::chrono::steady_clock;

// Across the messages of a session: only the engine thread takes events in.
thread_local LockTurns t_lock_turns;

// How long a batch holds the engine's write gate before the next writer in line gets it: a few
// events, so that a turn of the gate's costs little beside them.
constexpr auto GATE_SLICE = std::chrono::milliseconds(10);

// A command of the agent waiting for the write lock goes first; the wait is bounded so a stream
// of commands cannot hold the intake forever either.
constexpr auto MOST_STEPPED_ASIDE = std::chrono::milliseconds(1000);

void before_event(LockTurns& turns)
{
    for (auto waited = Clock::now(); foreground_writer_waiting() && Clock::now() - waited < MOST_STEPPED_ASIDE;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    turns.begin(Clock::now());
}

void after_event(LockTurns& turns)
{
    if (auto pause = turns.end(Clock::now()); pause > Clock::duration::zero())
        std::this_thread::sleep_for(pause);
}

}

Result<DecodedPayload> check_event_content(EventRecord const& record)
{
    auto type = event_type_from_wire(record.event_type);
    if (!type)
        return fail("unknown event type");
    auto entity_type = entity_type_from_wire(record.entity_type);
    if (!entity_type)
        return fail(fmt::format("unknown entity type 0x{:02x}", record.entity_type));
    if (record.sequence >= COUNTER_LIMIT)
        return fail("sequence at or above 2^62");
    if (record.logical_clock >= COUNTER_LIMIT)
        return fail("logical_clock at or above 2^62");
    if (!is_utf8(record.entity_id))
        return fail("entity_id is not valid UTF-8");
    auto decoded = TRY(decode_event_payload(*type, record.payload));
    TRY(check_payload(*type, *entity_type, decoded));
    return decoded;
}

Result<void> park_pending_event(
    Connection& connection, std::string const& event_id_text, EventRecord const& record, DecodedPayload const& decoded)
{
    std::string awaited_type;
    std::string awaited_id;
    switch (event_type_from_wire(record.event_type).value_or(SyncEventType::DebtorCreated)) {
    case SyncEventType::EntityUpdated: {
        if (!is_utf8(record.entity_id))
            return fail("entity_id not UTF-8");
        auto entity = entity_type_from_wire(record.entity_type);
        if (!entity)
            return fail(fmt::format("unknown entity type 0x{:02x}", record.entity_type));
        awaited_type = sync_entity_type_text(*entity);
        awaited_id.assign(record.entity_id.begin(), record.entity_id.end());
        break;
    }
    case SyncEventType::ActionCreated:
        awaited_type = "debtor";
        awaited_id = owner_id(ACTION_SYNC, decoded);
        break;
    case SyncEventType::CommunicationLogged:
        awaited_type = "debtor";
        awaited_id = owner_id(COMMUNICATION_SYNC, decoded);
        break;
    default:
        return {};
    }
    auto insert = TRY(connection.prepare("INSERT INTO pending_events (event_id, reason, depends_on_entity_type, "
                                         "depends_on_entity_id, added_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY(insert.bind(1, event_id_text)
            .bind(2, "ENTITY_NOT_YET_PRESENT")
            .bind(3, awaited_type)
            .bind(4, awaited_id)
            .bind(5, now_rfc3339())
            .run());
    return {};
}

Result<IngestOutcome> ingest_event(
    Connection& connection, std::string const& organization_id, EventRecord const& record)
{
    // Content first: a refused event never takes the write lock.
    auto decoded = check_event_content(record);
    if (!decoded)
        return IngestOutcome::Rejected;
    auto const type = *event_type_from_wire(record.event_type);
    auto const entity_type = *entity_type_from_wire(record.entity_type);
    auto const id_text = event_id_text(record.event_id);

    auto transaction = TRY(Transaction::begin(connection, TransactionKind::Immediate));
    {
        auto duplicate = connection.prepare("SELECT 1 FROM sync_events WHERE id = ?1");
        if (duplicate && row_exists(*duplicate, id_text).value_or(false))
            return IngestOutcome::Duplicate;
    }

    auto const counters = TRY(read_local_counters(connection, organization_id));
    if (jumps_past_counters(record, counters))
        return IngestOutcome::Rejected;
    auto const now = now_rfc3339();
    TRY(advance_counters(connection, counters, record, now));

    {
        auto const entity_id
            = std::string_view(reinterpret_cast<char const*>(record.entity_id.data()), record.entity_id.size());
        auto const created_at = event_time_text(record.created_at);
        auto stored = insert_sync_event(connection,
            { id_text, organization_id, record.device_id, sync_event_type_text(type),
                sync_entity_type_text(entity_type), entity_id, record.payload,
                static_cast<std::int64_t>(record.sequence), static_cast<std::int64_t>(record.logical_clock), created_at,
                now });
        if (!stored) {
            // Another event already holds this origin's sequence: the event, not the database, is at fault.
            auto fault = classify_database_failure(connection, std::move(stored).error());
            if (fault.kind == EventFault::Kind::Refused)
                return IngestOutcome::Rejected;
            return fail(std::move(fault.text));
        }
    }

    if (dependency_present(connection, type, record, *decoded)) {
        auto applied = apply_sync_event(connection, organization_id, record, std::move(*decoded));
        if (!applied) {
            if (applied.error().kind == EventFault::Kind::Refused)
                return IngestOutcome::Rejected;
            return fail(std::move(applied).error().text);
        }
    } else {
        TRY(park_pending_event(connection, id_text, record, *decoded));
    }
    TRY(transaction.commit());
    return IngestOutcome::Accepted;
}

Result<std::vector<AckOutcome>> ingest_events(Connection& connection, std::string const& organization_id,
    std::span<EventRecord const> records, std::atomic<bool> const* stop, WriteGate* gate,
    IntakeProgress const& progress)
{
    std::vector<AckOutcome> outcomes;
    outcomes.reserve(records.size());
    std::unique_lock<WriteGate> held;
    auto slice_began = Clock::now();
    for (auto const& record : records) {
        // A message may hold many thousands of events; a stop must not wait for all of them.
        if (stop && stop->load())
            return fail(std::string(wire::STOP_REQUESTED));
        if (progress && !held)
            progress();
        if (gate && !held) {
            held = std::unique_lock(*gate);
            slice_began = Clock::now();
        }
        auto& turns = gate ? gate->turns : t_lock_turns;
        before_event(turns);
        auto outcome = ingest_event(connection, organization_id, record);
        after_event(turns);
        if (held && Clock::now() - slice_began >= GATE_SLICE)
            held.unlock();
        outcomes.push_back({ record.event_id, TRY(std::move(outcome)) });
    }
    return outcomes;
}

}
