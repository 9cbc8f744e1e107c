/*
 * Exercises inserting, logging, listing and deleting communications against a test database,
 * checking what a write leaves behind as well as what it replies. A successful insert or delete
 * leaves traces that must agree: the communication row, a sync event with an encoded payload, and
 * an audit row. The tests read these back through the list functions and through plain SQL, and
 * compare table footprints to show that a refused, repeated or failed write changed nothing.
 * Inserts and deletes finish their own transaction, whereas log_communication works inside one
 * that the caller has begun and must commit.
 */
#include "records/communications.h"

#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "db_fixture.h"
#include "reference_payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

using test::encode_communication_logged_payload;

using test::deleted_debtor;
using test::TestDatabase;

constexpr char const* ORG = "org-1";
// Owns none of the fixture's own debtor or communications, so calls made under it must come back
// empty or false rather than fail.
constexpr char const* OTHER_ORG = "org-2";
constexpr char const* AUTHOR = "user-7";

// GoogleTest builds a new fixture object for each test, which is why the tests can expect absolute
// row counts such as one event or one audit row.
class CommunicationsTest : public ::testing::Test {
protected:
    // Content, duration and data stay unset, so a test that uses this input as it comes also
    // covers the path where the optional values are missing.
    CommunicationInput input(std::string type = "CALL", std::string direction = "OUTBOUND") const
    {
        CommunicationInput in;
        in.debtor_id = debtor;
        in.type = std::move(type);
        in.direction = std::move(direction);
        return in;
    }

    using Footprint = test::RecordFootprint;
    // One value to compare before and after a call. A single logged communication gives { 1, 0, 1,
    // 1 }, and a call that must write nothing has to leave it equal.
    Footprint footprint() { return database.footprint("communications"); }

    TestDatabase database;
    // Must stay declared after database: members are initialised in declaration order and this
    // initialiser already uses it.
    std::string debtor = database.seed_debtor(ORG);
};

TEST_F(CommunicationsTest, insert_stores_the_row_and_replies_the_input)
{
    auto in = input("CALL", "INBOUND");
    in.content = "promised to pay";
    in.duration = 95;
    // The keys go in as b, a on purpose, so that the stored text checked below shows they are
    // written in sorted order.
    in.data = Json { { "b", 2 }, { "a", 1 } };
    auto communication = insert_communication(database.db(), ORG, in, AUTHOR);
    ASSERT_TRUE(communication) << communication.error();
    EXPECT_EQ(communication->id.size(), 36u);
    EXPECT_EQ(communication->debtor_id, debtor);
    EXPECT_EQ(communication->type, "CALL");
    EXPECT_EQ(communication->direction, "INBOUND");
    EXPECT_EQ(communication->content, "promised to pay");
    EXPECT_EQ(communication->duration, 95);
    EXPECT_EQ(communication->created_by, AUTHOR);
    EXPECT_EQ(communication->data, (Json { { "a", 1 }, { "b", 2 } }));
    EXPECT_TRUE(communication->created_at.ends_with("+00:00"));

    // Reads the column directly because comparing parsed Json values would not reveal the order or
    // spacing of the stored text.
    EXPECT_EQ(database.query_text("SELECT data FROM communications"), R"({"a":1,"b":2})");
    // An insert made this way names no connector and no send attempt; log_communication is the
    // call that can fill these two columns.
    EXPECT_EQ(database.count_rows("communications", "connector_code IS NULL AND send_attempt_id IS NULL"), 1);

    auto listed = get_communications(database.db(), ORG, debtor);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    auto const& stored = (*listed)[0];
    EXPECT_EQ(stored.id, communication->id);
    EXPECT_EQ(stored.content, "promised to pay");
    EXPECT_EQ(stored.duration, 95);
    EXPECT_EQ(stored.created_by, AUTHOR);
    EXPECT_EQ(stored.data, communication->data);
    EXPECT_EQ(stored.created_at, communication->created_at);
}

TEST_F(CommunicationsTest, insert_writes_the_logged_event_and_audit_row)
{
    auto communication = insert_communication(database.db(), ORG, input("EMAIL", "OUTBOUND"), AUTHOR);
    ASSERT_TRUE(communication) << communication.error();

    auto events = list_sync_events(database.db());
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 1u);
    auto const& event = (*events)[0];
    EXPECT_EQ(event.event_type, "COMMUNICATION_LOGGED");
    EXPECT_EQ(event.entity_type, "communication");
    EXPECT_EQ(event.entity_id, communication->id);
    EXPECT_EQ(event.organization_id, ORG);
    // No content travels as the empty text.
    EXPECT_EQ(
        event.payload, encode_communication_logged_payload(debtor, "EMAIL", "OUTBOUND", "", std::nullopt, AUTHOR));
    // Each of these fields must name the insert's event as its current winner. Together with the
    // count of 4 below, this shows that no other field got a state row.
    for (char const* field : { "debtor_id", "communication_type", "direction", "content" }) {
        SCOPED_TRACE(field);
        auto state = read_entity_field_state(database.db(), "communication", communication->id, field);
        ASSERT_TRUE(state && *state);
        EXPECT_EQ((*state)->winning_event_id, event.id);
    }
    EXPECT_EQ(database.count_rows("entity_field_state"), 4);

    auto audits = list_audit_entries(database.db());
    // The size is tested in the same assertion because the lines below index element 0.
    ASSERT_TRUE(audits && audits->size() == 1);
    EXPECT_EQ((*audits)[0].action, "INSERT_COMM");
    EXPECT_EQ((*audits)[0].debtor_id, debtor);
    EXPECT_EQ((*audits)[0].record_count, 1);
    EXPECT_EQ((*audits)[0].details, "Inserted communication");
}

// The row keeps whatever duration it was given, but the payload carries one only for type CALL,
// and as text. A CALL of 30 travels as "30", while a NOTE of 30 is stored as 30 and travels
// without it. Negative values are not refused: -5 travels as "-5".
TEST_F(CommunicationsTest, only_a_calls_duration_travels_in_the_payload)
{
    struct Case {
        char const* type;
        std::optional<std::int64_t> duration;
        std::optional<std::string> travelled;
    } const cases[] = {
        { "CALL", 30, "30" },
        { "CALL", -5, "-5" },
        { "CALL", std::nullopt, std::nullopt },
        { "NOTE", 30, std::nullopt },
        { "SMS", 12, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        auto in = input(c.type);
        in.duration = c.duration;
        in.content = "x";
        auto communication = insert_communication(database.db(), ORG, in, AUTHOR);
        ASSERT_TRUE(communication) << communication.error();
        EXPECT_EQ(communication->duration, c.duration);
        // Asks for this communication's events only, since those of the earlier cases are still in
        // the same database.
        auto events = list_entity_sync_events(database.db(), "communication", communication->id);
        ASSERT_TRUE(events && events->size() == 1);
        EXPECT_EQ((*events)[0].payload,
            encode_communication_logged_payload(debtor, c.type, "OUTBOUND", "x", c.travelled, AUTHOR));
        // SQLite's IS works for both cases, giving "duration IS 30" or "duration IS NULL"; with =
        // the NULL case would never match a row.
        auto stored = database.count_rows("communications",
            "id = '" + communication->id + "' AND duration IS " + (c.duration ? std::to_string(*c.duration) : "NULL"));
        EXPECT_EQ(stored, 1);
    }
}

// The inputs with several faults pin the order. The first case is wrong in all three values and
// reports the debtor; "FAX" with "sideways" is wrong in two and reports the type. Types and
// directions are matched by exact case, so "call" and "inbound" are refused.
TEST_F(CommunicationsTest, checks_run_in_the_order_debtor_type_direction)
{
    // A debtor of another organization and a deleted one give the same message as an unknown id,
    // so a caller cannot tell the three apart.
    std::string foreign = database.seed_debtor(OTHER_ORG);
    std::string removed = database.seed_debtor(ORG, deleted_debtor());
    struct Case {
        std::string debtor_id;
        char const* type;
        char const* direction;
        char const* error;
    } const cases[] = {
        { "unknown", "bad", "bad", "Debtor not found or not in this organization" },
        { foreign, "CALL", "INBOUND", "Debtor not found or not in this organization" },
        { removed, "CALL", "INBOUND", "Debtor not found or not in this organization" },
        { debtor, "call", "INBOUND", "Invalid communication type" },
        { debtor, "FAX", "sideways", "Invalid communication type" },
        { debtor, "NOTE", "inbound", "Invalid communication direction" },
        { debtor, "NOTE", "", "Invalid communication direction" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.direction);
        auto in = input(c.type, c.direction);
        in.debtor_id = c.debtor_id;
        auto communication = insert_communication(database.db(), ORG, in, AUTHOR);
        ASSERT_FALSE(communication);
        EXPECT_EQ(communication.error(), c.error);
    }
    // Seven refusals must leave no row in the counted tables and no transaction open on the
    // connection.
    EXPECT_EQ(footprint(), (Footprint { 0, 0, 0, 0 }));
    EXPECT_FALSE(database.db().in_transaction());
}

TEST_F(CommunicationsTest, empty_content_and_data_are_stored_as_null_and_empty_object)
{
    // The first value is an absent optional, the second a present one holding JSON null. Both must
    // end up as an empty object, in the reply and in the column.
    for (auto const& data : { std::optional<Json>(), std::optional<Json>(Json(nullptr)) }) {
        auto in = input("NOTE");
        in.data = data;
        auto communication = insert_communication(database.db(), ORG, in, AUTHOR);
        ASSERT_TRUE(communication) << communication.error();
        EXPECT_FALSE(communication->content);
        EXPECT_EQ(communication->data, Json::object());
    }
    EXPECT_EQ(database.count_rows("communications", "content IS NULL AND data = '{}'"), 2);
}

TEST_F(CommunicationsTest, log_in_the_callers_transaction_records_connector_and_attempt)
{
    {
        // The block ends this transaction object's life before the next one begins on the same
        // connection.
        auto transaction = Transaction::begin(database.db());
        ASSERT_TRUE(transaction);
        auto in = input("EMAIL", "OUTBOUND");
        in.content = "reminder";
        auto logged = log_communication(*transaction, ORG, in, AUTHOR, "resend-email", "attempt-1");
        ASSERT_TRUE(logged) << logged.error();
        // Still open after the call: log_communication neither commits nor rolls back, so its
        // writes stand or fall with the caller's other work.
        EXPECT_TRUE(database.db().in_transaction());
        ASSERT_TRUE(transaction->commit());
    }
    EXPECT_EQ(
        database.count_rows("communications", "connector_code = 'resend-email' AND send_attempt_id = 'attempt-1'"), 1);
    EXPECT_EQ(database.count_rows("sync_events"), 1);

    // A caller that rolls back keeps nothing of it.
    {
        auto transaction = Transaction::begin(database.db());
        ASSERT_TRUE(transaction);
        // Nothing commits here, so leaving the block rolls the write back. The footprint below
        // then still counts only the first block's communication.
        ASSERT_TRUE(log_communication(*transaction, ORG, input(), AUTHOR));
    }
    EXPECT_EQ(footprint(), (Footprint { 1, 0, 1, 1 }));
}

TEST_F(CommunicationsTest, list_leaves_out_deleted_rows_and_deleted_debtors_newest_first)
{
    auto first = insert_communication(database.db(), ORG, input(), AUTHOR);
    auto second = insert_communication(database.db(), ORG, input(), AUTHOR);
    auto third = insert_communication(database.db(), ORG, input(), AUTHOR);
    ASSERT_TRUE(first && second && third);
    // Gives the rows distinct times, so the order does not depend on how fast the inserts ran.
    // Rowids 1 to 3 become 2020-01-01 to 2020-01-03; the pattern yields valid dates only for
    // single-digit rowids.
    database.exec("UPDATE communications SET created_at = '2020-01-0' || rowid || 'T00:00:00+00:00'");
    // value_or(false) makes an error and a "not found" reply fail the assertion alike.
    ASSERT_TRUE(delete_communication(database.db(), ORG, second->id).value_or(false));

    auto listed = get_communications(database.db(), ORG, debtor);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, third->id);
    EXPECT_EQ((*listed)[1].id, first->id);

    // Another organization's debtor gives an empty list, not an error.
    auto foreign = get_communications(database.db(), OTHER_ORG, debtor);
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(foreign->empty());

    // Marks the debtor only. The first and third communications are still undeleted, so the empty
    // list below must come from the debtor's flag, which is kept as the text 'true'.
    database.exec("UPDATE debtors SET deleted = 'true'");
    auto hidden = get_communications(database.db(), ORG, debtor);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->empty());
}

TEST_F(CommunicationsTest, list_fails_as_a_whole_on_a_row_of_the_wrong_kind)
{
    ASSERT_TRUE(insert_communication(database.db(), ORG, input(), AUTHOR));
    // SQLite lets a column hold a value of another type, so a blob can sit where text is expected.
    // The reader must report it and return no partial list.
    database.exec("UPDATE communications SET content = X'01'");
    auto listed = get_communications(database.db(), ORG, debtor);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Invalid column type Blob at index: 4, name: content");
}

TEST_F(CommunicationsTest, list_reads_numeric_data_as_its_text)
{
    auto in = input();
    in.data = Json(5);  // the engine keeps the JSON text "5" as the number 5
    ASSERT_TRUE(insert_communication(database.db(), ORG, in, AUTHOR));
    auto listed = get_communications(database.db(), ORG, debtor);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].data, Json(5));
}

// Deleting is a soft delete sent as an ENTITY_UPDATED event that sets deleted to "true". Repeating
// it is no error, but it replies false and must add no event or audit row.
TEST_F(CommunicationsTest, delete_twice_replies_true_then_false)
{
    auto communication = insert_communication(database.db(), ORG, input(), AUTHOR);
    ASSERT_TRUE(communication);

    auto first = delete_communication(database.db(), ORG, communication->id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    auto events = list_entity_sync_events(database.db(), "communication", communication->id);
    // The insert's event comes first, so index 1 is the deletion's; the audit entries below follow
    // the same order.
    ASSERT_TRUE(events && events->size() == 2);
    EXPECT_EQ((*events)[1].event_type, "ENTITY_UPDATED");
    EXPECT_EQ((*events)[1].payload, encode_entity_update_payload({ { "deleted", "true" } }));
    auto audits = list_audit_entries(database.db());
    ASSERT_TRUE(audits && audits->size() == 2);
    EXPECT_EQ((*audits)[1].action, "DELETE_COMM");
    EXPECT_EQ((*audits)[1].debtor_id, debtor);
    EXPECT_EQ((*audits)[1].details, "Deleted communication (soft delete)");

    auto before = footprint();
    auto second = delete_communication(database.db(), ORG, communication->id);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_EQ(footprint(), before);
}

TEST_F(CommunicationsTest, delete_finds_only_the_organizations_communications)
{
    auto communication = insert_communication(database.db(), ORG, input(), AUTHOR);
    ASSERT_TRUE(communication);
    auto before = footprint();
    // The first element spells out the pair type and the second, a bare braced list, takes it
    // over. One has the right id under the wrong organization, the other an id that does not
    // exist.
    for (auto const& [org, id] :
        { std::pair<std::string, std::string> { OTHER_ORG, communication->id }, { ORG, "missing" } }) {
        auto deleted = delete_communication(database.db(), org, id);
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_FALSE(*deleted);
    }
    EXPECT_EQ(footprint(), before);

    // The debtor's own deletion does not stop the communication's.
    database.exec("UPDATE debtors SET deleted = 'true'");
    // Differs from listing, which hides the communications of a deleted debtor: deletion looks at
    // the communication and its organization.
    auto deleted = delete_communication(database.db(), ORG, communication->id);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(database.count_rows("audit_log", "action = 'DELETE_COMM'"), 1);
}

TEST_F(CommunicationsTest, a_failing_audit_row_rolls_back_every_write)
{
    auto communication = insert_communication(database.db(), ORG, input(), AUTHOR);
    ASSERT_TRUE(communication);
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
    // open. The communication and event writes therefore disappear only if the called function
    // rolls back its own transaction.
    database.exec("CREATE TRIGGER fail_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto before = footprint();
    auto sequence = read_sync_state(database.db());

    auto inserted = insert_communication(database.db(), ORG, input(), AUTHOR);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "forced");
    EXPECT_EQ(footprint(), before);

    auto deleted = delete_communication(database.db(), ORG, communication->id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "forced");
    EXPECT_EQ(footprint(), before);

    auto after = read_sync_state(database.db());
    ASSERT_TRUE(sequence && *sequence && after && *after);
    // The counter must roll back with the rows; otherwise a failed write would use up a sequence
    // number.
    EXPECT_EQ((*after)->sequence_counter, (*sequence)->sequence_counter);
    // These are the four field rows of the first, successful insert; the failed one added none.
    EXPECT_EQ(database.count_rows("entity_field_state"), 4);
    EXPECT_FALSE(database.db().in_transaction());
}

}
}
