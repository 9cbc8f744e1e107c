/*
 * Exercises the calls that insert, update, soft-delete and list actions, against a SQLite test
 * database prepared by the fixture. A typical test makes a call, checks the reply, then reads the
 * stored row, the sync event and the audit entry, since all of these must agree. Refusal tests
 * take a footprint first and compare it afterwards to show that nothing was written. Raw SQL sets
 * up states the calls do not produce themselves, such as old timestamps, broken JSON or a failing
 * audit table, so it has to run after the insert it alters.
 */
#include "records/actions.h"

#include "database/audit.h"
#include "database/change_log.h"
#include "database/change_payloads.h"
#include "db_fixture.h"
#include "reference_payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

using test::encode_action_created_payload;

using test::SeedDebtor;
using test::TestDatabase;

// Rows of the second organization serve as foreign data: calls made for ORG must treat them just
// like rows that do not exist.
constexpr char const* ORG = "org-1";
constexpr char const* OTHER_ORG = "org-2";

// GoogleTest builds a new fixture object for each test, so a test starts with one debtor and no
// events or audit entries. The exact counts below, such as one event after one insert, depend on
// that.
class ActionsTest : public ::testing::Test {
protected:
    // Sets just the debtor and the type. Status, dates, description and data stay absent, so a
    // test that passes this unchanged also exercises the defaults.
    ActionInput input(std::string type = "CALL") const
    {
        ActionInput in;
        in.debtor_id = debtor;
        in.type = std::move(type);
        return in;
    }

    using Footprint = test::RecordFootprint;
    // Snapshot to compare with == before and after calls that must not write. Take it after the
    // setup inserts, or their own writes will show up as a difference.
    Footprint footprint() { return database.footprint("actions"); }

    // Must stay declared before debtor: members are initialized in declaration order, and debtor's
    // initializer already calls seed_debtor on this object.
    TestDatabase database;
    std::string debtor = database.seed_debtor(ORG);
};

// Covers the smallest valid insert from four sides: the reply, the row, the sync event with its
// field states, and the audit entry.
TEST_F(ActionsTest, insert_defaults_status_and_data_and_writes_event_and_audit)
{
    auto action = insert_action(database.db(), ORG, input("VISIT"));
    ASSERT_TRUE(action) << action.error();
    EXPECT_EQ(action->status, "PENDING");
    EXPECT_EQ(action->type, "VISIT");
    EXPECT_EQ(action->debtor_id, debtor);
    EXPECT_EQ(action->data, Json::object());
    // The || tests whether any of the three optionals holds a value, not what it holds. An empty
    // string would count as present and fail here.
    EXPECT_FALSE(action->assigned_to || action->due_date || action->description);
    EXPECT_EQ(action->created_at, action->updated_at);
    // Looks at the row itself, because a reply could carry defaults that were never stored. The
    // deleted flag is the text 'false', not a number.
    EXPECT_EQ(database.count_rows("actions",
                  "status = 'PENDING' AND data = '{}' AND assigned_to IS NULL AND due_date IS NULL "
                  "AND description IS NULL AND deleted = 'false'"),
        1);

    auto events = list_sync_events(database.db());
    // The size is read only if the listing succeeded, and the assertion stops the test before
    // index 0 is used on an empty list.
    ASSERT_TRUE(events && events->size() == 1);
    auto const& event = (*events)[0];
    EXPECT_EQ(event.event_type, "ACTION_CREATED");
    EXPECT_EQ(event.entity_type, "action");
    EXPECT_EQ(event.entity_id, action->id);
    // std::nullopt marks the fields that were not given. They are still part of the payload's
    // encoding, as values distinct from an empty string.
    EXPECT_EQ(event.payload,
        encode_action_created_payload(debtor, "VISIT", "PENDING", std::nullopt, std::nullopt, std::nullopt, "{}"));
    // All seven fields are registered even when some are absent.
    for (char const* field :
        { "debtor_id", "action_type", "status", "assigned_to", "due_date", "description", "data_json" }) {
        SCOPED_TRACE(field);
        auto state = read_entity_field_state(database.db(), "action", action->id, field);
        // Two levels are checked: the outer value says the read worked, the inner one that a state
        // exists for this field. Both must hold before the double dereference below.
        ASSERT_TRUE(state && *state);
        EXPECT_EQ((*state)->winning_event_id, event.id);
    }
    auto audits = list_audit_entries(database.db());
    ASSERT_TRUE(audits && audits->size() == 1);
    EXPECT_EQ((*audits)[0].action, "INSERT_ACTION");
    EXPECT_EQ((*audits)[0].debtor_id, debtor);
    EXPECT_EQ((*audits)[0].record_count, 1);
    EXPECT_EQ((*audits)[0].details, "Inserted action");
}

// Follows one fully filled input through the reply, the listing, the raw column and the event
// payload, with an empty string and a nested null as the values most easily lost on the way.
TEST_F(ActionsTest, insert_stores_the_texts_as_given)
{
    auto in = input("VISIT");
    in.status = "IN_PROGRESS";
    // Present but empty. It must stay "" in the reply, the row and the payload, and not turn into
    // an absent value.
    in.assigned_to = "";
    in.due_date = "2024-06-01T10:00:00.000Z";
    in.description = "call back";
    // The keys are given as z, a and y, b on purpose. Stored text has them sorted at both levels
    // and without spaces, so the column reads a, then b and y inside it, then z.
    in.data = Json { { "z", 1 }, { "a", { { "y", true }, { "b", nullptr } } } };
    auto action = insert_action(database.db(), ORG, in);
    ASSERT_TRUE(action) << action.error();
    EXPECT_EQ(action->status, "IN_PROGRESS");
    EXPECT_EQ(action->assigned_to, "");
    EXPECT_EQ(action->data, *in.data);

    auto listed = get_actions(database.db(), ORG, debtor);
    ASSERT_TRUE(listed && listed->size() == 1);
    auto const& stored = (*listed)[0];
    EXPECT_EQ(stored.type, "VISIT");
    EXPECT_EQ(stored.status, "IN_PROGRESS");
    EXPECT_EQ(stored.assigned_to, "");
    EXPECT_EQ(stored.due_date, "2024-06-01T10:00:00.000Z");
    EXPECT_EQ(stored.description, "call back");
    EXPECT_EQ(stored.data, *in.data);
    // The same text is expected in the column and in the event payload, so a change to how data is
    // serialized must reach both.
    std::string data_text = R"({"a":{"b":null,"y":true},"z":1})";
    EXPECT_EQ(database.query_text("SELECT data FROM actions"), data_text);
    auto events = list_entity_sync_events(database.db(), "action", action->id);
    ASSERT_TRUE(events && events->size() == 1);
    EXPECT_EQ((*events)[0].payload,
        encode_action_created_payload(
            debtor, "VISIT", "IN_PROGRESS", "", "2024-06-01T10:00:00.000Z", "call back", data_text));
}

// What every peer's intake would refuse is refused here, before anything is written.
TEST_F(ActionsTest, types_and_statuses_outside_the_lists_are_refused_and_nothing_is_stored)
{
    // Gives update_action an existing target, so its refusals below come from the bad type or
    // status and not from a missing action.
    auto kept = insert_action(database.db(), ORG, input("TASK"));
    ASSERT_TRUE(kept) << kept.error();
    auto const before = footprint();
    std::string const bad_type = "Invalid type: must be one of CALL, EMAIL, SMS, VISIT, LETTER, TASK, LEGAL";
    std::string const bad_status = "Invalid status: must be one of PENDING, IN_PROGRESS, COMPLETED, CANCELLED";
    struct Case {
        char const* type;
        char const* status;  // nullptr: absent, the default
        // A reference to one of the two strings above, which therefore have to be declared before
        // the table and outlive it.
        std::string const& error;
    };
    // Matching is exact: "call" and "CALL " are refused, with no case folding or trimming. An
    // empty status is refused too, while an absent one means PENDING. Each row has a single bad
    // value, so the expected message does not depend on which check runs first.
    Case const cases[] = {
        { "FOO", nullptr, bad_type },
        { "", nullptr, bad_type },
        { "call", nullptr, bad_type },
        { "CALL ", "PENDING", bad_type },
        { "CALL", "someday", bad_status },
        { "CALL", "", bad_status },
        { "CALL", "pending", bad_status },
    };
    for (auto const& c : cases) {
        // The status pointer is null in some rows and must not be appended to a string, hence the
        // "-".
        SCOPED_TRACE(std::string(c.type) + "/" + (c.status ? c.status : "-"));
        auto in = input(c.type);
        if (c.status)
            in.status = c.status;
        auto inserted = insert_action(database.db(), ORG, in);
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), c.error);
        auto updated = update_action(database.db(), ORG, kept->id, in);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), c.error);
        EXPECT_EQ(footprint(), before);
        // A refusal must not leave a transaction open, or the calls of the next round would run
        // inside it.
        EXPECT_FALSE(database.db().in_transaction());
    }
    // The refused updates were aimed at this action, so its type and status are read again to show
    // that it kept both.
    auto listed = get_actions(database.db(), ORG, debtor);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ((*listed)[0].type, "TASK");
    EXPECT_EQ((*listed)[0].status, "PENDING");
}

// An unknown id, another organization's debtor and a soft-deleted debtor all get the same message,
// so the reply does not reveal which of them it was.
TEST_F(ActionsTest, insert_refuses_debtors_outside_the_organization_or_deleted)
{
    std::string foreign = database.seed_debtor(OTHER_ORG);
    SeedDebtor removed_seed;
    removed_seed.deleted = true;
    std::string removed = database.seed_debtor(ORG, removed_seed);
    for (auto const& id : { std::string("nobody"), foreign, removed }) {
        SCOPED_TRACE(id);
        auto in = input();
        in.debtor_id = id;
        auto action = insert_action(database.db(), ORG, in);
        ASSERT_FALSE(action);
        EXPECT_EQ(action.error(), "Debtor not found or not in this organization");
    }
    // The seeded debtors do not count in this footprint, so all zeros means that none of the three
    // refused inserts left a trace.
    EXPECT_EQ(footprint(), (Footprint { 0, 0, 0, 0 }));
}

// Both inputs are identical, so an id worked out from the input alone would collide here.
TEST_F(ActionsTest, two_inserts_get_different_ids)
{
    auto first = insert_action(database.db(), ORG, input());
    auto second = insert_action(database.db(), ORG, input());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
}

// An update replaces the action's fields as a whole and does not merge. What the new input leaves
// out is cleared or set back to its default: due date and assignee become absent, IN_PROGRESS
// returns to PENDING and the data to {}. The debtor and the creation time are kept.
TEST_F(ActionsTest, update_replaces_fields_keeps_debtor_and_replies_stored_creation_time)
{
    auto in = input();
    in.status = "IN_PROGRESS";
    in.due_date = "2024-07-01";
    in.assigned_to = "agent";
    in.data = Json { { "k", 1 } };
    auto action = insert_action(database.db(), ORG, in);
    ASSERT_TRUE(action) << action.error();
    // An old, fixed creation time lets the test tell a value read back from the row from one
    // freshly taken from the clock during the update.
    database.exec("UPDATE actions SET created_at = '2001-01-01T00:00:00+00:00'");
    std::string other = database.seed_debtor(ORG);

    auto change = input("LETTER");
    change.debtor_id = other;  // ignored
    // Given as empty, so it must be stored as "", unlike the assignee, which is left out and
    // becomes absent.
    change.description = "";
    auto updated = update_action(database.db(), ORG, action->id, change);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->debtor_id, debtor);
    EXPECT_EQ(updated->type, "LETTER");
    EXPECT_EQ(updated->status, "PENDING");
    EXPECT_FALSE(updated->due_date);
    EXPECT_FALSE(updated->assigned_to);
    EXPECT_EQ(updated->description, "");
    EXPECT_EQ(updated->data, Json::object());
    EXPECT_EQ(updated->created_at, "2001-01-01T00:00:00+00:00");

    auto listed = get_actions(database.db(), ORG, debtor);
    ASSERT_TRUE(listed && listed->size() == 1);
    auto const& stored = (*listed)[0];
    EXPECT_EQ(stored.status, "PENDING");
    EXPECT_FALSE(stored.due_date);
    EXPECT_FALSE(stored.assigned_to);
    EXPECT_EQ(stored.data, Json::object());
    EXPECT_EQ(stored.created_at, "2001-01-01T00:00:00+00:00");
    EXPECT_EQ(stored.updated_at, updated->updated_at);

    auto events = list_entity_sync_events(database.db(), "action", action->id);
    ASSERT_TRUE(events && events->size() == 2);
    EXPECT_EQ((*events)[1].event_type, "ENTITY_UPDATED");
    // Six fields, without debtor_id, since an update cannot move an action to another debtor.
    // Cleared fields are listed with no value instead of being dropped from the payload.
    EXPECT_EQ((*events)[1].payload,
        encode_entity_update_payload({
            { "action_type", "LETTER" },
            { "status", "PENDING" },
            { "assigned_to", std::nullopt },
            { "due_date", std::nullopt },
            { "description", "" },
            { "data_json", "{}" },
        }));
    auto audits = list_audit_entries(database.db());
    ASSERT_TRUE(audits && audits->size() == 2);
    EXPECT_EQ((*audits)[1].action, "UPDATE_ACTION");
    EXPECT_EQ((*audits)[1].debtor_id, debtor);
    EXPECT_EQ((*audits)[1].details, "Updated action");
    // Still the seven states registered by the insert: the update writes over six of them and
    // leaves that of debtor_id, so a count of 13 would mean rows were added instead.
    EXPECT_EQ(database.count_rows("entity_field_state", "entity_id = '" + action->id + "'"), 7);
}

// The two calls report a missing target differently: update_action fails with a message, while
// delete_action succeeds and replies false. An unknown id and a foreign one are treated alike by
// both.
TEST_F(ActionsTest, update_of_unknown_or_foreign_actions_writes_nothing)
{
    std::string foreign_debtor = database.seed_debtor(OTHER_ORG);
    auto in = input();
    in.debtor_id = foreign_debtor;
    auto foreign = insert_action(database.db(), OTHER_ORG, in);
    ASSERT_TRUE(foreign) << foreign.error();
    // Taken after the foreign insert, whose own event and audit entry belong to the baseline.
    auto before = footprint();
    for (auto const& id : { std::string("missing"), foreign->id }) {
        SCOPED_TRACE(id);
        auto updated = update_action(database.db(), ORG, id, input());
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), "Action not found or not in this organization");
        auto deleted = delete_action(database.db(), ORG, id);
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_FALSE(*deleted);
    }
    EXPECT_EQ(footprint(), before);
    EXPECT_FALSE(database.db().in_transaction());
}

// update_action does not look at the action's deleted flag and does not reset it, so the new type
// is stored while the lists keep leaving the action out.
TEST_F(ActionsTest, update_of_a_soft_deleted_action_succeeds_and_it_stays_deleted)
{
    auto action = insert_action(database.db(), ORG, input());
    ASSERT_TRUE(action);
    // value_or(false) folds a failed call and a reply of false into one, so the assertion passes
    // only if something was really deleted.
    ASSERT_TRUE(delete_action(database.db(), ORG, action->id).value_or(false));
    auto updated = update_action(database.db(), ORG, action->id, input("EMAIL"));
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(database.count_rows("actions", "deleted = 'true' AND type = 'EMAIL'"), 1);
    // One event each for the insert, the delete and the update. An update of a deleted action is
    // still recorded.
    EXPECT_EQ(database.count_rows("sync_events"), 3);
    auto listed = get_actions(database.db(), ORG, debtor);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST_F(ActionsTest, delete_twice_replies_true_then_false)
{
    auto action = insert_action(database.db(), ORG, input());
    ASSERT_TRUE(action);
    database.exec("UPDATE debtors SET deleted = 'true'");  // the debtor's flag does not matter here
    // Set back to a fixed old time so that the check below sees the delete refresh updated_at,
    // without having to know the new value.
    database.exec("UPDATE actions SET updated_at = '2000-01-01T00:00:00+00:00'");

    auto first = delete_action(database.db(), ORG, action->id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_NE(database.query_text("SELECT updated_at FROM actions"), "2000-01-01T00:00:00+00:00");
    auto events = list_entity_sync_events(database.db(), "action", action->id);
    ASSERT_TRUE(events && events->size() == 2);
    // A delete is recorded as an ordinary entity update that carries a single field, the flag as
    // the text "true".
    EXPECT_EQ((*events)[1].payload, encode_entity_update_payload({ { "deleted", "true" } }));
    auto audits = list_audit_entries(database.db());
    ASSERT_TRUE(audits && audits->size() == 2);
    EXPECT_EQ((*audits)[1].action, "DELETE_ACTION");
    EXPECT_EQ((*audits)[1].debtor_id, debtor);
    EXPECT_EQ((*audits)[1].details, "Deleted action (soft delete)");

    // Taken after the first delete, so the comparison shows that the repeated one adds no event
    // and no audit entry.
    auto before = footprint();
    auto second = delete_action(database.db(), ORG, action->id);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_EQ(footprint(), before);
}

// Expected order: the two actions due 2024-03-01 come first, the newer one ahead, then the one due
// 2024-09-01, then the undated ones, again newest first.
TEST_F(ActionsTest, get_all_actions_orders_by_due_date_then_undated_newest_first)
{
    std::string second_debtor = database.seed_debtor(ORG);
    // Gives the second debtor a name of its own, so the check on "late" proves that names come
    // from the action's own debtor.
    database.exec("UPDATE debtors SET name = 'Zed', surname = 'Young' WHERE id = '" + second_debtor + "'");
    struct Row {
        char const* label;
        std::string debtor_id;
        std::optional<std::string> due;
        // The rows are listed in neither the expected order nor its reverse, so insertion order
        // cannot pass for sorting.
        char const* created;
    } const rows[] = {
        { "undated-old", debtor, std::nullopt, "2024-01-01T00:00:00+00:00" },
        { "late", second_debtor, "2024-09-01", "2024-01-01T00:00:00+00:00" },
        { "early-old", debtor, "2024-03-01", "2024-01-01T00:00:00+00:00" },
        { "undated-new", second_debtor, std::nullopt, "2024-02-01T00:00:00+00:00" },
        { "early-new", debtor, "2024-03-01", "2024-02-01T00:00:00+00:00" },
    };
    for (auto const& row : rows) {
        auto in = input();
        in.description = row.label;
        in.debtor_id = row.debtor_id;
        in.due_date = row.due;
        auto action = insert_action(database.db(), ORG, in);
        ASSERT_TRUE(action) << action.error();
        // The tie between equal due dates is decided by creation time, which has to be set by hand
        // because the inserts run within moments of each other.
        database.exec(
            std::string("UPDATE actions SET created_at = '") + row.created + "' WHERE id = '" + action->id + "'");
    }
    // Left out: a deleted action, an action of a deleted debtor, another organization's action.
    auto gone = insert_action(database.db(), ORG, input());
    ASSERT_TRUE(gone && delete_action(database.db(), ORG, gone->id).value_or(false));
    SeedDebtor removed_seed;
    removed_seed.deleted = true;
    std::string removed = database.seed_debtor(ORG, removed_seed);
    // Written with SQL because insert_action refuses a deleted debtor.
    database.exec("INSERT INTO actions (id, debtor_id, type) VALUES ('hidden', '" + removed + "', 'hidden')");
    std::string foreign = database.seed_debtor(OTHER_ORG);
    database.exec("INSERT INTO actions (id, debtor_id, type) VALUES ('foreign', '" + foreign + "', 'foreign')");

    auto all = get_all_actions(database.db(), ORG);
    ASSERT_TRUE(all) << all.error();
    std::vector<std::string> order;
    // The actions that must stay out have no description, so one that slipped in would appear as
    // "-" in the compared order.
    for (auto const& action : *all)
        order.push_back(action.description.value_or("-"));
    EXPECT_EQ(order, (std::vector<std::string> { "early-new", "early-old", "late", "undated-new", "undated-old" }));
    EXPECT_EQ((*all)[2].debtor_name, "Zed");
    EXPECT_EQ((*all)[2].debtor_surname, "Young");
    EXPECT_EQ((*all)[0].debtor_name, "Ann");
    EXPECT_EQ((*all)[0].due_date, "2024-03-01");
}

TEST_F(ActionsTest, lists_leave_out_deleted_debtors_and_read_foreign_data_as_null)
{
    auto action = insert_action(database.db(), ORG, input());
    ASSERT_TRUE(action);
    // Text that is not valid JSON reads as null and does not fail the list. Null also keeps it
    // apart from the empty object that an action without data has.
    database.exec("UPDATE actions SET data = '{broken'");
    auto listed = get_actions(database.db(), ORG, debtor);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_TRUE((*listed)[0].data.is_null());

    // Asking for another organization's debtor gives an empty list, not an error.
    auto foreign = get_actions(database.db(), OTHER_ORG, debtor);
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(foreign->empty());

    // Only the debtor's flag changes here; the action itself is not deleted, yet both lists must
    // drop it.
    database.exec("UPDATE debtors SET deleted = 'true'");
    auto own = get_actions(database.db(), ORG, debtor);
    auto all = get_all_actions(database.db(), ORG);
    ASSERT_TRUE(own && all);
    EXPECT_TRUE(own->empty());
    EXPECT_TRUE(all->empty());
}

// Reading is lenient with numbers, which become text again, but a blob in a text column fails the
// whole list.
TEST_F(ActionsTest, lists_read_numeric_due_dates_as_text_and_fail_on_other_kinds)
{
    auto in = input();
    in.due_date = "2025";  // kept by the engine as the number 2025
    ASSERT_TRUE(insert_action(database.db(), ORG, in));
    auto listed = get_actions(database.db(), ORG, debtor);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)[0].due_date, "2025");

    // SQLite keeps a blob literal as a blob whatever the column's declared type, so the reader is
    // sure to meet the wrong kind.
    database.exec("UPDATE actions SET assigned_to = X'00'");
    auto broken = get_all_actions(database.db(), ORG);
    ASSERT_FALSE(broken);
    // Index 6 is the zero-based position of assigned_to in the columns get_all_actions selects.
    // Reordering or adding columns before it changes this message.
    EXPECT_EQ(broken.error(), "Invalid column type Blob at index: 6, name: assigned_to");
}

// The audit entry has to share a transaction with the action, its event and its field states. The
// trigger makes the audit insert fail, and each of the three calls must then return the trigger's
// message and undo its other writes.
TEST_F(ActionsTest, a_failing_audit_row_rolls_back_every_write)
{
    auto action = insert_action(database.db(), ORG, input());
    ASSERT_TRUE(action);
    // Created after the first insert, which needs a working audit table.
    database.exec("CREATE TRIGGER fail_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto before = footprint();
    // Joins type, status and update time into one text, to catch a change made in place that
    // leaves the number of rows as it was.
    std::string stored_before = database.query_text("SELECT type || status || updated_at FROM actions");

    auto inserted = insert_action(database.db(), ORG, input());
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "forced");

    // Both new values are on the accepted lists, so the update gets past validation and fails at
    // the audit entry.
    auto change = input("EMAIL");
    change.status = "COMPLETED";
    auto updated = update_action(database.db(), ORG, action->id, change);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "forced");

    auto deleted = delete_action(database.db(), ORG, action->id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "forced");

    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(database.query_text("SELECT type || status || updated_at FROM actions"), stored_before);
    // Seven states belong to the first action. More would mean that the failed insert left its own
    // behind.
    EXPECT_EQ(database.count_rows("entity_field_state"), 7);
    EXPECT_FALSE(database.db().in_transaction());
}

}
}
