/*
 * Records changes in sync_events, and keeps this database's identity and counters in sync_state
 * and the last winner of each field in entity_field_state. append_sync_event drives a local write:
 * it obtains the device id, advances both counters, inserts the event and then points each named
 * field at it, all with one timestamp. These are separate statements and no transaction is begun
 * here, so only the caller's transaction keeps them together. The other functions convert types to
 * and from their stored text and read the three tables back.
 */
#include "database/change_log.h"

#include "base/hex.h"
#include "base/random.h"
#include "base/timestamps.h"
#include "base/uuid.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tarnu {

namespace {

// Indexed by wire code minus one, so the order must follow SyncEventType: ActionCreated has code 3
// and its text sits at index 2.
constexpr std::array<std::string_view, 7> EVENT_TYPE_TEXTS {
    "DEBTOR_CREATED",
    "ENTITY_UPDATED",
    "ACTION_CREATED",
    "COMMUNICATION_LOGGED",
    "CONNECTOR_ENABLED",
    "CONNECTOR_DISABLED",
    "CONNECTOR_CREDENTIAL_REPLACED",
};

// Indexed by the enumerator's own value, which starts at 0, unlike the event types above.
constexpr std::array<std::string_view, 4> ENTITY_TYPE_TEXTS { "debtor", "action", "communication", "connector" };

// Stores a fresh random id with both counters at 0, so the first append takes sequence 1 and clock
// 1. It only inserts; ensure_device_id has to remove an unusable row beforehand.
Result<DeviceId> create_device_id(Connection& connection, std::string const& organization_id)
{
    // Checked before the id is filled, so that a failed libsodium start becomes an error and no
    // identity is stored.
    if (!sodium_ready())
        return fail("random source unavailable: sodium_init failed");
    DeviceId id;
    fill_random(id);
    auto now = now_rfc3339();
    auto insert = TRY(connection.prepare("INSERT INTO sync_state (device_id, organization_id, sequence_counter, "
                                         "logical_clock, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY(insert.bind_blob(1, id)
            .bind(2, organization_id)
            .bind(3, std::int64_t { 0 })
            .bind(4, std::int64_t { 0 })
            .bind(5, now)
            .run());
    return id;
}

// Columns are read by position, so the indexes must match EVENT_COLUMNS_SQL, from id at 0 to
// local_received_at at 10. A column added there in the middle shifts every index after it.
Result<SyncEvent> read_event_row(Statement const& row)
{
    SyncEvent event;
    event.id = TRY(row.text(0));
    event.organization_id = TRY(row.text(1));
    event.device_id = TRY(row.blob(2));
    event.event_type = TRY(row.text(3));
    event.entity_type = TRY(row.text(4));
    event.entity_id = TRY(row.optional_text(5));
    event.payload = TRY(row.blob(6));
    event.sequence = TRY(row.integer(7));
    event.logical_clock = TRY(row.integer(8));
    event.created_at = TRY(row.text_lenient(9));
    event.local_received_at = TRY(row.text_lenient(10));
    return event;
}

constexpr std::string_view SELECT_DEVICE_ID_SQL = "SELECT device_id FROM sync_state LIMIT 1";
constexpr std::string_view DELETE_SYNC_STATE_SQL = "DELETE FROM sync_state";
constexpr std::string_view SELECT_COUNTERS_SQL = "SELECT sequence_counter, logical_clock FROM sync_state LIMIT 1";
constexpr std::string_view SELECT_SYNC_STATE_SQL
    = "SELECT device_id, organization_id, sequence_counter, logical_clock, updated_at FROM sync_state LIMIT 1";
constexpr std::string_view SELECT_FIELD_STATE_SQL
    = "SELECT entity_type, entity_id, field_name, winning_event_id, winning_logical_clock, winning_device_id, "
      "winning_sequence, updated_at FROM entity_field_state "
      "WHERE entity_type = ?1 AND entity_id = ?2 AND field_name = ?3";

// Ends in a space because the list functions append their WHERE or ORDER BY text directly to it.
constexpr std::string_view EVENT_COLUMNS_SQL
    = "SELECT id, organization_id, device_id, event_type, entity_type, entity_id, "
      "payload, sequence, logical_clock, created_at, local_received_at "
      "FROM sync_events ";

}

std::string device_id_hex(ByteView device_id) { return encode_hex(device_id); }

std::string_view sync_event_type_text(SyncEventType type)
{
    // Expects a code from 1 to 7; 0 would wrap round to a huge index. Raw numbers should come
    // through sync_event_type_from_code, which checks that range.
    return EVENT_TYPE_TEXTS[static_cast<std::size_t>(type) - 1];
}

std::optional<SyncEventType> parse_sync_event_type(std::string_view text)
{
    // The comparison is exact, including case. A match at index 4, CONNECTOR_ENABLED, gives code
    // 5.
    for (std::size_t i = 0; i < EVENT_TYPE_TEXTS.size(); ++i)
        if (EVENT_TYPE_TEXTS[i] == text)
            return static_cast<SyncEventType>(i + 1);
    return std::nullopt;
}

std::optional<SyncEventType> sync_event_type_from_code(std::uint8_t code)
{
    // The range is checked before the cast, because a cast accepts any byte and would pass on a
    // value that has no entry in the text table.
    if (code < 1 || code > EVENT_TYPE_TEXTS.size())
        return std::nullopt;
    return static_cast<SyncEventType>(code);
}

std::string_view sync_entity_type_text(SyncEntityType type)
{
    return ENTITY_TYPE_TEXTS[static_cast<std::size_t>(type)];
}

std::optional<SyncEntityType> parse_sync_entity_type(std::string_view text)
{
    // Index and value are equal here, with no offset: "communication" at index 2 becomes
    // Communication.
    for (std::size_t i = 0; i < ENTITY_TYPE_TEXTS.size(); ++i)
        if (ENTITY_TYPE_TEXTS[i] == text)
            return static_cast<SyncEntityType>(i);
    return std::nullopt;
}

Result<DeviceId> ensure_device_id(Connection& connection, std::string const& organization_id)
{
    bool replace_existing = false;
    {
        // The block ends the lifetime of the query's result before the DELETE and INSERT below
        // write to the same table.
        auto select = TRY(query_one(connection, SELECT_DEVICE_ID_SQL));
        if (select) {
            auto stored = select->optional_blob(0);
            // The result of optional_blob is tested here and not passed through TRY, so a value
            // that cannot be read as a blob leads to a replacement and not to an error. The length
            // must match before the copy, because id has room for exactly 16 bytes.
            if (stored && *stored && (*stored)->size() == DeviceId {}.size()) {
                DeviceId id;
                std::copy((*stored)->begin(), (*stored)->end(), id.begin());
                return id;
            }
            // A NULL, a non-blob or a blob of the wrong length cannot name this device, and a
            // row left beside the new one would keep being read first: remove it.
            replace_existing = true;
        }
    }
    // The whole row goes, counters included, so the new identity counts from 0 again and does not
    // continue the sequence of the old one.
    if (replace_existing)
        TRY(connection.exec(DELETE_SYNC_STATE_SQL));
    return create_device_id(connection, organization_id);
}

Result<std::string> append_sync_event(Connection& connection, std::string const& organization_id,
    std::string_view event_type, std::string_view entity_type, std::string const& entity_id,
    std::span<std::uint8_t const> payload, std::vector<std::string> const& field_names)
{
    // An event that cannot travel would stop every later event at each session; the caller
    // rolls back, so the record write stores nothing.
    if (auto size = payload.size() + entity_id.size(); size > MAX_CHANGE_BYTES)
        return fail(
            fmt::format("Record too large to synchronize: {} bytes of change (max {})", size, MAX_CHANGE_BYTES));
    // Has to come before the counters are read: on a new database this call creates the row that
    // SELECT_COUNTERS_SQL then finds.
    auto device_id = TRY(ensure_device_id(connection, organization_id));

    std::int64_t sequence;
    std::int64_t logical_clock;
    {
        auto counters = TRY(query_row(connection, SELECT_COUNTERS_SQL));
        sequence = TRY(counters.integer(0));
        logical_clock = TRY(counters.integer(1));
    }
    // Tested before the increment, because overflow of a signed integer is undefined behaviour. A
    // stored counter one below the limit can still be used and brings it to the limit; the next
    // append is refused.
    constexpr auto LIMIT = std::numeric_limits<std::int64_t>::max();
    if (sequence == LIMIT || logical_clock == LIMIT)
        return fail("sync counters exhausted: sequence or logical clock at the 64-bit limit");
    // The stored counters are those of the last local event: with 41 stored, this event gets
    // sequence 42, and 42 is written back. The clock moves by one in the same way but is a
    // separate value.
    ++sequence;
    ++logical_clock;
    auto now = now_rfc3339();

    // There is no WHERE clause, as the table is meant to hold one row. The counters are advanced
    // before the event is inserted, so if a later step fails, only the caller's rollback takes
    // them back.
    auto update
        = TRY(connection.prepare("UPDATE sync_state SET sequence_counter = ?1, logical_clock = ?2, updated_at = ?3"));
    TRY(update.bind(1, sequence).bind(2, logical_clock).bind(3, now).run());

    auto event_id = uuid_v7();
    // The row is filled by position in the member order of SyncEventRow. Neighbours such as
    // sequence and logical_clock share a type, so a swapped pair would still compile.
    TRY(insert_sync_event(connection,
        { event_id, organization_id, device_id, event_type, entity_type, entity_id, payload, sequence, logical_clock,
            now, now }));

    // A local change always takes the field over; received events are compared by the engine.
    for (auto const& field_name : field_names)
        TRY(write_field_winner(
            connection, entity_type, entity_id, field_name, event_id, logical_clock, device_id, sequence, now));
    // With an empty field_names no register is written, but the event is logged and its id
    // returned all the same.
    return event_id;
}

Result<void> insert_sync_event(Connection& connection, SyncEventRow const& row)
{
    auto insert = TRY(connection.prepare(
        "INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, entity_id, payload, "
        "sequence, logical_clock, created_at, local_received_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    // The parameter numbers follow the column list above. Several neighbouring values have the
    // same type, so the column list, the numbers and the members must be changed together.
    TRY(insert.bind(1, row.id)
            .bind(2, row.organization_id)
            .bind_blob(3, row.device_id)
            .bind(4, row.event_type)
            .bind(5, row.entity_type)
            .bind(6, row.entity_id)
            .bind_blob(7, row.payload)
            .bind(8, row.sequence)
            .bind(9, row.logical_clock)
            .bind(10, row.created_at)
            .bind(11, row.local_received_at)
            .run());
    return {};
}

Result<void> write_field_winner(Connection& connection, std::string_view entity_type, std::string_view entity_id,
    std::string_view field_name, std::string_view event_id, std::int64_t logical_clock,
    std::span<std::uint8_t const> device_id, std::int64_t sequence, std::string_view updated_at)
{
    // One statement covers both cases: the first event for a field inserts its register, and a
    // later one overwrites it. The winner columns are replaced together, so they describe a single
    // event and never a mix of two. SQLite accepts this ON CONFLICT clause only if the three key
    // columns have a unique index or primary key.
    auto upsert = TRY(connection.prepare(
        "INSERT INTO entity_field_state (entity_type, entity_id, field_name, winning_event_id, "
        "winning_logical_clock, winning_device_id, winning_sequence, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (entity_type, entity_id, field_name) DO UPDATE SET "
        "winning_event_id = excluded.winning_event_id, winning_logical_clock = excluded.winning_logical_clock, "
        "winning_device_id = excluded.winning_device_id, winning_sequence = excluded.winning_sequence, "
        "updated_at = excluded.updated_at"));
    TRY(upsert.bind(1, entity_type)
            .bind(2, entity_id)
            .bind(3, field_name)
            .bind(4, event_id)
            .bind(5, logical_clock)
            .bind_blob(6, device_id)
            .bind(7, sequence)
            .bind(8, updated_at)
            .run());
    return {};
}

Result<std::string> append_sync_event(Connection& connection, std::string const& organization_id,
    SyncEventType event_type, SyncEntityType entity_type, std::string const& entity_id,
    std::span<std::uint8_t const> payload, std::vector<std::string> const& field_names)
{
    // The converted arguments are string views, so this picks the text overload and does not call
    // itself.
    return append_sync_event(connection, organization_id, sync_event_type_text(event_type),
        sync_entity_type_text(entity_type), entity_id, payload, field_names);
}

Result<std::optional<SyncStateRow>> read_sync_state(Connection& connection)
{
    auto select = TRY(query_one(connection, SELECT_SYNC_STATE_SQL));
    // A table without a row is a success with an empty optional, so callers can tell it from a
    // failed query.
    if (!select)
        return std::optional<SyncStateRow>();
    SyncStateRow row;
    // A NULL id becomes an empty vector, so a row that ensure_device_id would replace can still be
    // looked at.
    row.device_id = TRY(select->optional_blob(0)).value_or(std::vector<std::uint8_t>());
    row.organization_id = TRY(select->text(1));
    row.sequence_counter = TRY(select->integer(2));
    row.logical_clock = TRY(select->integer(3));
    row.updated_at = TRY(select->optional_text_lenient(4));
    return std::optional<SyncStateRow>(std::move(row));
}

Result<std::vector<SyncEvent>> list_entity_sync_events(
    Connection& connection, std::string_view entity_type, std::string_view entity_id)
{
    // The sequence only breaks ties between equal clocks: clock 4 with sequence 30 comes before
    // clock 5 with sequence 2, which comes before clock 5 with sequence 9. Two devices can produce
    // the same pair, and the order of such events is not fixed.
    auto select = TRY(connection.prepare(
        std::string(EVENT_COLUMNS_SQL) + "WHERE entity_type = ?1 AND entity_id = ?2 ORDER BY logical_clock, sequence"));
    select.bind(1, entity_type).bind(2, entity_id);
    std::vector<SyncEvent> events;
    while (TRY(select.step()))
        events.push_back(TRY(read_event_row(select)));
    return events;
}

Result<std::vector<SyncEvent>> list_sync_events(Connection& connection)
{
    // Events of all devices are mixed in one list, since the order looks at clocks and sequences
    // and not at the origin.
    auto select = TRY(connection.prepare(std::string(EVENT_COLUMNS_SQL) + "ORDER BY logical_clock, sequence"));
    std::vector<SyncEvent> events;
    while (TRY(select.step()))
        events.push_back(TRY(read_event_row(select)));
    return events;
}

Result<std::optional<EntityFieldState>> read_entity_field_state(
    Connection& connection, std::string_view entity_type, std::string_view entity_id, std::string_view field_name)
{
    // The arguments fill ?1 to ?3 in this order. They are the key that write_field_winner upserts
    // on, so at most one row matches.
    auto select = TRY(query_one(connection, SELECT_FIELD_STATE_SQL, entity_type, entity_id, field_name));
    if (!select)
        return std::optional<EntityFieldState>();
    EntityFieldState state;
    state.entity_type = TRY(select->text(0));
    state.entity_id = TRY(select->text(1));
    state.field_name = TRY(select->text(2));
    state.winning_event_id = TRY(select->text(3));
    state.winning_logical_clock = TRY(select->integer(4));
    state.winning_device_id = TRY(select->blob(5));
    state.winning_sequence = TRY(select->integer(6));
    state.updated_at = TRY(select->optional_text_lenient(7));
    return std::optional<EntityFieldState>(std::move(state));
}

}
