/*
 * Exercises the change log against a real SQLite database. One append is expected to write a
 * sync_events row, advance the sequence and logical clock held in sync_state, and record the event
 * as winner of each named field in entity_field_state. The ChangeLog fixture supplies the database
 * and a short append helper; tests then read the tables back through the list and read functions
 * or plain SQL. Transactions belong to the caller, so rollback tests check that all three tables
 * go back together. Further tests cover the device identity, two competing connections and the
 * fixed vocabularies, the last of which need no database.
 */
#include "database/change_log.h"

#include "base/timestamps.h"
#include "base/uuid.h"
#include "db_fixture.h"
#include "records/debtors.h"
#include "text_shapes.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace tarnu;
using namespace tarnu::test;

namespace {

// GoogleTest builds a new fixture object for every test, so m_database is constructed anew each
// time and a test must set up the rows it relies on itself.
class ChangeLog : public testing::Test {
protected:
    // Another connection to the same file, as the synchronization engine holds.
    Connection open() { return m_database.open_second_connection(); }

    // The connection that the helpers below use. A test that needs lock contention takes a second
    // one from open().
    Connection& db() { return m_database.db(); }

    // Appends an ENTITY_UPDATED event for a debtor of org-1 and returns its id. It opens no
    // transaction, so a test can group several calls in one of its own and commit or roll them
    // back together. Tests that expect a refusal call append_sync_event directly, because here an
    // error counts as a test failure.
    std::string append(std::string const& entity_id, std::vector<std::string> const& fields = { "name" },
        std::vector<std::uint8_t> const& payload = { 1, 2, 3 })
    {
        auto id = append_sync_event(
            db(), "org-1", SyncEventType::EntityUpdated, SyncEntityType::Debtor, entity_id, payload, fields);
        // The error text is streamed only when the check fails, so error() is not read from a
        // successful result. The check is not fatal: the test goes on with an empty id.
        EXPECT_TRUE(id.has_value()) << id.error();
        return id.value_or("");
    }

    // The result has two layers: the outer one tells whether the query ran, the inner optional
    // whether sync_state holds a row. A missing row is reported as a failure and then replaced by
    // a default SyncStateRow, so the test can go on.
    SyncStateRow state()
    {
        auto row = read_sync_state(db());
        EXPECT_TRUE(row.has_value()) << row.error();
        EXPECT_TRUE(row->has_value());
        return row->value_or(SyncStateRow {});
    }

    // A failed query becomes -1. No test here expects that number, so a broken statement shows up
    // as a mismatch and cannot pass for a count of 0.
    std::int64_t count(std::string const& sql) { return db().query_integer(sql).value_or(-1); }

    // The fixture outlives the test body, so transactions and second connections held as locals
    // are gone before this member is destroyed.
    TestDatabase m_database;
};

}

// The append creates the device identity when none is stored, so callers need not call
// ensure_device_id first. The stored counters hold the last number used, not the next one: after
// one append both the event and sync_state say 1.
TEST_F(ChangeLog, first_append_creates_the_device_identity_and_writes_sequence_and_clock_1)
{
    EXPECT_FALSE(read_sync_state(db()).value().has_value());
    // Zero bytes at both ends and 0xff in between would be cut short or altered if the payload
    // were handled as a C string or as text.
    std::vector<std::uint8_t> payload { 0x00, 0xff, 0x10, 0x00 };
    auto tx = Transaction::begin(db()).value();
    // Event and entity type can be given as their stored texts, as here, or as enum values, as in
    // the append helper.
    auto id = append_sync_event(db(), "org-1", "DEBTOR_CREATED", "debtor", "debtor-1", payload,
        { "name", "surname", "email", "phone", "data_json" });
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(tx.commit().has_value());

    auto row = state();
    EXPECT_EQ(row.device_id.size(), 16u);
    EXPECT_EQ(row.organization_id, "org-1");
    EXPECT_EQ(row.sequence_counter, 1);
    EXPECT_EQ(row.logical_clock, 1);

    auto events = list_sync_events(db()).value();
    ASSERT_EQ(events.size(), 1u);
    auto const& event = events[0];
    EXPECT_EQ(event.id, *id);
    EXPECT_TRUE(has_shape(event.id, UUID_SHAPE, '7')) << event.id;
    EXPECT_EQ(event.organization_id, "org-1");
    EXPECT_EQ(event.device_id, row.device_id);
    EXPECT_EQ(event.event_type, "DEBTOR_CREATED");
    EXPECT_EQ(event.entity_type, "debtor");
    EXPECT_EQ(event.entity_id, "debtor-1");
    EXPECT_EQ(event.payload, payload);
    EXPECT_EQ(event.sequence, 1);
    EXPECT_EQ(event.logical_clock, 1);
    EXPECT_TRUE(is_program_timestamp(event.created_at)) << event.created_at;
    // One time serves the event, the counters and every field row of the call.
    EXPECT_EQ(event.local_received_at, event.created_at);
    EXPECT_EQ(row.updated_at, event.created_at);
    // Each field named in the append has a winner row of its own, and all five repeat the id,
    // clock, device and sequence of the same event.
    for (auto field : { "name", "surname", "email", "phone", "data_json" }) {
        SCOPED_TRACE(field);
        auto winner = read_entity_field_state(db(), "debtor", "debtor-1", field).value();
        ASSERT_TRUE(winner.has_value());
        EXPECT_EQ(winner->winning_event_id, *id);
        EXPECT_EQ(winner->winning_logical_clock, 1);
        EXPECT_EQ(winner->winning_device_id, row.device_id);
        EXPECT_EQ(winner->winning_sequence, 1);
        EXPECT_EQ(winner->updated_at, event.created_at);
    }
    // SQLite keeps a storage class for each value, so a column's declaration does not prove what
    // was stored. The expression gives 1 only when both values are blobs; one event exists, so one
    // row answers.
    EXPECT_EQ(count("SELECT typeof(device_id) = 'blob' AND typeof(payload) = 'blob' FROM sync_events"), 1);
}

// Each append must see the counters left by the one before it, although nothing is committed yet.
// Fifty quick appends may also share a timestamp, and comparing neighbouring ids shows that they
// still sort in order of creation.
TEST_F(ChangeLog, appends_in_one_transaction_get_consecutive_sequences_and_increasing_ids)
{
    auto tx = Transaction::begin(db()).value();
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back(append("debtor-1"));
    ASSERT_TRUE(tx.commit().has_value());
    auto events = list_sync_events(db()).value();
    ASSERT_EQ(events.size(), 50u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The list is expected in sequence order and numbering starts at 1, so index 0 holds
        // sequence 1 and index 49 holds sequence 50.
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(events[i].logical_clock, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(events[i].id, ids[i]);
        if (i > 0) {
            EXPECT_LT(events[i - 1].id, events[i].id);
        }
    }
    EXPECT_EQ(state().sequence_counter, 50);
}

// The field list decides only which winner rows are written. The event itself is logged and
// numbered even when the list names nothing.
TEST_F(ChangeLog, an_empty_field_list_writes_the_event_and_no_field_rows)
{
    append("debtor-1", {});
    EXPECT_EQ(count("SELECT count(*) FROM sync_events"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM entity_field_state"), 0);
}

// A local write is not compared with the stored winner. The name row is forced to clock 900 while
// this device's own clock stands at 1; the next append gets clock 2 and sequence 2 and still takes
// the field. The new clock comes from sync_state, so the 900 in a field row does not raise it.
TEST_F(ChangeLog, a_local_event_takes_over_a_field_whatever_the_stored_winner)
{
    append("debtor-1", { "name", "phone" });
    // A received event with a far higher clock had won the name field.
    ASSERT_TRUE(db().exec("UPDATE entity_field_state SET winning_event_id = 'remote', winning_logical_clock = 900, "
                          "winning_device_id = X'ffffffffffffffffffffffffffffffff', winning_sequence = 77 "
                          "WHERE field_name = 'name'")
                    .has_value());
    auto id = append("debtor-1", { "name" });
    auto name = read_entity_field_state(db(), "debtor", "debtor-1", "name").value().value();
    EXPECT_EQ(name.winning_event_id, id);
    EXPECT_EQ(name.winning_logical_clock, 2);
    EXPECT_EQ(name.winning_device_id, state().device_id);
    EXPECT_EQ(name.winning_sequence, 2);
    // The second append did not name phone, so that row still points to the first event.
    auto phone = read_entity_field_state(db(), "debtor", "debtor-1", "phone").value().value();
    EXPECT_EQ(phone.winning_sequence, 1);
    // Two rows remain, name and phone: taking over a field replaces its row and does not add
    // another.
    EXPECT_EQ(count("SELECT count(*) FROM entity_field_state"), 2);
}

TEST_F(ChangeLog, a_rolled_back_transaction_takes_its_counters_and_rows_with_it)
{
    append("debtor-1");
    {
        // The transaction leaves this scope without a commit, which rolls back both appends
        // together with the counter values 2 and 3 that they had used.
        auto tx = Transaction::begin(db()).value();
        append("debtor-2", { "name", "email" });
        append("debtor-2", { "name" });
    }
    EXPECT_EQ(state().sequence_counter, 1);
    EXPECT_EQ(state().logical_clock, 1);
    EXPECT_EQ(count("SELECT count(*) FROM sync_events"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM entity_field_state WHERE entity_id = 'debtor-2'"), 0);
    // The counter is back at 1, so this append gets sequence 2. A rolled back change leaves no gap
    // in the numbering.
    append("debtor-3");
    auto events = list_sync_events(db()).value();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].sequence, 2);
}

TEST_F(ChangeLog, a_failing_insert_fails_the_append_and_the_callers_rollback_restores_the_counters)
{
    // Creating the identity uses up no number: the counter stays at 0, so the append below will
    // choose sequence 1, which the row inserted by hand already holds for this device.
    auto device = ensure_device_id(db(), "org-1").value();
    // An event already holds this device's next sequence number.
    auto insert = db().prepare("INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, "
                               "payload, sequence, logical_clock, created_at, local_received_at) "
                               "VALUES ('taken', 'org-1', ?1, 'ENTITY_UPDATED', 'debtor', X'', 1, 1, 't', 't')");
    ASSERT_TRUE(insert->bind_blob(1, device).run().has_value());
    {
        auto tx = Transaction::begin(db()).value();
        auto id = append_sync_event(db(), "org-1", SyncEventType::EntityUpdated, SyncEntityType::Debtor, "debtor-1",
            std::vector<std::uint8_t> {}, { "name" });
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), "UNIQUE constraint failed: sync_events.device_id, sync_events.sequence");
    }
    // Whatever the failed append had written is undone by the caller's transaction, which ended
    // without a commit. A caller that gets an error from an append should therefore roll back too.
    EXPECT_EQ(state().sequence_counter, 0);
    EXPECT_EQ(count("SELECT count(*) FROM entity_field_state"), 0);
}

// 9223372036854775807 is the largest signed 64-bit value, so the next number cannot be
// represented. Either counter at that limit is enough to refuse the append.
TEST_F(ChangeLog, counters_at_the_64_bit_limit_fail_the_append_instead_of_wrapping)
{
    append("debtor-1");
    for (auto column : { "sequence_counter", "logical_clock" }) {
        SCOPED_TRACE(column);
        // Both counters go back to 5 first, so that only the column under test is at the limit.
        // Without this the second pass would still find sequence_counter exhausted and prove
        // nothing about logical_clock.
        ASSERT_TRUE(db().exec("UPDATE sync_state SET sequence_counter = 5, logical_clock = 5").has_value());
        ASSERT_TRUE(db().exec(std::string("UPDATE sync_state SET ") + column + " = 9223372036854775807").has_value());
        auto id = append_sync_event(db(), "org-1", "ENTITY_UPDATED", "debtor", "d", std::vector<std::uint8_t> {}, {});
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error(), "sync counters exhausted: sequence or logical clock at the 64-bit limit");
    }
    // Only the event from the first append exists; neither refused call stored one.
    EXPECT_EQ(count("SELECT count(*) FROM sync_events"), 1);
}

TEST_F(ChangeLog, a_change_too_large_for_one_peer_frame_is_refused_and_the_largest_that_fits_is_stored)
{
    std::string const entity = "debtor-1";
    // The measured size is the payload plus the entity id. "debtor-1" has 8 bytes, so a payload of
    // MAX_CHANGE_BYTES - 8 lands exactly on the limit and is accepted; the field name "data" does
    // not count. One more byte gives MAX_CHANGE_BYTES + 1, the number in the expected message.
    std::vector<std::uint8_t> fits(MAX_CHANGE_BYTES - entity.size(), 0x61);
    append(entity, { "data" }, fits);
    fits.push_back(0x61);
    auto refused = append_sync_event(
        db(), "org-1", SyncEventType::EntityUpdated, SyncEntityType::Debtor, entity, fits, { "data" });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
        fmt::format(
            "Record too large to synchronize: {} bytes of change (max {})", MAX_CHANGE_BYTES + 1, MAX_CHANGE_BYTES));
    EXPECT_EQ(count("SELECT count(*) FROM sync_events"), 1);
    // No transaction surrounds the refused append here, so an unchanged counter shows that the
    // refusal itself uses up no sequence number.
    EXPECT_EQ(state().sequence_counter, 1);
}

// A debtor whose notes could never reach a peer is neither created nor updated.
TEST_F(ChangeLog, a_debtor_write_too_large_to_travel_fails_and_stores_nothing)
{
    // 17 MiB of notes is more than one change may hold, as the refusals below confirm.
    auto const huge = Json { { "notes", std::string(17 * 1024 * 1024, 'n') } };
    auto created = insert_debtor(db(), "org-1", DebtorInput { .name = "Ann", .surname = "Lee", .data = huge });
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().starts_with("Record too large to synchronize: ")) << created.error();
    // The size is refused by the change log, yet the debtor row and the audit entry must be
    // missing as well: the write succeeds or fails as a whole.
    EXPECT_EQ(count("SELECT count(*) FROM debtors"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM sync_events"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);

    // A debtor with small data is stored first, so the oversized update has an existing row that
    // it must leave alone.
    auto debtor = insert_debtor(db(), "org-1", DebtorInput { .name = "Ann", .surname = "Lee", .data = Json::object() });
    ASSERT_TRUE(debtor.has_value()) << debtor.error();
    auto updated = update_debtor(db(), "org-1", debtor->id,
        DebtorInput { .name = "Anne", .surname = "Lee", .data = huge });
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(updated.error().starts_with("Record too large to synchronize: ")) << updated.error();
    auto stored = get_debtor(db(), "org-1", debtor->id);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // The new name alone would have fitted, but it travels with the notes in one update, so it is
    // not applied either.
    EXPECT_EQ(stored->name, "Ann");
    EXPECT_EQ(stored->data, Json::object());
    // This one event comes from the successful creation.
    EXPECT_EQ(count("SELECT count(*) FROM sync_events"), 1);
}

// An empty vector may have a null data pointer, and SQLite binds a null blob pointer as NULL. The
// typeof check tells the required empty blob from such a NULL, which a check of the length alone
// would state less clearly.
TEST_F(ChangeLog, empty_payload_is_stored_as_an_empty_blob)
{
    append("debtor-1", { "name" }, {});
    EXPECT_EQ(count("SELECT count(*) FROM sync_events WHERE typeof(payload) = 'blob' AND length(payload) = 0"), 1);
}

// ---- device identity ------------------------------------------------------------------------

TEST_F(ChangeLog, a_stored_device_id_is_returned_unchanged_without_any_write)
{
    auto first = ensure_device_id(db(), "org-1").value();
    auto before = state();
    // The organization matters only when an identity is created. One exists by now, so org-2 is
    // ignored and the row keeps org-1.
    auto second = ensure_device_id(db(), "org-2").value();
    EXPECT_EQ(first, second);
    auto after = state();
    EXPECT_EQ(after.organization_id, "org-1");
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_EQ(count("SELECT count(*) FROM sync_state"), 1);
    // Sixteen bytes give 32 hexadecimal digits, all in lower case.
    EXPECT_EQ(device_id_hex(first).size(), 32u);
    EXPECT_EQ(device_id_hex(first).find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Only a blob of exactly 16 bytes counts as a device id. The cases cover wrong lengths, among them
// 17 as the nearest one above, and wrong storage classes: the text case spells 16 bytes in 32
// hexadecimal digits but is still not a blob.
TEST_F(ChangeLog, an_unusable_device_id_is_replaced_by_a_new_identity_with_counters_zero)
{
    struct Case {
        char const* name;
        char const* stored;  // SQL literal of the stored device id
    };
    Case const cases[] = {
        { "8-byte blob", "X'0102030405060708'" },
        { "empty blob", "X''" },
        { "17-byte blob", "X'0102030405060708090a0b0c0d0e0f1011'" },
        { "NULL", "NULL" },
        { "text", "'0102030405060708090a0b0c0d0e0f10'" },
        { "integer", "42" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so the rows of the previous one are cleared before a new
        // bad identity is planted.
        ASSERT_TRUE(
            db().exec("DELETE FROM sync_state; DELETE FROM sync_events; DELETE FROM entity_field_state").has_value());
        // Counters of 41 make a wrongly kept count visible: the append would then write sequence
        // 42, where a new identity must write 1.
        ASSERT_TRUE(db().exec(std::string("INSERT INTO sync_state (device_id, organization_id, sequence_counter, "
                                          "logical_clock) VALUES (")
                            + c.stored + ", 'org-old', 41, 41)")
                        .has_value());
        auto id = append("debtor-1");
        // The unusable row is replaced, not joined by a second one, and the new identity takes the
        // organization of the append in place of org-old.
        EXPECT_EQ(count("SELECT count(*) FROM sync_state"), 1);
        auto row = state();
        EXPECT_EQ(row.device_id.size(), 16u);
        EXPECT_EQ(row.organization_id, "org-1");
        EXPECT_EQ(row.sequence_counter, 1);
        auto events = list_sync_events(db()).value();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].sequence, 1);
        EXPECT_EQ(events[0].device_id, row.device_id);
        // The identity now holds: the next append keeps it.
        append("debtor-1");
        EXPECT_EQ(state().device_id, row.device_id);
        EXPECT_EQ(state().sequence_counter, 2);
    }
}

// A missing row is the normal first-use case and leads to a new identity. Any other query failure
// must reach the caller with its own text, and the append, which needs the identity, passes on the
// same error.
TEST_F(ChangeLog, ensure_device_id_passes_on_query_failures_other_than_no_row)
{
    ASSERT_TRUE(db().exec("DROP TABLE sync_state").has_value());
    auto id = ensure_device_id(db(), "org-1");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), "no such table: sync_state");
    auto appended = append_sync_event(db(), "org-1", "ENTITY_UPDATED", "debtor", "d", std::vector<std::uint8_t> {}, {});
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), "no such table: sync_state");
}

TEST_F(ChangeLog, ensure_device_id_reports_a_busy_database_when_it_must_write)
{
    auto other = open();
    // An immediate transaction takes the write lock at once. No identity is stored yet, so
    // ensure_device_id on the first connection has to write and runs into that lock.
    auto tx = Transaction::begin(other, TransactionKind::Immediate).value();
    // With no busy timeout SQLite reports the lock immediately. The other transaction lasts until
    // the end of this test, so waiting could not succeed.
    ASSERT_TRUE(db().query_integer("PRAGMA busy_timeout = 0").has_value());
    auto id = ensure_device_id(db(), "org-1");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), "database is locked");
}

// ---- two connections ------------------------------------------------------------------------

TEST_F(ChangeLog, writers_on_two_connections_share_one_gapless_sequence)
{
    // Each thread gets its own connection, so the two writers meet only in the database file and
    // its locks.
    auto other_db = open();
    constexpr int PER_THREAD = 20;
    auto writer = [&](Connection& connection, std::string entity) {
        for (int i = 0; i < PER_THREAD; ++i) {
            // Immediate: the append reads the counters before it writes them.
            auto tx = Transaction::begin(connection, TransactionKind::Immediate);
            ASSERT_TRUE(tx.has_value()) << tx.error();
            auto id = append_sync_event(connection, "org-1", SyncEventType::EntityUpdated, SyncEntityType::Debtor,
                entity, std::vector<std::uint8_t> { 1 }, { "name" });
            // A fatal assertion leaves only the function it stands in, here the writer. The
            // transaction of that round then ends without a commit.
            ASSERT_TRUE(id.has_value()) << id.error();
            ASSERT_TRUE(tx->commit().has_value());
        }
    };
    // std::thread copies its arguments, so std::ref is needed to pass the connection itself. No
    // identity exists at this point, and both threads race to create it.
    std::thread a(writer, std::ref(db()), "debtor-a");
    std::thread b(writer, std::ref(other_db), "debtor-b");
    // Both threads must finish before the events are read: all commits are then in place, and db()
    // is no longer used by the first thread.
    a.join();
    b.join();
    auto events = list_sync_events(db()).value();
    ASSERT_EQ(events.size(), 2u * PER_THREAD);
    std::set<std::vector<std::uint8_t>> devices;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The threads may take turns in any order, but their 40 events must carry the sequences 1
        // to 40 without a gap or a repeat.
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i + 1));
        devices.insert(events[i].device_id);
    }
    // Whichever writer came second had to find the identity created by the first; a second
    // identity would show up here as another device id.
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM sync_state"), 1);
}

// ---- vocabularies ---------------------------------------------------------------------------

TEST(SyncVocabulary, event_types_have_their_wire_codes_and_texts)
{
    // Codes and texts are literals, so reordering the enum or renaming a text fails this test.
    // Such a change would alter what stored events and peers already use.
    struct Case {
        SyncEventType type;
        std::uint8_t code;
        std::string_view text;
    };
    Case const cases[] = {
        { SyncEventType::DebtorCreated, 1, "DEBTOR_CREATED" },
        { SyncEventType::EntityUpdated, 2, "ENTITY_UPDATED" },
        { SyncEventType::ActionCreated, 3, "ACTION_CREATED" },
        { SyncEventType::CommunicationLogged, 4, "COMMUNICATION_LOGGED" },
        { SyncEventType::ConnectorEnabled, 5, "CONNECTOR_ENABLED" },
        { SyncEventType::ConnectorDisabled, 6, "CONNECTOR_DISABLED" },
        { SyncEventType::ConnectorCredentialReplaced, 7, "CONNECTOR_CREDENTIAL_REPLACED" },
    };
    // Each entry is checked in both directions, so a type that can be written can also be read
    // back.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sync_event_type_code(c.type), c.code);
        EXPECT_EQ(sync_event_type_text(c.type), c.text);
        EXPECT_EQ(parse_sync_event_type(c.text), c.type);
        EXPECT_EQ(sync_event_type_from_code(c.code), c.type);
    }
    // 0 and 8 lie just outside the codes 1 to 7 and must give no type. Texts are matched with
    // their case, so the lower-case spelling below is unknown too.
    EXPECT_EQ(sync_event_type_from_code(0), std::nullopt);
    EXPECT_EQ(sync_event_type_from_code(8), std::nullopt);
    EXPECT_EQ(parse_sync_event_type("entity_updated"), std::nullopt);
}

TEST(SyncVocabulary, entity_types_are_lower_case_texts)
{
    std::pair<SyncEntityType, std::string_view> const cases[] = {
        { SyncEntityType::Debtor, "debtor" },
        { SyncEntityType::Action, "action" },
        { SyncEntityType::Communication, "communication" },
        { SyncEntityType::Connector, "connector" },
    };
    for (auto const& [type, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sync_entity_type_text(type), text);
        EXPECT_EQ(parse_sync_entity_type(text), type);
    }
    // Matching is exact: another case or a mere beginning of a known text is not accepted.
    EXPECT_EQ(parse_sync_entity_type("Debtor"), std::nullopt);
    EXPECT_EQ(parse_sync_entity_type("debt"), std::nullopt);
}
