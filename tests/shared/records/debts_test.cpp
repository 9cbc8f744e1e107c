/*
 * Drives the debt store against a test database and checks what a write leaves in four places: the
 * debts table, the "debts" list kept inside the owning debtor's data, the change events and the
 * audit log. A typical test writes through insert_debt, update_debt or delete_debt, then reads the
 * result back through get_debts or as raw column text. JSON is often compared as exact text, so
 * key order and number format count. Failures are provoked by SQL triggers or by damaging rows
 * behind the store's back, and a footprint taken before and after shows that the write was rolled
 * back whole.
 */
#include "records/debts.h"

#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "db_fixture.h"
#include "json/stored_json.h"
#include "records/debtors.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnu {
namespace {

using test::deleted_debtor;
using test::SeedDebtor;
using test::TestDatabase;

// The text goes into the seed unparsed, so a test can give a debtor data that is not valid JSON.
// The other seed fields keep their defaults.
SeedDebtor debtor_with_data(std::string data)
{
    SeedDebtor seed;
    seed.data = std::move(data);
    return seed;
}

constexpr char const* ORG = "org-1";
constexpr char const* OTHER_ORG = "org-2";

class DebtsTest : public ::testing::Test {
protected:
    // The smallest input the tests insert: it names the fixture's debtor and leaves currency,
    // status, due date, description and data unset, so the store has to fill in its defaults.
    DebtInput input(double amount = 100) const
    {
        DebtInput in;
        in.debtor_id = debtor;
        in.amount = amount;
        return in;
    }

    // Returns the column as raw text rather than parsed JSON, so that key order and number format
    // can be compared. The id is pasted into the SQL, so it must not contain a single quote.
    std::string debtor_data(std::string const& id)
    {
        return database.query_text("SELECT data FROM debtors WHERE id = '" + id + "'");
    }

    // What every write must leave behind together, or not at all.
    struct Footprint {
        // The sequence counter is kept beside the row counts because a number used up by a rolled
        // back event would not show in the counts.
        std::int64_t debts, events, audits, sequence;
        std::string data;
        bool operator==(Footprint const&) const = default;
    };
    // Covers row counts of whole tables but the data of the fixture's own debtor only. A changed
    // value inside a debts row does not show here unless the mirror changes too.
    Footprint footprint()
    {
        // Two levels must hold before the counter is read: the query has to succeed and a state
        // has to exist. Otherwise the counter is taken as 0.
        auto state = read_sync_state(database.db());
        return { database.count_rows("debts"), database.count_rows("sync_events"), database.count_rows("audit_log"),
            state && *state ? (*state)->sequence_counter : 0, debtor_data(debtor) };
    }

    // Call this after the writes that are meant to succeed, since each later audit insert on this
    // database fails.
    void force_audit_failure()
    {
        // In SQLite, RAISE(ABORT) undoes only the failing statement and leaves the transaction
        // open. The earlier writes of the same operation therefore disappear only if the store
        // rolls back itself. The text 'forced' comes back as the error message.
        database.exec("CREATE TRIGGER fail_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'forced'); END");
    }

    TestDatabase database;
    // Seeded through the database member, so it must stay declared after it: members are
    // initialised in declaration order.
    std::string debtor = database.seed_debtor(ORG);
};

TEST_F(DebtsTest, insert_applies_defaults_and_replies_what_it_stored)
{
    auto debt = insert_debt(database.db(), ORG, input(250.5));
    ASSERT_TRUE(debt) << debt.error();
    EXPECT_EQ(debt->debtor_id, debtor);
    EXPECT_EQ(debt->amount, 250.5);
    EXPECT_EQ(debt->currency, "USD");
    EXPECT_EQ(debt->status, "ACTIVE");
    EXPECT_EQ(debt->data, Json::object());
    // Both times must come from one reading of the clock; two readings could differ and make a new
    // debt look edited.
    EXPECT_EQ(debt->created_at, debt->updated_at);
    // The time is written with an explicit UTC offset rather than a trailing Z.
    EXPECT_TRUE(debt->created_at.ends_with("+00:00")) << debt->created_at;
    // The canonical text of a UUID has 32 hex digits and 4 hyphens, which makes 36 characters.
    EXPECT_EQ(debt->id.size(), 36u);

    // Reading the row back shows that the defaults were stored and not merely added to the reply.
    auto listed = get_debts(database.db(), ORG, debtor);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, debt->id);
    EXPECT_EQ((*listed)[0].currency, "USD");
    EXPECT_EQ((*listed)[0].status, "ACTIVE");
    EXPECT_FALSE((*listed)[0].due_date);
    EXPECT_FALSE((*listed)[0].description);
    EXPECT_EQ(database.query_text("SELECT data FROM debts"), "{}");
}

TEST_F(DebtsTest, insert_stores_empty_object_for_absent_or_null_data)
{
    struct Case {
        char const* name;
        // An unset optional and a JSON null are different inputs, yet both must end up as an empty
        // object.
        std::optional<Json> data;
        char const* stored;
    } const cases[] = {
        { "absent", std::nullopt, "{}" },
        { "null", Json(nullptr), "{}" },
        { "nested keys sorted", Json::parse(R"({"z":{"b":1,"a":[2,{"d":0,"c":1}]},"y":"x"})"),
            R"({"y":"x","z":{"a":[2,{"c":1,"d":0}],"b":1}})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = input();
        in.data = c.data;
        auto debt = insert_debt(database.db(), ORG, in);
        ASSERT_TRUE(debt) << debt.error();
        // The stored text has its keys sorted at each level while arrays keep their order:
        // {"b":1,"a":[2,...]} becomes {"a":[2,...],"b":1}, with 2 still the first element.
        EXPECT_EQ(database.query_text("SELECT data FROM debts WHERE id = '" + debt->id + "'"), c.stored);
        EXPECT_EQ(debt->data, c.data && !c.data->is_null() ? *c.data : Json::object());
    }
}

// A debt has no change event of its own. The event belongs to the debtor and carries the debtor's
// complete data text as the field data_json, so the mirror has to be rebuilt before the event is
// written.
TEST_F(DebtsTest, insert_writes_the_debtors_data_event_and_audit_row)
{
    auto debt = insert_debt(database.db(), ORG, input());
    ASSERT_TRUE(debt) << debt.error();
    // Read after the insert, so the text already contains the new debt and can be compared with
    // the event's payload.
    std::string data = debtor_data(debtor);

    auto events = list_sync_events(database.db());
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 1u);
    auto const& event = (*events)[0];
    EXPECT_EQ(event.organization_id, ORG);
    EXPECT_EQ(event.event_type, "ENTITY_UPDATED");
    EXPECT_EQ(event.entity_type, "debtor");
    EXPECT_EQ(event.entity_id, debtor);
    EXPECT_EQ(event.payload, encode_entity_update_payload({ { "data_json", data } }));
    auto field = read_entity_field_state(database.db(), "debtor", debtor, "data_json");
    ASSERT_TRUE(field && *field);
    // The field state must point at the very event just written, which ties the stored value to
    // the change that set it.
    EXPECT_EQ((*field)->winning_event_id, event.id);
    EXPECT_EQ(database.count_rows("entity_field_state"), 1);

    auto audits = list_audit_entries(database.db());
    ASSERT_TRUE(audits) << audits.error();
    ASSERT_EQ(audits->size(), 1u);
    EXPECT_EQ((*audits)[0].action, "INSERT_DEBT");
    EXPECT_EQ((*audits)[0].debtor_id, debtor);
    EXPECT_EQ((*audits)[0].record_count, 1);
    EXPECT_EQ((*audits)[0].details, "Inserted debt");
}

// An unknown debtor, one of another organization and a deleted one give the same message, so the
// reply does not reveal which case applied.
TEST_F(DebtsTest, insert_refuses_debtors_outside_the_organization_or_deleted)
{
    std::string foreign = database.seed_debtor(OTHER_ORG);
    std::string removed = database.seed_debtor(ORG, deleted_debtor());
    for (auto const& id : { std::string("no-such-debtor"), foreign, removed }) {
        SCOPED_TRACE(id);
        auto in = input();
        in.debtor_id = id;
        auto debt = insert_debt(database.db(), ORG, in);
        ASSERT_FALSE(debt);
        EXPECT_EQ(debt.error(), "Debtor not found or not in this organization");
    }
    EXPECT_EQ(database.count_rows("debts"), 0);
    EXPECT_EQ(database.count_rows("sync_events"), 0);
    EXPECT_EQ(database.count_rows("audit_log"), 0);
    // A refusal must also close its transaction; one left open would take in whatever is written
    // next on this connection.
    EXPECT_FALSE(database.db().in_transaction());
}

TEST_F(DebtsTest, mirror_keeps_other_members_in_key_order_and_writes_whole_amounts)
{
    // The keys are out of order on purpose at both levels. No WHERE is needed because the
    // fixture's debtor is the only one here.
    database.exec("UPDATE debtors SET data = '{\"b\": 1, \"a\": {\"y\": 2, \"x\": 1}}'");
    auto debt = insert_debt(database.db(), ORG, input(1500));
    ASSERT_TRUE(debt) << debt.error();
    // The whole amount 1500 is written as 1500.0, so it stays a floating point number in the text.
    // Rewriting the object sorts the old members as well: "y" before "x" comes back as "x" before
    // "y".
    EXPECT_EQ(debtor_data(debtor),
        R"({"a":{"x":1,"y":2},"b":1,"debts":[{"amount":1500.0,"currency":"USD","id":")" + debt->id
            + R"(","status":"ACTIVE"}]})");
}

TEST_F(DebtsTest, mirror_replaces_data_that_is_not_an_object)
{
    // Four of these texts are not JSON objects and are dropped entirely. The fourth is an object,
    // but its "debts" is a string, which the rebuilt list replaces. The outcome is the same for
    // the five of them: an object that holds only "debts".
    for (char const* stored : { "[1,2]", "null", "not json", "{\"debts\": \"old\"}", "7" }) {
        SCOPED_TRACE(stored);
        // A fresh debtor for each text keeps the expected list at exactly one debt.
        std::string id = database.seed_debtor(ORG, debtor_with_data(stored));
        DebtInput in;
        in.debtor_id = id;
        in.amount = 1;
        in.currency = "EUR";
        in.status = "OVERDUE";
        auto debt = insert_debt(database.db(), ORG, in);
        ASSERT_TRUE(debt) << debt.error();
        EXPECT_EQ(debtor_data(id),
            R"({"debts":[{"amount":1.0,"currency":"EUR","id":")" + debt->id + R"(","status":"OVERDUE"}]})");
    }
}

TEST_F(DebtsTest, mirror_lists_every_debt_newest_first_with_all_members)
{
    auto in = input(10.25);
    in.due_date = "2024-06-15T00:00:00.000Z";
    in.description = "rent";
    auto older = insert_debt(database.db(), ORG, in);
    ASSERT_TRUE(older) << older.error();
    // Backdating the first debt settles the order; otherwise two quick inserts could have times
    // too close to tell apart.
    database.exec("UPDATE debts SET created_at = '2000-01-01T00:00:00+00:00'");
    // A negative amount is accepted and stored as it is.
    auto newer = insert_debt(database.db(), ORG, input(-3));
    ASSERT_TRUE(newer) << newer.error();

    // Members without a value are left out rather than written as null: the newer debt has no
    // description or due_date, while the older one shows both, sorted between "currency" and "id".
    EXPECT_EQ(debtor_data(debtor),
        R"({"debts":[{"amount":-3.0,"currency":"USD","id":")" + newer->id
            + R"(","status":"ACTIVE"},{"amount":10.25,"currency":"USD","description":"rent","due_date":"2024-06-15T00:00:00.000Z","id":")"
            + older->id + R"(","status":"ACTIVE"}]})");

    auto listed = get_debts(database.db(), ORG, debtor);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, newer->id);
    EXPECT_EQ((*listed)[0].amount, -3);
    EXPECT_EQ((*listed)[1].id, older->id);
    EXPECT_EQ((*listed)[1].due_date, "2024-06-15T00:00:00.000Z");
    EXPECT_EQ((*listed)[1].description, "rent");
}

TEST_F(DebtsTest, mirror_leaves_out_columns_without_text_and_reads_numeric_due_dates_as_text)
{
    auto debt = insert_debt(database.db(), ORG, input(5));
    ASSERT_TRUE(debt) << debt.error();
    // Rows written by another device may lack currency and status; the engine stores "2025" as a number.
    database.exec("UPDATE debts SET currency = NULL, status = X'00', due_date = '2025'");
    // Changing the rows by SQL does not touch the mirror. This second insert makes the store
    // rebuild it, which reads the altered first row again.
    auto second = insert_debt(database.db(), ORG, input(6));
    ASSERT_TRUE(second) << second.error();
    auto data = Json::parse(debtor_data(debtor));
    // The list runs newest first, so the altered debt stands at index 1, behind the one just
    // inserted.
    auto const& first_entry = data["debts"][1];
    // The NULL currency and the binary status are missing from the entry, while the numeric due
    // date comes back as the string "2025".
    EXPECT_EQ(first_entry, Json::parse(R"({"amount":5.0,"due_date":"2025","id":")" + debt->id + "\"}"));
}

TEST_F(DebtsTest, a_debtor_made_by_the_debtor_store_gets_the_mirror_beside_its_data)
{
    DebtorInput person;
    person.name = "Mia";
    person.surname = "Stone";
    person.data = Json { { "notes", "call after 5" } };
    auto created = insert_debtor(database.db(), ORG, person);
    ASSERT_TRUE(created) << created.error();

    auto in = input(42);
    in.debtor_id = created->id;
    auto debt = insert_debt(database.db(), ORG, in);
    ASSERT_TRUE(debt) << debt.error();
    EXPECT_EQ(debtor_data(created->id),
        R"({"debts":[{"amount":42.0,"currency":"USD","id":")" + debt->id
            + R"(","status":"ACTIVE"}],"notes":"call after 5"})");
    // The list runs in order of creation here, so the event of insert_debtor comes first and that
    // of insert_debt second.
    auto events = list_entity_sync_events(database.db(), "debtor", created->id);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].event_type, "DEBTOR_CREATED");
    EXPECT_EQ((*events)[1].event_type, "ENTITY_UPDATED");
    // Each of the two writes takes exactly one sequence number, with no gap between them.
    EXPECT_EQ((*events)[1].sequence, (*events)[0].sequence + 1);
}

TEST_F(DebtsTest, writes_of_the_whole_data_take_the_debts_from_the_rows_never_from_the_page)
{
    DebtorInput person;
    person.name = "Mia";
    person.surname = "Stone";
    // This debt has no row behind it, so the debtor store must discard it and write the list from
    // the rows, which is empty at this point.
    person.data = Json { { "debts", Json::array({ Json { { "id", "invented" }, { "amount", 9 } } }) } };
    auto created = insert_debtor(database.db(), ORG, person);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(debtor_data(created->id), R"({"debts":[]})");
    EXPECT_EQ(created->data, Json::parse(R"({"debts":[]})"));

    auto in = input(10);
    in.debtor_id = created->id;
    ASSERT_TRUE(insert_debt(database.db(), ORG, in));
    // The form as it was loaded: one debt; a second is added before it is saved.
    Json const stale = from_stored_json(debtor_data(created->id));
    // The stale copy was taken with one debt in it. This insert makes two rows, so saving the copy
    // as it stands would lose the second debt from the mirror.
    in.amount = 20;
    ASSERT_TRUE(insert_debt(database.db(), ORG, in));
    // The list with both debts, which has to survive each of the updates below unchanged.
    std::string const mirror = from_stored_json(debtor_data(created->id))["debts"].dump();

    struct Case {
        char const* name;
        Json data;
        Json expected;  // the stored data without its "debts"
    };
    // A stale list together with a real edit: the note must be kept and the old list must not.
    Json with_note = stale;
    with_note["notes"] = "call after 5";
    Case const cases[] = {
        { "stale mirror", with_note, Json { { "notes", "call after 5" } } },
        { "no debts member", Json { { "notes", "x" } }, Json { { "notes", "x" } } },
        { "not an object", Json(), Json::object() },
        { "debts of the wrong shape", Json { { "debts", "none" } }, Json::object() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Name and surname stay the same, so data is the only input that differs between the
        // cases.
        person.data = c.data;
        auto updated = update_debtor(database.db(), ORG, created->id, person);
        ASSERT_TRUE(updated) << updated.error();
        Json stored = from_stored_json(debtor_data(created->id));
        ASSERT_TRUE(stored.is_object());
        EXPECT_EQ(stored["debts"].dump(), mirror);
        EXPECT_EQ(updated->data, stored);
        // With the list already checked, it is taken out so that the remaining members can be
        // compared on their own.
        stored.erase("debts");
        EXPECT_EQ(stored, c.expected);
        auto debts = get_debts(database.db(), ORG, created->id);
        ASSERT_TRUE(debts) << debts.error();
        EXPECT_EQ(debts->size(), 2u);
    }
}

TEST_F(DebtsTest, mirror_writes_an_amount_that_is_not_finite_as_null)
{
    // JSON has no way to write infinity. The insert still succeeds, and the mirror shows null for
    // the amount.
    auto debt = insert_debt(database.db(), ORG, input(std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(debt) << debt.error();
    EXPECT_EQ(debtor_data(debtor),
        R"({"debts":[{"amount":null,"currency":"USD","id":")" + debt->id + R"(","status":"ACTIVE"}]})");
}

TEST_F(DebtsTest, update_replaces_every_field_and_keeps_debtor_and_creation_time)
{
    // Each optional field gets a value other than its default, so that the update below has
    // something to clear or reset.
    auto in = input(100);
    in.currency = "EUR";
    in.status = "OVERDUE";
    in.due_date = "2024-01-01";
    in.description = "loan";
    in.data = Json { { "k", 1 } };
    auto debt = insert_debt(database.db(), ORG, in);
    ASSERT_TRUE(debt) << debt.error();
    // An old creation time makes it visible that the update keeps it, and it guarantees that
    // updated_at differs.
    database.exec("UPDATE debts SET created_at = '2001-02-03T04:05:06+00:00'");
    std::string other = database.seed_debtor(ORG);
    std::string other_data_before = debtor_data(other);

    // Only the amount is given besides the ignored debtor. Since an update replaces instead of
    // merging, EUR falls back to USD, OVERDUE to ACTIVE, and the due date, description and data
    // are cleared.
    DebtInput change;
    change.debtor_id = other;  // ignored
    change.amount = 75;
    auto updated = update_debt(database.db(), ORG, debt->id, change);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->debtor_id, debtor);
    EXPECT_EQ(updated->currency, "USD");
    EXPECT_EQ(updated->status, "ACTIVE");
    EXPECT_FALSE(updated->due_date);
    EXPECT_FALSE(updated->description);
    EXPECT_EQ(updated->data, Json::object());
    EXPECT_EQ(updated->created_at, "2001-02-03T04:05:06+00:00");
    EXPECT_NE(updated->updated_at, updated->created_at);

    auto listed = get_debts(database.db(), ORG, debtor);
    ASSERT_TRUE(listed && listed->size() == 1);
    auto const& stored = (*listed)[0];
    EXPECT_EQ(stored.amount, 75);
    EXPECT_EQ(stored.currency, "USD");
    EXPECT_EQ(stored.status, "ACTIVE");
    EXPECT_FALSE(stored.due_date);
    EXPECT_FALSE(stored.description);
    EXPECT_EQ(stored.created_at, "2001-02-03T04:05:06+00:00");
    EXPECT_EQ(stored.updated_at, updated->updated_at);

    EXPECT_EQ(debtor_data(other), other_data_before);
    EXPECT_EQ(debtor_data(debtor),
        R"({"debts":[{"amount":75.0,"currency":"USD","id":")" + debt->id + R"(","status":"ACTIVE"}]})");
    auto audits = list_audit_entries(database.db());
    ASSERT_TRUE(audits && audits->size() == 2);
    EXPECT_EQ((*audits)[1].action, "UPDATE_DEBT");
    EXPECT_EQ((*audits)[1].debtor_id, debtor);
    EXPECT_EQ((*audits)[1].details, "Updated debt");
    auto events = list_entity_sync_events(database.db(), "debtor", debtor);
    ASSERT_TRUE(events && events->size() == 2);
    EXPECT_EQ((*events)[1].payload, encode_entity_update_payload({ { "data_json", debtor_data(debtor) } }));
    // The debtor named in the input gets no event, which together with its unchanged data shows
    // that it was not touched.
    EXPECT_EQ(database.count_rows("sync_events", "entity_id = '" + other + "'"), 0);
}

// The two operations answer differently to the same situation: update_debt fails with a message,
// while delete_debt succeeds and replies false.
TEST_F(DebtsTest, update_and_delete_of_unknown_or_foreign_debts_write_nothing)
{
    std::string foreign = database.seed_debtor(OTHER_ORG);
    DebtInput in;
    in.debtor_id = foreign;
    in.amount = 1;
    auto foreign_debt = insert_debt(database.db(), OTHER_ORG, in);
    ASSERT_TRUE(foreign_debt) << foreign_debt.error();
    // Taken once the foreign debt exists, so its rows are part of the state that must not change.
    auto before = footprint();

    for (auto const& id : { std::string("missing"), foreign_debt->id }) {
        SCOPED_TRACE(id);
        auto updated = update_debt(database.db(), ORG, id, input());
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), "Debt not found or not in this organization");
        auto deleted = delete_debt(database.db(), ORG, id);
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_FALSE(*deleted);
    }
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(database.count_rows("debts"), 1);
    EXPECT_FALSE(database.db().in_transaction());
}

TEST_F(DebtsTest, delete_twice_replies_true_then_false_and_empties_the_mirror)
{
    auto debt = insert_debt(database.db(), ORG, input());
    ASSERT_TRUE(debt) << debt.error();

    auto first = delete_debt(database.db(), ORG, debt->id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    // Removing the last debt leaves an empty list in place; the member itself does not disappear.
    EXPECT_EQ(debtor_data(debtor), R"({"debts":[]})");
    EXPECT_EQ(database.count_rows("debts"), 0);
    EXPECT_EQ(database.count_rows("sync_events"), 2);
    EXPECT_EQ(database.count_rows("audit_log", "action = 'DELETE_DEBT' AND details = 'Deleted debt'"), 1);

    // The second delete finds no debt and must be silent: no event, no audit row and no sequence
    // number used.
    auto before = footprint();
    auto second = delete_debt(database.db(), ORG, debt->id);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_EQ(footprint(), before);
}

// Inserting requires a live debtor, but update and delete do not: the first debt goes from 1 to 9,
// the second is removed, and the mirror of the deleted debtor is still rebuilt. Only get_debts
// hides the debts.
TEST_F(DebtsTest, debts_of_a_soft_deleted_debtor_can_still_be_changed_and_removed)
{
    auto first = insert_debt(database.db(), ORG, input(1));
    auto second = insert_debt(database.db(), ORG, input(2));
    ASSERT_TRUE(first && second);
    database.exec("UPDATE debtors SET deleted = 'true'");

    auto listed = get_debts(database.db(), ORG, debtor);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());

    auto updated = update_debt(database.db(), ORG, first->id, input(9));
    ASSERT_TRUE(updated) << updated.error();
    auto deleted = delete_debt(database.db(), ORG, second->id);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(debtor_data(debtor),
        R"({"debts":[{"amount":9.0,"currency":"USD","id":")" + first->id + R"(","status":"ACTIVE"}]})");
}

TEST_F(DebtsTest, get_debts_reads_only_the_organizations_live_debtor_and_tolerates_bad_data)
{
    auto debt = insert_debt(database.db(), ORG, input());
    ASSERT_TRUE(debt) << debt.error();
    database.exec("UPDATE debts SET data = 'not json'");

    auto listed = get_debts(database.db(), ORG, debtor);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    // Unreadable data becomes a JSON null in the reply instead of failing the list, so it can be
    // told apart from a stored empty object.
    EXPECT_TRUE((*listed)[0].data.is_null());

    for (auto const& [org, id] : { std::pair<std::string, std::string> { OTHER_ORG, debtor }, { ORG, "unknown" } }) {
        auto none = get_debts(database.db(), org, id);
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty());
    }
}

TEST_F(DebtsTest, get_debts_fails_as_a_whole_on_a_row_without_amount)
{
    ASSERT_TRUE(insert_debt(database.db(), ORG, input()));
    ASSERT_TRUE(insert_debt(database.db(), ORG, input()));
    // Only the older of the two rows is damaged. The good one must not come back alone, because a
    // shortened list would look complete.
    database.exec("UPDATE debts SET amount = NULL WHERE rowid = (SELECT MIN(rowid) FROM debts)");
    auto listed = get_debts(database.db(), ORG, debtor);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Invalid column type Null at index: 2, name: amount");
}

TEST_F(DebtsTest, a_failing_mirror_rebuild_leaves_nothing_behind)
{
    ASSERT_TRUE(insert_debt(database.db(), ORG, input()));
    // SQLite keeps this text as text, since it cannot be read as a number. The rebuild reads the
    // debtor's existing debts too, so this old row makes an otherwise valid insert fail.
    database.exec("UPDATE debts SET amount = 'lots'");
    auto before = footprint();
    auto debt = insert_debt(database.db(), ORG, input());
    ASSERT_FALSE(debt);
    // The index counts columns of the failing query from 0. It is 1 here and 2 in the listing
    // above, so the rebuild and get_debts use queries with different column lists.
    EXPECT_EQ(debt.error(), "Invalid column type Text at index: 1, name: amount");
    EXPECT_EQ(footprint(), before);
    EXPECT_FALSE(database.db().in_transaction());
}

TEST_F(DebtsTest, a_failing_audit_row_rolls_back_every_write)
{
    auto debt = insert_debt(database.db(), ORG, input(10));
    ASSERT_TRUE(debt) << debt.error();
    // Installed after the first insert, so that a debt exists for the update and the delete to
    // work on.
    force_audit_failure();
    auto before = footprint();

    auto inserted = insert_debt(database.db(), ORG, input(20));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "forced");
    EXPECT_EQ(footprint(), before);

    auto updated = update_debt(database.db(), ORG, debt->id, input(30));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "forced");
    EXPECT_EQ(footprint(), before);
    // The footprint does not hold the amount in the row, so it is checked separately. The cast
    // turns the stored 10.0 into the integer 10 that the query helper reads.
    EXPECT_EQ(database.query_integer("SELECT CAST(amount AS INTEGER) FROM debts"), 10);

    auto deleted = delete_debt(database.db(), ORG, debt->id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "forced");
    EXPECT_EQ(footprint(), before);
    EXPECT_FALSE(database.db().in_transaction());
}

TEST_F(DebtsTest, a_failing_change_event_rolls_back_the_debt)
{
    // The event insert fails this time instead of the audit insert, which tests the rollback at
    // another step of the same write.
    database.exec("CREATE TRIGGER fail_event BEFORE INSERT ON sync_events BEGIN SELECT RAISE(ABORT, 'no events'); END");
    auto before = footprint();
    auto debt = insert_debt(database.db(), ORG, input());
    ASSERT_FALSE(debt);
    EXPECT_EQ(debt.error(), "no events");
    EXPECT_EQ(footprint(), before);
}

TEST_F(DebtsTest, sync_into_debtor_data_needs_the_debtor_in_the_organization)
{
    auto transaction = Transaction::begin(database.db());
    ASSERT_TRUE(transaction);
    // The debtor exists but belongs to the other organization. The same transaction is used again
    // below, so this failure must not end it.
    auto text = sync_debts_into_debtor_data(*transaction, OTHER_ORG, debtor);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Query returned no rows");
    auto own = sync_debts_into_debtor_data(*transaction, ORG, debtor);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, R"({"debts":[]})");
    // It runs inside the caller's transaction and leaves it open.
    EXPECT_TRUE(database.db().in_transaction());
}

}
}
