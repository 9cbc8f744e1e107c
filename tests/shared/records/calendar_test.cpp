/*
 * Checks storing, changing and listing calendar events, and the two lists of upcoming debts and
 * actions that fall due in a range. CalendarTest holds the database and the helpers for events;
 * UpcomingTest builds on it and adds debts and actions through their own insert calls. Range tests
 * store rows around the bounds and compare the titles or ids that come back. Dates are compared as
 * text, so "2024-07-01T00:00" sorts after "2024-07-01" and lies outside a range that ends there,
 * which decides many of the expected results.
 */
#include "records/calendar.h"

#include "db_fixture.h"
#include "records/actions.h"
#include "records/debts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnu {
namespace {

using test::deleted_debtor;
using test::TestDatabase;

// Some SQL below spells out 'org-2' as a literal, so a change to OTHER_ORG has to be made there as
// well.
constexpr char const* ORG = "org-1";
constexpr char const* OTHER_ORG = "org-2";

// Base for both groups of tests in this file; members are protected so that the derived fixture
// and the generated test classes can reach them.
class CalendarTest : public ::testing::Test {
protected:
    // Takes the dates as plain text and does not check them, so tests can pass a bare day, a time
    // without a zone, or a reversed pair. Everything else stays at the input's defaults.
    CalendarEventInput event(std::string title, std::string start, std::string end) const
    {
        CalendarEventInput in;
        in.title = std::move(title);
        in.start_date = std::move(start);
        in.end_date = std::move(end);
        return in;
    }

    // Returns titles in the order the list gave them. It uses EXPECT because ASSERT macros return
    // without a value and so do not compile in a function that returns one; after a failure it
    // goes on with an empty list.
    std::vector<std::string> titles(std::string const& start, std::string const& end)
    {
        auto events = get_calendar_events(database.db(), ORG, start, end);
        EXPECT_TRUE(events) << events.error();
        std::vector<std::string> out;
        for (auto const& e : events.value_or(std::vector<CalendarEvent> {}))
            out.push_back(e.title);
        return out;
    }

    // Neither count can be negative, so a sum of zero proves both tables empty. It suits tests
    // that touch calendar events alone, as inserted actions write to both tables.
    std::int64_t writes_elsewhere() { return database.count_rows("sync_events") + database.count_rows("audit_log"); }

    // Has to be declared before debtor, whose initializer uses it.
    TestDatabase database;
    std::string debtor = database.seed_debtor(ORG);
};

// Unlike actions, calendar events leave no sync event and no audit entry, on insert or on update.
TEST_F(CalendarTest, insert_applies_defaults_and_writes_no_event_or_audit)
{
    auto inserted = insert_calendar_event(database.db(), ORG, event("Meeting", "2024-06-01T09:00", "2024-06-01T10:00"));
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(inserted->organization_id, ORG);
    EXPECT_FALSE(inserted->all_day);
    EXPECT_EQ(inserted->event_type, "MANUAL");
    EXPECT_EQ(inserted->data, Json::object());
    EXPECT_FALSE(inserted->debtor_id);
    EXPECT_FALSE(inserted->description);
    EXPECT_EQ(inserted->created_at, inserted->updated_at);
    // all_day is stored as the number 0 or 1, unlike the deleted flags of debtors and actions,
    // which are text.
    EXPECT_EQ(database.count_rows(
                  "calendar_events", "all_day = 0 AND data = '{}' AND debtor_id IS NULL AND event_type = 'MANUAL'"),
        1);
    EXPECT_EQ(writes_elsewhere(), 0);

    // The event starts at "2024-06-01T09:00", which sorts after the lower bound "2024-06-01" and
    // before "2024-06-02", so this one-day range finds it.
    auto listed = get_calendar_events(database.db(), ORG, "2024-06-01", "2024-06-02");
    ASSERT_TRUE(listed && listed->size() == 1);
    auto const& stored = (*listed)[0];
    EXPECT_EQ(stored.id, inserted->id);
    EXPECT_EQ(stored.title, "Meeting");
    EXPECT_EQ(stored.start_date, "2024-06-01T09:00");
    EXPECT_EQ(stored.end_date, "2024-06-01T10:00");
    EXPECT_EQ(stored.created_at, inserted->created_at);
}

// Insert accepts an empty title and an end before the start, and stores the values without
// correcting them.
TEST_F(CalendarTest, insert_keeps_what_it_is_given)
{
    auto in = event("", "2024-06-05T10:00", "2024-06-01T10:00");  // ends before it starts
    in.all_day = true;
    in.description = "note";
    in.debtor_id = debtor;
    in.data = Json { { "b", 1 }, { "a", 2 } };
    auto inserted = insert_calendar_event(database.db(), ORG, in);
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_TRUE(inserted->all_day);
    EXPECT_EQ(inserted->debtor_id, debtor);
    EXPECT_EQ(inserted->data, *in.data);
    // Keys come out sorted, a before b, though they were given the other way round.
    EXPECT_EQ(database.query_text("SELECT data FROM calendar_events"), R"({"a":2,"b":1})");
    EXPECT_EQ(database.query_integer("SELECT all_day FROM calendar_events"), 1);
}

// A deleted debtor may be linked here, while insert_action refuses one. The organization still has
// to match, and a foreign id gets the same message as an unknown one.
TEST_F(CalendarTest, debtor_link_must_be_in_the_organization_but_may_be_deleted)
{
    std::string removed = database.seed_debtor(ORG, deleted_debtor());
    std::string foreign = database.seed_debtor(OTHER_ORG);

    auto linked = event("t", "2024-01-01", "2024-01-01");
    linked.debtor_id = removed;
    ASSERT_TRUE(insert_calendar_event(database.db(), ORG, linked));

    for (auto const& id : { foreign, std::string("nobody") }) {
        SCOPED_TRACE(id);
        linked.debtor_id = id;
        auto inserted = insert_calendar_event(database.db(), ORG, linked);
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error(), "Debtor not found or not in this organization");
    }
    // The one row is the event linked to the deleted debtor; the two refused inserts added
    // nothing.
    EXPECT_EQ(database.count_rows("calendar_events"), 1);
}

// An event is listed when it overlaps the range, even if it starts before or ends after it. "ends
// on start day" qualifies because "2024-06-01T10:00" sorts after "2024-06-01"; "starts on end day"
// does not, because "2024-07-01T08:00" sorts after "2024-07-01".
TEST_F(CalendarTest, range_lists_overlapping_events_ordered_by_start)
{
    struct Row {
        char const* title;
        char const* start;
        char const* end;
    } const rows[] = {
        { "inside", "2024-06-10T09:00", "2024-06-10T10:00" },
        { "ends on start day", "2024-05-30T09:00", "2024-06-01T10:00" },
        { "starts on end day", "2024-07-01T08:00", "2024-07-01T09:00" },
        { "runs past end", "2024-06-30T09:00", "2024-07-02T10:00" },
        { "ends before", "2024-05-01T09:00", "2024-05-31T23:59" },
    };
    for (auto const& row : rows)
        ASSERT_TRUE(insert_calendar_event(database.db(), ORG, event(row.title, row.start, row.end)));
    // Lies well inside the range, so its organization is the only thing that keeps it out of the
    // list.
    database.exec("INSERT INTO calendar_events (id, organization_id, title, start_date, end_date) "
                  "VALUES ('x', 'org-2', 'foreign', '2024-06-10', '2024-06-11')");

    // Sorted by start: 2024-05-30, 2024-06-10, 2024-06-30. The rows were inserted in a different
    // order.
    EXPECT_EQ(titles("2024-06-01", "2024-07-01"),
        (std::vector<std::string> { "ends on start day", "inside", "runs past end" }));
    // Swapped bounds give an empty list, not an error. To overlap, an event would have to start by
    // 2024-06-01 and end no earlier than 2024-07-01, and no row here does.
    EXPECT_TRUE(titles("2024-07-01", "2024-06-01").empty());
}

// Both bounds are inclusive, but only for text that is exactly equal. Adding "T00:00" to the end
// day makes the text longer and puts the event past the bound.
TEST_F(CalendarTest, events_touching_either_bound_exactly_are_listed)
{
    struct Row {
        char const* title;
        char const* start;
        char const* end;
        bool listed;
    } const rows[] = {
        { "starts at the range end", "2024-07-01", "2024-07-02", true },
        { "ends at the range start", "2024-05-30", "2024-06-01", true },
        { "is the whole range", "2024-06-01", "2024-07-01", true },
        { "starts just after the end", "2024-07-01T00:00", "2024-07-02", false },
        { "ends just before the start", "2024-05-30", "2024-05-31T23:59", false },
    };
    std::vector<std::string> expected;
    for (auto const& row : rows) {
        ASSERT_TRUE(insert_calendar_event(database.db(), ORG, event(row.title, row.start, row.end)));
        if (row.listed)
            expected.push_back(row.title);
    }
    auto listed = titles("2024-06-01", "2024-07-01");
    // This test is about which events are listed, not their order, so both sides are sorted before
    // comparing.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// As with actions, an update replaces the whole set of fields: the debtor link, description and
// all-day flag set at insert are gone because the new input does not give them.
TEST_F(CalendarTest, update_replaces_fields_and_reads_back_type_and_creation_time)
{
    auto in = event("a", "2024-01-01", "2024-01-02");
    in.debtor_id = debtor;
    in.all_day = true;
    in.description = "d";
    auto inserted = insert_calendar_event(database.db(), ORG, in);
    ASSERT_TRUE(inserted);
    // Neither value is one the insert would have produced, so finding them in the reply proves
    // that the update read them from the row.
    database.exec("UPDATE calendar_events SET created_at = '2000-01-01 00:00:00', event_type = 'IMPORTED'");

    auto updated = update_calendar_event(database.db(), ORG, inserted->id, event("b", "2024-02-01", "2024-02-02"));
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->title, "b");
    EXPECT_FALSE(updated->all_day);
    EXPECT_FALSE(updated->debtor_id);
    EXPECT_FALSE(updated->description);
    EXPECT_EQ(updated->event_type, "IMPORTED");
    EXPECT_EQ(updated->created_at, "2000-01-01 00:00:00");
    EXPECT_NE(updated->updated_at, updated->created_at);
    EXPECT_EQ(database.count_rows("calendar_events",
                  "title = 'b' AND all_day = 0 AND debtor_id IS NULL AND description IS NULL AND data = '{}'"),
        1);
    EXPECT_EQ(writes_elsewhere(), 0);
}

// A foreign organization gets an error from update and false from delete, and the event stays as
// it was. The owner can delete it once; the second try replies false.
TEST_F(CalendarTest, update_and_delete_stay_inside_the_organization)
{
    auto inserted = insert_calendar_event(database.db(), ORG, event("mine", "2024-01-01", "2024-01-02"));
    ASSERT_TRUE(inserted);

    auto updated = update_calendar_event(database.db(), OTHER_ORG, inserted->id, event("x", "1", "2"));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "Calendar event not found or not in this organization");
    auto foreign_delete = delete_calendar_event(database.db(), OTHER_ORG, inserted->id);
    ASSERT_TRUE(foreign_delete);
    EXPECT_FALSE(*foreign_delete);
    EXPECT_EQ(database.count_rows("calendar_events", "title = 'mine'"), 1);

    // The event itself is in the right organization here, but the new debtor link is not, and that
    // alone must refuse the update.
    auto foreign_link = event("x", "1", "2");
    foreign_link.debtor_id = database.seed_debtor(OTHER_ORG);
    auto refused = update_calendar_event(database.db(), ORG, inserted->id, foreign_link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Debtor not found or not in this organization");

    auto first = delete_calendar_event(database.db(), ORG, inserted->id);
    auto second = delete_calendar_event(database.db(), ORG, inserted->id);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
}

// A date that looks like a number must still come back as text, while text in the all-day column
// fails the whole list.
TEST_F(CalendarTest, list_reads_numeric_dates_as_text_and_fails_on_other_kinds)
{
    ASSERT_TRUE(insert_calendar_event(database.db(), ORG, event("year", "2024", "2025")));
    // These bounds enclose 2024 and 2025 whether the values are compared as text or as numbers.
    auto listed = get_calendar_events(database.db(), ORG, "0", "99999");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].start_date, "2024");
    EXPECT_EQ((*listed)[0].end_date, "2025");

    // 'yes' cannot be turned into a number, so SQLite stores it as text even in a numeric column.
    database.exec("UPDATE calendar_events SET all_day = 'yes'");
    auto broken = get_calendar_events(database.db(), ORG, "0", "99999");
    ASSERT_FALSE(broken);
    // Index 6 is the zero-based position of all_day among the selected columns, so the message
    // changes if columns before it are added or moved.
    EXPECT_EQ(broken.error(), "Invalid column type Text at index: 6, name: all_day");
}

// Adds helpers that create dated debts and actions and return their ids, which the tests compare
// with the ids in the lists.
class UpcomingTest : public CalendarTest {
protected:
    // Goes through insert_debt, so the debtor must be acceptable at that moment. On failure it
    // records the error and returns an empty id, which lets the test run on to its own checks.
    std::string add_debt(std::string const& debtor_id, std::optional<std::string> due, std::string status = "ACTIVE")
    {
        DebtInput in;
        in.debtor_id = debtor_id;
        in.amount = 10;
        in.due_date = std::move(due);
        in.status = std::move(status);
        auto debt = insert_debt(database.db(), ORG, in);
        EXPECT_TRUE(debt) << debt.error();
        return debt ? debt->id : std::string();
    }

    // The status has to be one that insert_action accepts, since anything else is refused before a
    // row exists.
    std::string add_action(std::string const& debtor_id, std::optional<std::string> due, std::string status = "PENDING")
    {
        ActionInput in;
        in.debtor_id = debtor_id;
        in.type = "CALL";
        in.due_date = std::move(due);
        in.status = std::move(status);
        auto action = insert_action(database.db(), ORG, in);
        EXPECT_TRUE(action) << action.error();
        return action ? action->id : std::string();
    }

    // Reduces the list to debt ids in the order returned. The default range covers June 2024 and
    // ends at the bare text "2024-07-01".
    std::vector<std::string> payments(char const* start = "2024-06-01", char const* end = "2024-07-01")
    {
        auto list = get_upcoming_payments(database.db(), ORG, start, end);
        EXPECT_TRUE(list) << list.error();
        std::vector<std::string> ids;
        for (auto const& p : list.value_or(std::vector<UpcomingPayment> {}))
            ids.push_back(p.debt_id);
        return ids;
    }

    // Same range and same handling of failures as payments(), but with the ids of actions.
    std::vector<std::string> followups(char const* start = "2024-06-01", char const* end = "2024-07-01")
    {
        auto list = get_upcoming_followups(database.db(), ORG, start, end);
        EXPECT_TRUE(list) << list.error();
        std::vector<std::string> ids;
        for (auto const& f : list.value_or(std::vector<UpcomingFollowup> {}))
            ids.push_back(f.action_id);
        return ids;
    }
};

// A debt counts as open unless it is PAID or CANCELLED, so an unfamiliar status such as DISPUTED
// is still listed. A debt with no due date or with a NULL status is left out.
TEST_F(UpcomingTest, payments_are_open_debts_due_in_the_range_by_due_date)
{
    std::string mid = add_debt(debtor, "2024-06-15T00:00:00.000Z");
    std::string start_day = add_debt(debtor, "2024-06-01T00:00:00.000Z", "OVERDUE");
    std::string odd_status = add_debt(debtor, "2024-06-20T00:00:00.000Z", "DISPUTED");
    add_debt(debtor, "2024-07-01T00:00:00.000Z");  // its text extends the end bound
    add_debt(debtor, "2024-06-10T00:00:00.000Z", "PAID");
    add_debt(debtor, "2024-06-10T00:00:00.000Z", "CANCELLED");
    add_debt(debtor, std::nullopt);
    std::string no_status = add_debt(debtor, "2024-06-11T00:00:00.000Z");
    // Set with SQL after the insert. In SQL a comparison with NULL is never true, so a filter on
    // status does not let such a row through.
    database.exec("UPDATE debts SET status = NULL WHERE id = '" + no_status + "'");

    // Ordered by due date, the 1st, 15th and 20th of June, although mid was inserted before
    // start_day.
    EXPECT_EQ(payments(), (std::vector<std::string> { start_day, mid, odd_status }));
    EXPECT_TRUE(payments("2024-07-01", "2024-06-01").empty());

    // Called directly because payments() keeps only the ids, and the other columns need checking
    // too.
    auto list = get_upcoming_payments(database.db(), ORG, "2024-06-01", "2024-07-01");
    ASSERT_TRUE(list);
    auto const& first = (*list)[0];
    EXPECT_EQ(first.debtor_id, debtor);
    EXPECT_EQ(first.debtor_name, "Ann");
    EXPECT_EQ(first.debtor_surname, "Lee");
    EXPECT_EQ(first.amount, 10);
    // add_debt gives no currency, so this is a default and not a value from the test.
    EXPECT_EQ(first.currency, "USD");
    EXPECT_EQ(first.status, "OVERDUE");
    EXPECT_EQ(first.due_date, "2024-06-01T00:00:00.000Z");
}

// One table drives both lists, which have to treat the bounds alike: equal text is inside, while
// "2024-07-01T00:00:00.000Z" is past the end because it extends "2024-07-01".
TEST_F(UpcomingTest, due_dates_equal_to_either_bound_are_listed)
{
    struct Row {
        char const* due;
        bool listed;
    } const rows[] = {
        { "2024-06-01", true },
        { "2024-07-01", true },
        { "2024-05-31T23:59:59.999Z", false },
        { "2024-07-01T00:00:00.000Z", false },
    };
    // The table's listed rows are in ascending date order, so these vectors already have the order
    // the lists return and need no sorting.
    std::vector<std::string> expected_debts, expected_actions;
    for (auto const& row : rows) {
        std::string debt = add_debt(debtor, row.due);
        std::string action = add_action(debtor, row.due);
        if (row.listed) {
            expected_debts.push_back(debt);
            expected_actions.push_back(action);
        }
    }
    EXPECT_EQ(payments(), expected_debts);
    EXPECT_EQ(followups(), expected_actions);
}

// Here the test is for the two open statuses, PENDING and IN_PROGRESS. The action in progress is
// due on the 2nd and so comes before the pending one due on the 20th.
TEST_F(UpcomingTest, followups_are_pending_or_in_progress_actions_due_in_the_range)
{
    std::string pending = add_action(debtor, "2024-06-20T00:00:00.000Z");
    std::string progress = add_action(debtor, "2024-06-02T00:00:00.000Z", "IN_PROGRESS");
    add_action(debtor, "2024-06-03T00:00:00.000Z", "COMPLETED");
    add_action(debtor, "2024-06-03T00:00:00.000Z", "CANCELLED");
    add_action(debtor, std::nullopt);
    // Due at noon on the end day, which as text lies beyond the bare end bound.
    add_action(debtor, "2024-07-01T12:00:00.000Z");

    EXPECT_EQ(followups(), (std::vector<std::string> { progress, pending }));
    auto list = get_upcoming_followups(database.db(), ORG, "2024-06-01", "2024-07-01");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].type, "CALL");
    EXPECT_EQ((*list)[0].status, "IN_PROGRESS");
    EXPECT_EQ((*list)[0].debtor_name, "Ann");
}

// The rows to be left out are all due inside the range, so their dates cannot be what hides them.
TEST_F(UpcomingTest, deleted_debtors_deleted_actions_and_other_organizations_are_left_out)
{
    std::string kept_debt = add_debt(debtor, "2024-06-05");
    std::string kept_action = add_action(debtor, "2024-06-05");
    std::string gone_action = add_action(debtor, "2024-06-06");
    ASSERT_TRUE(delete_action(database.db(), ORG, gone_action).value_or(false));

    // Seeded as a live debtor and marked deleted only after its debt and action exist, because
    // insert_action refuses a debtor that is already deleted.
    std::string removed = database.seed_debtor(ORG);
    add_debt(removed, "2024-06-07");
    add_action(removed, "2024-06-07");
    database.exec("UPDATE debtors SET deleted = 'true' WHERE id = '" + removed + "'");

    std::string foreign = database.seed_debtor(OTHER_ORG);
    database.exec(
        "INSERT INTO debts (id, debtor_id, amount, due_date) VALUES ('f', '" + foreign + "', 1, '2024-06-08')");
    database.exec("INSERT INTO actions (id, debtor_id, type, due_date) VALUES ('f', '" + foreign
        + "', 'CALL', "
          "'2024-06-08')");

    EXPECT_EQ(payments(), (std::vector<std::string> { kept_debt }));
    EXPECT_EQ(followups(), (std::vector<std::string> { kept_action }));
}

// One unreadable amount fails the call even though the other debt is fine: the caller gets an
// error and not a shortened list.
TEST_F(UpcomingTest, a_debt_without_amount_fails_the_whole_list)
{
    add_debt(debtor, "2024-06-05");
    std::string broken = add_debt(debtor, "2024-06-06");
    database.exec("UPDATE debts SET amount = NULL WHERE id = '" + broken + "'");
    auto list = get_upcoming_payments(database.db(), ORG, "2024-06-01", "2024-07-01");
    ASSERT_FALSE(list);
    // Index 4 is where amount stands among the selected columns, counted from zero.
    EXPECT_EQ(list.error(), "Invalid column type Null at index: 4, name: amount");
}

// A debtor whose stored surname is not UTF-8 drops out of these lists; the others still show.
TEST_F(UpcomingTest, a_debtor_name_that_is_not_utf8_leaves_only_its_own_rows_out)
{
    std::string odd = database.seed_debtor(ORG);
    std::string const kept_debt = add_debt(debtor, "2024-06-05");
    std::string const kept_action = add_action(debtor, "2024-06-05");
    add_debt(odd, "2024-06-06");
    add_action(odd, "2024-06-06");
    // CAST relabels the bytes as text without checking them. The last one, E9, opens a three-byte
    // UTF-8 sequence but nothing follows it, so the surname is not valid UTF-8.
    database.exec("UPDATE debtors SET surname = CAST(X'4C65E9' AS TEXT) WHERE id = '" + odd + "'");

    // Unlike a missing amount, this does not fail the call: the helpers would record an error if
    // it did. Just the rows of the affected debtor are gone, from both lists.
    EXPECT_EQ(payments(), (std::vector<std::string> { kept_debt }));
    EXPECT_EQ(followups(), (std::vector<std::string> { kept_action }));
}

}
}
