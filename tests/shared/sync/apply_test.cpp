/*
 * Checks what received sync events do to the stored rows. The tests build events from an Origin
 * with a chosen logical clock, pass them through ingest_event and read the tables with SQL. A
 * field goes to the higher clock, and equal clocks are settled by the event's origin.
 * entity_field_state names the event that holds a field, and history_records keeps values that
 * lost. Connector events compete for the whole row instead of single fields. The last test calls
 * apply_sync_event directly, to see which kind of fault it reports.
 */
#include "sync/apply.h"

#include "database/audit.h"
#include "database/change_log.h"
#include "db_fixture.h"
#include "received_events.h"
#include "sync/intake.h"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

using test::Origin;

constexpr char const* ORG = "org-demo";

// Expects Accepted for a losing change too, because that outcome speaks of intake and not of
// winning. The same record must not be passed twice to one database, as the second time would
// count as Duplicate.
void receive(test::TestDatabase& database, EventRecord const& record)
{
    auto outcome = ingest_event(database.db(), ORG, record);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(*outcome, IngestOutcome::Accepted);
}

// Adds the quotes and escapes nothing, so the text must not contain an apostrophe. Callers pass
// generated ids.
std::string literal(std::string const& text) { return "'" + text + "'"; }

TEST(ApplyReceivedChanges, concurrent_edits_of_one_field_end_with_the_same_winner_in_either_order)
{
    Origin creator { 0x05 };
    Origin first { 0x01 };
    Origin second { 0x02 };  // differs from `first` only in the first byte
    std::string const debtor = uuid_v4();
    auto created = creator.debtor_created(debtor, 1);
    // Both edits carry clock 7, so the clock cannot decide and the origin has to: 0x02 wins over
    // 0x01.
    auto from_first = first.updated(SyncEntityType::Debtor, debtor, { { "email", "one@example.com" } }, 7);
    auto from_second = second.updated(SyncEntityType::Debtor, debtor, { { "email", "two@example.com" } }, 7);

    test::TestDatabase forward;
    test::TestDatabase backward;
    // Here the second edit displaces the first one. In the other database the second is already in
    // place and the first loses on arrival. Both orders must give the same email and leave the
    // first edit's value in history.
    for (auto const* event : { &created, &from_first, &from_second })
        receive(forward, *event);
    for (auto const* event : { &created, &from_second, &from_first })
        receive(backward, *event);

    for (auto* database : { &forward, &backward }) {
        EXPECT_EQ(database->query_text("SELECT email FROM debtors WHERE id = " + literal(debtor)), "two@example.com");
        EXPECT_EQ(database->query_text("SELECT losing_value FROM history_records WHERE entity_id = " + literal(debtor)),
            "one@example.com");
        // The register has to name the same event on both devices, because later changes are
        // measured against it; a difference here would let the devices drift apart afterwards.
        EXPECT_EQ(database->query_text("SELECT winning_event_id FROM entity_field_state WHERE entity_id = "
                      + literal(debtor) + " AND field_name = 'email'"),
            event_id_text(from_second.event_id));
    }
}

TEST(ApplyReceivedChanges, a_creation_registers_every_tracked_field_for_its_event)
{
    test::TestDatabase database;
    Origin remote { 0x01 };
    std::string const debtor = uuid_v4();
    // The missing data is stored as an empty JSON object, as the row below shows.
    auto created = remote.debtor_created(debtor, 3, "Ann", std::nullopt);
    receive(database, created);
    // In SQLite, joining with NULL gives NULL, so this comparison also proves that none of the
    // four columns is NULL.
    EXPECT_EQ(
        database.query_text("SELECT role || '/' || deleted || '/' || data || '/' || organization_id FROM debtors"),
        "DEBTOR/false/{}/org-demo");
    // A fixed moment in the past, so the row must have taken it from the event and not from the
    // clock of the receiving device.
    EXPECT_EQ(database.query_text("SELECT created_at FROM debtors"), "2023-11-14T22:13:20.123+00:00");
    EXPECT_EQ(
        database.count_rows("entity_field_state", "winning_event_id = " + literal(event_id_text(created.event_id))), 5);
    // The creation met no earlier values, so there is nothing to keep.
    EXPECT_EQ(database.count_rows("history_records"), 0);

    std::string const action = uuid_v4();
    receive(database, remote.action_created(action, debtor, 4));
    // The number of registers depends on the entity type: five for a debtor, seven for an action
    // and four for a communication.
    EXPECT_EQ(database.count_rows("entity_field_state", "entity_type = 'action'"), 7);
    receive(database, remote.communication_logged(uuid_v4(), debtor, 5));
    EXPECT_EQ(database.count_rows("entity_field_state", "entity_type = 'communication'"), 4);
}

// A second creation of a debtor that exists is merged field by field, not refused as a conflict.
// Clock 3 is below 50, so each of its five fields loses and leaves a history row, while the debtor
// keeps its values.
TEST(ApplyReceivedChanges, an_older_creation_of_a_present_debtor_loses_every_field)
{
    test::TestDatabase database;
    Origin newer { 0x02 };
    Origin older { 0x01 };
    std::string const debtor = uuid_v4();
    receive(database, newer.debtor_created(debtor, 50, "Ann"));
    auto late = older.debtor_created(debtor, 3, "Zed", "{\"x\":1}");
    receive(database, late);
    EXPECT_EQ(database.query_text("SELECT name FROM debtors"), "Ann");
    EXPECT_EQ(database.count_rows("history_records", "losing_event_id = " + literal(event_id_text(late.event_id))), 5);
    EXPECT_EQ(database.query_text("SELECT losing_value FROM history_records WHERE field_name = 'name'"), "Zed");
}

TEST(ApplyReceivedChanges, a_winning_change_keeps_the_former_value_only_when_it_differs)
{
    test::TestDatabase database;
    Origin remote { 0x01 };
    std::string const debtor = uuid_v4();
    receive(database, remote.debtor_created(debtor, 1));

    // A field sent without a value is a real change: it sets the column to NULL, and the former
    // address goes to history.
    receive(database, remote.updated(SyncEntityType::Debtor, debtor, { { "email", std::nullopt } }, 2));
    EXPECT_EQ(database.count_rows("debtors", "email IS NULL"), 1);
    EXPECT_EQ(
        database.query_text("SELECT losing_value FROM history_records WHERE field_name = 'email'"), "ann@example.com");

    // The name is already Ann, so there is no former value worth keeping. The register still moves
    // to this event, and a later change to the name has to beat clock 3, not clock 1.
    auto same = remote.updated(SyncEntityType::Debtor, debtor, { { "name", "Ann" } }, 3);
    receive(database, same);
    EXPECT_EQ(database.count_rows("history_records", "field_name = 'name'"), 0);
    EXPECT_EQ(database.query_text("SELECT winning_event_id FROM entity_field_state WHERE field_name = 'name'"),
        event_id_text(same.event_id));
}

// The seeded debtor has a row but no register for its name. With nothing to compare against, even
// clock 0 wins.
TEST(ApplyReceivedChanges, a_field_without_a_register_takes_the_first_change_whatever_its_clock)
{
    test::TestDatabase database;
    test::SeedDebtor seed;
    seed.name = "Old";
    auto debtor = database.seed_debtor(ORG, seed);
    Origin remote { 0x01 };
    receive(database, remote.updated(SyncEntityType::Debtor, debtor, { { "name", "New" } }, 0));
    EXPECT_EQ(database.query_text("SELECT name FROM debtors"), "New");
    // The replaced name Old is not put in history, unlike a value that a registered event had
    // written.
    EXPECT_EQ(database.count_rows("history_records"), 0);
}

TEST(ApplyReceivedChanges, a_received_change_never_undoes_a_later_local_one)
{
    test::TestDatabase database;
    Origin remote { 0x01 };
    std::string const debtor = uuid_v4();
    // Registers the debtor's fields at clock 1, so the local edit below gets a higher one.
    receive(database, remote.debtor_created(debtor, 1));
    // A local edit takes the field over with the next local clock, above what was received.
    auto transaction = Transaction::begin(database.db(), TransactionKind::Immediate);
    ASSERT_TRUE(transaction);
    // The row and its change event are written in one transaction, so neither can exist without
    // the other. The last argument names the field whose register the event takes over; without it
    // the stale change further down would meet the register of the creation.
    database.exec("UPDATE debtors SET phone = 'local' WHERE id = " + literal(debtor));
    ASSERT_TRUE(append_sync_event(database.db(), ORG, SyncEventType::EntityUpdated, SyncEntityType::Debtor, debtor,
        encode_entity_update_payload({ { "phone", "local" } }), { "phone" }));
    // Without the commit, the edit would be rolled back when the transaction object goes away.
    ASSERT_TRUE(transaction->commit());

    // This change carries clock 1, as the creation did, and so falls below the local edit. The
    // column stays as it is and the value goes to history.
    receive(database, remote.updated(SyncEntityType::Debtor, debtor, { { "phone", "stale" } }, 1));
    EXPECT_EQ(database.query_text("SELECT phone FROM debtors"), "local");
    EXPECT_EQ(database.query_text("SELECT losing_value FROM history_records WHERE field_name = 'phone'"), "stale");
}

// The rows a received action and communication leave, column by column, and their merges:
// the debtor they belong to moves with a winning change, as any field does.
TEST(ApplyReceivedChanges, received_actions_and_communications_store_what_they_carry_and_merge_their_fields)
{
    test::TestDatabase database;
    Origin remote { 0x01 };
    std::string const debtor = uuid_v4();
    std::string const other = uuid_v4();
    receive(database, remote.debtor_created(debtor, 1));
    receive(database, remote.debtor_created(other, 1));

    std::string const action = uuid_v4();
    receive(database, remote.action_created(action, debtor, 2, "IN_PROGRESS"));
    // assigned_to is empty here, and a single NULL would turn the whole joined text into NULL,
    // hence the coalesce.
    EXPECT_EQ(database.query_text("SELECT debtor_id || '/' || type || '/' || status || '/' || "
                                  "coalesce(assigned_to, 'null') || '/' || due_date || '/' || description || '/' || "
                                  "data || '/' || deleted || '/' || created_at || '/' || updated_at FROM actions"),
        debtor + "/CALL/IN_PROGRESS/null/2024-05-01/call back/{}/false/2023-11-14T22:13:20.123+00:00/"
                 "2023-11-14T22:13:20.123+00:00");

    std::string const communication = uuid_v4();
    receive(database, remote.communication_logged(communication, debtor, 3, "42"));
    // The duration arrives as the text "42" and is stored as a number. The connector and send
    // attempt columns stay NULL, since this event did not fill them.
    EXPECT_EQ(database.query_text("SELECT debtor_id || '/' || type || '/' || direction || '/' || content || '/' || "
                                  "duration || '/' || created_by || '/' || data || '/' || deleted || '/' || "
                                  "created_at || '/' || coalesce(connector_code, 'null') || '/' || "
                                  "coalesce(send_attempt_id, 'null') FROM communications"),
        debtor + "/CALL/OUTBOUND/spoke/42/user-1/{}/false/2023-11-14T22:13:20.123+00:00/null/null");

    // One event may change several fields. Its wire name action_type ends up in the column type,
    // and debtor_id moves the action to the other debtor.
    receive(database,
        remote.updated(SyncEntityType::Action, action, { { "action_type", "VISIT" }, { "debtor_id", other } }, 4));
    // Clock 4 is used again without a contest, because registers belong to one entity and this is
    // a different one.
    receive(database, remote.updated(SyncEntityType::Communication, communication,
                          { { "content", "spoke twice" }, { "debtor_id", other } }, 4));
    EXPECT_EQ(database.query_text("SELECT debtor_id || '/' || type FROM actions"), other + "/VISIT");
    EXPECT_EQ(database.query_text("SELECT debtor_id || '/' || content FROM communications"), other + "/spoke twice");
    // Moving a communication leaves the former debtor's id in history, as with other replaced
    // values.
    EXPECT_EQ(database.query_text("SELECT losing_value FROM history_records WHERE entity_type = 'communication' "
                                  "AND field_name = 'debtor_id'"),
        debtor);

    // The flag is stored as the text 'true', so queries must compare it with text and not with a
    // number.
    receive(database, remote.updated(SyncEntityType::Action, action, { { "deleted", "true" } }, 5));
    EXPECT_EQ(database.count_rows("actions", "deleted = 'true'"), 1);
}

// A duration that cannot be read does not refuse the event: the communication is stored and its
// duration is NULL.
TEST(ApplyReceivedChanges, a_communication_keeps_only_a_duration_that_reads_as_an_integer)
{
    struct Case {
        std::optional<std::string> text;
        std::optional<std::int64_t> stored;
    };
    // One leading sign is allowed, so +15 gives 15 while +-5 gives nothing. The whole text must be
    // used up, which rules out 1.5 and 15s. The last two numbers are the largest 64-bit signed
    // value, which is kept, and the one after it, which overflows and becomes NULL instead of
    // wrapping or being cut to the limit.
    Case const cases[] { { "+15", 15 }, { "-0", 0 }, { "-7", -7 }, { "1.5", std::nullopt }, { "15s", std::nullopt },
        { "+-5", std::nullopt }, { "", std::nullopt }, { "9223372036854775807", 9223372036854775807 },
        { "9223372036854775808", std::nullopt }, { std::nullopt, std::nullopt } };
    test::TestDatabase database;
    Origin remote { 0x01 };
    std::string const debtor = uuid_v4();
    receive(database, remote.debtor_created(debtor, 1));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        // A new id for each case makes it a separate row, so no case is merged with the one
        // before.
        auto id = uuid_v4();
        receive(database, remote.communication_logged(id, debtor, 2, c.text));
        auto where = "id = " + literal(id);
        if (c.stored)
            EXPECT_EQ(database.query_integer("SELECT duration FROM communications WHERE " + where), *c.stored);
        else
            EXPECT_EQ(database.count_rows("communications", where + " AND duration IS NULL"), 1);
    }
}

// Follows one connector through disable at clock 4, enable at 6, a late enable at 5 and disable at
// 9. The higher clock decides for status, tier, credential and configuration together.
TEST(ApplyReceivedChanges, connector_events_create_and_change_the_connector_row_by_winner_order)
{
    test::TestDatabase database;
    Origin remote { 0x01 };
    auto disabled = [&](std::uint64_t clock) {
        return remote.event(SyncEventType::ConnectorDisabled, SyncEntityType::Connector, "twilio",
            test::connector_disabled_payload("twilio"), clock);
    };
    auto enabled = [&](std::uint64_t clock, std::string const& credential) {
        return remote.event(SyncEventType::ConnectorEnabled, SyncEntityType::Connector, "twilio",
            test::connector_enabled_payload("twilio", "TIER2", credential, "{\"from\":\"+100\"}"), clock);
    };
    // The credential is cast because it is stored as bytes. An empty part between two bars is an
    // empty value and not NULL, since a NULL would blank the whole text.
    auto row = [&] {
        return database.query_text("SELECT status || '|' || tier || '|' || CAST(credential_value AS TEXT) || '|' || "
                                   "configuration || '|' || winning_logical_clock FROM local_connectors");
    };

    // Disabling a connector this device has never seen still creates its row, with tier,
    // credential and configuration empty, so the clock 4 is remembered for later events.
    receive(database, disabled(4));
    EXPECT_EQ(row(), "DISABLED||||4");
    EXPECT_EQ(database.query_text("SELECT source_device_id FROM local_connectors"), device_id_hex(remote.device_id));
    // Kept to show that the enable changes the same row and does not replace it with a new one.
    auto id = database.query_text("SELECT id FROM local_connectors");

    receive(database, enabled(6, "secret-1"));
    EXPECT_EQ(row(), "ENABLED|TIER2|secret-1|{\"from\":\"+100\"}|6");
    EXPECT_EQ(database.query_text("SELECT id FROM local_connectors"), id);

    receive(database, enabled(5, "stale"));  // older: applied by changing nothing
    EXPECT_EQ(row(), "ENABLED|TIER2|secret-1|{\"from\":\"+100\"}|6");

    receive(database, disabled(9));  // a winning disable erases the credential
    EXPECT_EQ(row(), "DISABLED||||9");

    auto audits = list_audit_entries(database.db());
    ASSERT_TRUE(audits);
    // Three of the four events changed the row and were audited. The late enable at clock 5
    // changed nothing and left no entry.
    ASSERT_EQ(audits->size(), 3u);
    EXPECT_EQ((*audits)[0].action, "SYNC_CONNECTOR_DISABLED");
    EXPECT_EQ((*audits)[1].action, "SYNC_CONNECTOR_ENABLED");
    EXPECT_EQ((*audits)[1].details, "Applied CONNECTOR_ENABLED from sync");
    // The audit entry has no column of its own for connectors here; the connector code stands in
    // debtor_id.
    EXPECT_EQ((*audits)[1].debtor_id, "twilio");
    EXPECT_EQ((*audits)[1].record_count, 1);
}

TEST(ApplyReceivedChanges, a_connector_row_with_the_default_triple_loses_to_any_event)
{
    test::TestDatabase database;
    // The insert leaves out the winning columns, so they keep the defaults of the table. Such a
    // row must give way to a received event even when that event's clock is 0.
    database.exec("INSERT INTO local_connectors (id, connector_code, organization_id, tier, status, credential_value, "
                  "configuration, source_device_id, created_at, updated_at) VALUES ('c1', 'resend', 'org-demo', "
                  "'TIER1', 'DISABLED', X'', '', '', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    Origin remote { 0x01 };
    receive(database,
        remote.event(SyncEventType::ConnectorEnabled, SyncEntityType::Connector, "resend",
            test::connector_enabled_payload("resend", "TIER1", "k", "{}"), 0));
    // Selecting by c1 shows that the existing row was updated and keeps its id.
    EXPECT_EQ(database.query_text("SELECT status FROM local_connectors WHERE id = 'c1'"), "ENABLED");
}

TEST(ApplyReceivedChanges, maps_only_the_known_wire_fields)
{
    // Some wire names differ from the column names and are translated; value_or turns a failed
    // mapping into an empty text, which then fails the comparison.
    EXPECT_EQ(map_wire_field("debtor", "data_json").value_or(""), "data");
    EXPECT_EQ(map_wire_field("action", "action_type").value_or(""), "type");
    EXPECT_EQ(map_wire_field("communication", "communication_type").value_or(""), "type");
    EXPECT_EQ(map_wire_field("debtor", "opt_out").error(), "unknown field mapping: debtor.opt_out");
    // The duration is stored when a communication is created, but it has no mapping as a
    // changeable field.
    EXPECT_EQ(map_wire_field("communication", "duration").error(), "unknown field mapping: communication.duration");
    // Connectors have no field mapping, since their own events change the row as a whole.
    EXPECT_EQ(map_wire_field("connector", "tier").error(), "unknown field mapping: connector.tier");
}

TEST(ApplyReceivedChanges, tells_content_faults_from_database_faults)
{
    test::TestDatabase database;
    Origin remote { 0x01 };
    auto debtor = database.seed_debtor(ORG);
    receive(database, remote.updated(SyncEntityType::Debtor, debtor, { { "name", "A" } }, 5));  // registers the field
    // Takes away the table that a losing change writes to, so the last step of this test fails in
    // the database while its event is well formed.
    database.exec("DROP TABLE history_records");

    // apply_sync_event is called without the intake around it, so the test opens the transaction
    // itself. It is never committed and rolls back at the end.
    auto transaction = Transaction::begin(database.db());
    ASSERT_TRUE(transaction);
    // A field update aimed at a connector is refused, although enable and disable events for
    // connectors are applied.
    auto unknown = remote.updated(SyncEntityType::Connector, "resend", { { "tier", "x" } }, 1);
    auto applied = apply_sync_event(database.db(), ORG, unknown);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, EventFault::Kind::Refused);
    EXPECT_EQ(applied.error().text, "unknown entity type 0x06");

    auto not_utf8 = remote.debtor_created("d", 1);
    // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it, so the id is not valid text.
    not_utf8.entity_id = { 0xc3 };
    applied = apply_sync_event(database.db(), ORG, not_utf8);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text, "debtor entity_id not UTF-8");

    // A losing change must keep its value; without the table that is the database's fault.
    applied
        = apply_sync_event(database.db(), ORG, remote.updated(SyncEntityType::Debtor, debtor, { { "name", "B" } }, 1));
    ASSERT_FALSE(applied);
    // The two kinds must stay apart: Refused puts the fault in the event's content, while Database
    // means that the event may be fine and the storage failed. The text is SQLite's own message.
    EXPECT_EQ(applied.error().kind, EventFault::Kind::Database);
    EXPECT_EQ(applied.error().text, "no such table: history_records");
}

}
}
