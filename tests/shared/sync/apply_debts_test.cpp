// Debt rows never travel; a debtor's data carries them in its "debts" mirror. The devices of one
// organization, each a real database, hand their change logs to each other's intake as sessions
// would, and every device ends with the debts of the data that won.
#include "sync/apply.h"

#include "database/change_log.h"
#include "db_fixture.h"
#include "debtor_aggregates.h"
#include "received_events.h"
#include "records/debtors.h"
#include "records/debts.h"
#include "sync/intake.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnu {
namespace {

using test::Origin;

constexpr char const* ORG = "org-demo";

// Hands every event `from` holds to `to`'s intake; what `to` already holds comes back Duplicate.
void carry(test::TestDatabase& from, test::TestDatabase& to)
{
    // The log also holds events this device received from others, which is how the hub passes the
    // first device's debts on to the second. A failed ASSERT here ends carry but not the calling
    // test, which goes on to its own checks.
    auto events = list_sync_events(from.db());
    ASSERT_TRUE(events) << events.error();
    for (auto const& row : *events) {
        auto record = event_record_from_row(row);
        ASSERT_TRUE(record) << record.error();
        auto outcome = ingest_event(to.db(), ORG, *record);
        ASSERT_TRUE(outcome) << outcome.error();
        // Accepted and Duplicate both pass, since a second carry hands over the whole log again.
        ASSERT_NE(*outcome, IngestOutcome::Rejected) << row.event_type << " " << row.entity_id.value_or("");
    }
}

// An absent value shows as "-", so it can be told from an empty text, which shows as nothing.
std::string text_or_dash(OptionalText const& text) { return text.value_or("-"); }

// The debtor's debts as the Debts card lists them, in id order: "id amount currency status due description;".
std::string debts_of(test::TestDatabase& device, std::string const& debtor)
{
    auto debts = get_debts(device.db(), ORG, debtor);
    // An error becomes part of the returned text, so the comparison in the test fails and prints
    // its cause.
    if (!debts)
        return "error: " + debts.error();
    // Sorting makes the text independent of the order in which get_debts lists the rows.
    std::sort(debts->begin(), debts->end(), [](Debt const& a, Debt const& b) { return a.id < b.id; });
    std::string text;
    for (auto const& debt : *debts) {
        text += fmt::format("{} {} {} {} {} {};", debt.id, debt.amount, debt.currency, debt.status,
            text_or_dash(debt.due_date), text_or_dash(debt.description));
    }
    return text;
}

// One entry per debtor and currency, in the order the query gives; nothing is sorted here, so
// expectations such as EUR before USD rest on that order.
std::string totals_of(test::TestDatabase& device)
{
    auto totals = get_debtor_debt_totals(device.db(), ORG);
    if (!totals)
        return "error: " + totals.error();
    std::string text;
    for (auto const& total : *totals)
        text += fmt::format("{} {} {};", total.debtor_id, total.currency, total.total_amount);
    return text;
}

// Sets the debtor and the amount alone. The remaining fields keep their defaults, which the
// expectations show as USD, ACTIVE, no due date and no description.
DebtInput debt_of(std::string const& debtor, double amount)
{
    DebtInput input;
    input.debtor_id = debtor;
    input.amount = amount;
    return input;
}

// The second device must turn the received mirror into rows before it writes a debt of its own.
// Otherwise the mirror it sends out could hold just the new debt, win as the later change and wipe
// the first debt from every device.
TEST(ApplyReceivedDebts, a_debt_synced_from_one_device_survives_the_next_debt_written_on_another)
{
    test::TestDatabase first;
    test::TestDatabase second;
    test::TestDatabase hub;
    auto debtor
        = insert_debtor(first.db(), ORG, DebtorInput { .name = "Ann", .surname = "Lee", .data = Json::object() });
    ASSERT_TRUE(debtor) << debtor.error();
    auto d1 = insert_debt(first.db(), ORG, debt_of(debtor->id, 100));
    ASSERT_TRUE(d1) << d1.error();
    carry(first, hub);
    carry(hub, second);
    EXPECT_EQ(debts_of(second, debtor->id), d1->id + " 100 USD ACTIVE - -;");

    auto d2 = insert_debt(second.db(), ORG, debt_of(debtor->id, 200));
    ASSERT_TRUE(d2) << d2.error();
    carry(second, hub);
    carry(hub, first);

    // The ids are generated, so either debt may sort first. If the id of d2 is the lower one, the
    // expected text starts with d2 and 200, then gives d1 and 100, matching the id order of
    // debts_of.
    auto low = std::min(d1->id, d2->id);
    auto expected = fmt::format("{} {} USD ACTIVE - -;{} {} USD ACTIVE - -;", low, low == d1->id ? 100 : 200,
        std::max(d1->id, d2->id), low == d1->id ? 200 : 100);
    for (auto* device : { &first, &second, &hub }) {
        EXPECT_EQ(debts_of(*device, debtor->id), expected);
        EXPECT_EQ(totals_of(*device), debtor->id + " USD 300;");
        // The rows followed the data without a change event of their own: creation, two debt writes.
        EXPECT_EQ(device->count_rows("sync_events"), 3);
    }
}

TEST(ApplyReceivedDebts, changed_and_removed_debts_follow_the_winning_data_and_the_former_data_is_kept)
{
    test::TestDatabase first;
    test::TestDatabase second;
    auto debtor
        = insert_debtor(first.db(), ORG, DebtorInput { .name = "Ann", .surname = "Lee", .data = Json::object() });
    ASSERT_TRUE(debtor) << debtor.error();
    auto kept = insert_debt(first.db(), ORG, debt_of(debtor->id, 100));
    auto removed = insert_debt(first.db(), ORG, debt_of(debtor->id, 200));
    ASSERT_TRUE(kept && removed);
    carry(first, second);
    // Both debts arrive before the changes below, so the second device has rows to change and to
    // remove, not just to add.
    EXPECT_EQ(totals_of(second), debtor->id + " USD 300;");

    DebtInput changed = debt_of(debtor->id, 150);
    changed.currency = "EUR";
    changed.status = "OVERDUE";
    changed.due_date = "2024-05-01";
    changed.description = "second notice";
    // The update and the deletion each rewrite the debtor's data, so the receiver goes through
    // both versions and ends with the later one.
    ASSERT_TRUE(update_debt(first.db(), ORG, kept->id, changed));
    ASSERT_TRUE(delete_debt(first.db(), ORG, removed->id));
    carry(first, second);

    // The removed debt disappears although no event names it: its absence from the winning mirror
    // is what deletes the row.
    EXPECT_EQ(debts_of(second, debtor->id), kept->id + " 150 EUR OVERDUE 2024-05-01 second notice;");
    EXPECT_EQ(debts_of(second, debtor->id), debts_of(first, debtor->id));
    EXPECT_EQ(totals_of(second), totals_of(first));
    // The data text itself must match too, not just the rows derived from it.
    EXPECT_EQ(second.query_text("SELECT data FROM debtors"), first.query_text("SELECT data FROM debtors"));
    // The data that the incoming change replaced has to stay readable in the receiver's history.
    EXPECT_NE(second.query_text("SELECT losing_value FROM history_records WHERE field_name = 'data_json'"), "");
}

TEST(ApplyReceivedDebts, a_losing_data_change_leaves_the_rows_and_is_kept_in_history)
{
    test::TestDatabase device;
    auto debtor
        = insert_debtor(device.db(), ORG, DebtorInput { .name = "Ann", .surname = "Lee", .data = Json::object() });
    ASSERT_TRUE(debtor) << debtor.error();
    // The creation takes clock 1 and this debt write clock 2, so the data field is held at clock 2
    // when the remote change arrives.
    auto own = insert_debt(device.db(), ORG, debt_of(debtor->id, 50));
    ASSERT_TRUE(own) << own.error();

    // Older than the local debt write, which took the field with the device's clock 2.
    std::string const stale = R"({"debts":[{"amount":9.0,"id":"from-elsewhere"}]})";
    Origin remote { 0x01 };
    // Accepted means that the event was taken in, not that it won. Its clock 1 is below the local
    // 2, so the data and the rows stay as they were.
    ASSERT_EQ(ingest_event(
                  device.db(), ORG, remote.updated(SyncEntityType::Debtor, debtor->id, { { "data_json", stale } }, 1)),
        IngestOutcome::Accepted);
    EXPECT_EQ(debts_of(device, debtor->id), own->id + " 50 USD ACTIVE - -;");
    // The losing value is kept exactly as it was sent, with its debt that never became a row.
    EXPECT_EQ(device.query_text("SELECT losing_value FROM history_records WHERE field_name = 'data_json'"), stale);
}

// A received debtor whose data carries two debts; its rows start from that mirror.
struct MirroredDevice {
    test::TestDatabase database;
    Origin remote { 0x01 };
    std::string debtor { uuid_v4() };
    // The creation uses 10 and receive_data counts up before use, so the first change carries 11,
    // the next 12, and each one wins over the data before it. A test that builds its own event
    // must advance this counter as well.
    std::uint64_t clock { 10 };

    // The entries stand in the order b, a, and one amount is written 20.0 while the other is 10,
    // so the expected rows depend neither on the mirror's order nor on how a number is spelled.
    static constexpr char const* START
        = R"({"debts":[{"amount":20.0,"currency":"EUR","due_date":"2024-01-01","id":"b","status":"OVERDUE"},)"
          R"({"amount":10,"currency":"USD","id":"a","status":"ACTIVE"}],"notes":"x"})";

    // Throws where a test would assert, because the fatal assertions of googletest cannot be used
    // in a constructor.
    MirroredDevice()
    {
        auto outcome = ingest_event(database.db(), ORG, remote.debtor_created(debtor, clock, "Ann", START));
        if (!outcome || *outcome != IngestOutcome::Accepted)
            throw std::runtime_error("the creation was not taken in");
    }

    // Sends new data as a change that wins by its clock. An intake error is folded into Rejected,
    // so callers have a single value to compare.
    IngestOutcome receive_data(std::string const& data)
    {
        auto outcome = ingest_event(
            database.db(), ORG, remote.updated(SyncEntityType::Debtor, debtor, { { "data_json", data } }, ++clock));
        return outcome.value_or(IngestOutcome::Rejected);
    }
};

// Every case starts from a new device with debts a and b, receives one winning data change and
// compares the rows. A mirror that does not have the expected form is ignored as a whole: even
// where a single entry is wrong, no row is added, changed or removed.
TEST(ApplyReceivedDebts, the_rows_follow_every_mirror_this_system_writes_and_only_such_mirrors)
{
    std::string const start_rows = "a 10 USD ACTIVE - -;b 20 EUR OVERDUE 2024-01-01 -;";
    struct Case {
        char const* what;
        std::string data;
        std::string rows;  // after the winning change
    };
    // In the third case START holds a and b while the new mirror holds c and a: b is deleted, a
    // stays, and c, which gives just an amount, is filled in as USD and ACTIVE.
    Case const cases[] {
        { "the same debts", MirroredDevice::START, start_rows },
        { "an empty mirror", R"({"debts":[]})", "" },
        { "one kept, one removed, one added with insert_debt's defaults",
            R"({"debts":[{"amount":5,"id":"c"},{"amount":10.0,"currency":"USD","id":"a","status":"ACTIVE"}]})",
            "a 10 USD ACTIVE - -;c 5 USD ACTIVE - -;" },
        { "one changed", R"({"debts":[{"amount":11,"currency":"USD","id":"a","status":"PAID"}]})",
            "a 11 USD PAID - -;" },
        // Rows stay as they are when the data holds no mirror this system could have written.
        { "null data", "null", start_rows },
        { "an object without debts", R"({"notes":"y"})", start_rows },
        { "debts that are not an array", R"({"debts":{"a":1}})", start_rows },
        { "an entry without an id", R"({"debts":[{"amount":5}]})", start_rows },
        { "an empty id", R"({"debts":[{"amount":5,"id":""}]})", start_rows },
        { "an amount as text", R"({"debts":[{"amount":"5","id":"a"}]})", start_rows },
        { "an amount the mirror wrote as null", R"({"debts":[{"amount":null,"id":"a"}]})", start_rows },
        { "a status that is not text", R"({"debts":[{"amount":5,"id":"a","status":1}]})", start_rows },
        { "an id given twice", R"({"debts":[{"amount":5,"id":"a"},{"amount":6,"id":"a"}]})", start_rows },
        { "an entry that is not an object", R"({"debts":[7]})", start_rows },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        MirroredDevice device;
        EXPECT_EQ(debts_of(device.database, device.debtor), start_rows);
        // Counted after the creation, so the increase of one below is the received event itself;
        // adjusting the debt rows adds neither a change event nor an audit entry.
        auto before = device.database.count_rows("sync_events");
        // Remembered to show that a debt still present in the mirror keeps its creation time when
        // the rows are brought into line.
        auto created_at = device.database.query_text("SELECT created_at FROM debts WHERE id = 'a'");
        // Data without a usable mirror is accepted as well, since it is still a valid value for
        // the data field; it just leaves the rows alone.
        ASSERT_EQ(device.receive_data(c.data), IngestOutcome::Accepted);
        EXPECT_EQ(debts_of(device.database, device.debtor), c.rows);
        EXPECT_EQ(device.database.count_rows("sync_events"), before + 1);
        EXPECT_EQ(device.database.count_rows("audit_log"), 0);
        // The empty mirror removes debt a, so there is no creation time to compare in that case.
        if (device.database.count_rows("debts", "id = 'a'") == 1) {
            EXPECT_EQ(device.database.query_text("SELECT created_at FROM debts WHERE id = 'a'"), created_at);
        }
    }
}

// Debt ids are unique across debtors. The new debtor's mirror claims id a, which the first debtor
// already holds, so the whole creation is refused: no debtor row is left behind and the holder's
// debts do not change.
TEST(ApplyReceivedDebts, a_debt_id_that_another_debtor_holds_refuses_the_change)
{
    MirroredDevice device;
    Origin remote { 0x02 };
    auto other = uuid_v4();
    auto outcome = ingest_event(
        device.database.db(), ORG, remote.debtor_created(other, 20, "Bo", R"({"debts":[{"amount":1,"id":"a"}]})"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, IngestOutcome::Rejected);
    EXPECT_EQ(device.database.count_rows("debtors"), 1);
    EXPECT_EQ(debts_of(device.database, device.debtor), "a 10 USD ACTIVE - -;b 20 EUR OVERDUE 2024-01-01 -;");
}

// The kept count and totals follow what received changes do to the rows: a creation with its
// debts, a changed mirror, a soft delete, debts that change under it, a removal.
TEST(ApplyReceivedDebts, the_debtor_count_and_the_debt_totals_follow_received_changes)
{
    MirroredDevice device;
    Connection& db = device.database.db();
    // Called after each step, so a count or total that drifts is reported at the change that
    // caused it.
    auto expect_as_defined = [&] {
        EXPECT_EQ(test::read_debtor_count(db, ORG), test::defined_debtor_count(db, ORG));
        EXPECT_EQ(test::read_debt_totals(db, ORG), test::defined_debt_totals(db, ORG));
    };
    EXPECT_EQ(test::read_debtor_count(db, ORG), "1");
    EXPECT_EQ(totals_of(device.database), device.debtor + " EUR 20;" + device.debtor + " USD 10;");
    expect_as_defined();

    ASSERT_EQ(device.receive_data(R"({"debts":[{"amount":5.5,"currency":"USD","id":"a","status":"ACTIVE"},)"
                                  R"({"amount":2,"currency":"USD","id":"c","status":"OVERDUE"}]})"),
        IngestOutcome::Accepted);
    // The new mirror no longer has b, so the EUR total vanishes, and a at 5.5 plus c at 2 make
    // 7.5. The overdue debt counts as the active one does.
    EXPECT_EQ(totals_of(device.database), device.debtor + " USD 7.5;");
    expect_as_defined();

    // Built by hand because receive_data changes the data field alone. The clock stands at 11
    // after the mirror change, so this event carries 12 and the data change after it 13.
    auto deleted = ingest_event(db, ORG,
        device.remote.updated(
            SyncEntityType::Debtor, device.debtor, { { "deleted", std::string("true") } }, ++device.clock));
    ASSERT_EQ(deleted.value_or(IngestOutcome::Rejected), IngestOutcome::Accepted);
    EXPECT_EQ(test::read_debtor_count(db, ORG), "0");
    EXPECT_EQ(totals_of(device.database), "");
    expect_as_defined();

    // The soft-deleted debtor's rows still follow its data; its totals stay out.
    ASSERT_EQ(device.receive_data(R"({"debts":[{"amount":9,"currency":"USD","id":"a","status":"ACTIVE"}]})"),
        IngestOutcome::Accepted);
    // get_debts lists nothing for a deleted debtor, so the table is counted directly: a remains
    // with its new amount, and c has gone.
    EXPECT_EQ(debts_of(device.database, device.debtor), "");
    EXPECT_EQ(device.database.count_rows("debts"), 1);
    EXPECT_EQ(totals_of(device.database), "");
    expect_as_defined();

    // A second debtor received, then removed with its debts by a hard delete, as the clean-up does.
    Origin other { 0x02 };
    // The debt is called z because the deleted debtor's row still holds the id a, and a clash
    // would have the creation refused.
    auto person = uuid_v4();
    ASSERT_EQ(ingest_event(db, ORG, other.debtor_created(person, 30, "Bo", R"({"debts":[{"amount":1,"id":"z"}]})"))
                  .value_or(IngestOutcome::Rejected),
        IngestOutcome::Accepted);
    EXPECT_EQ(test::read_debtor_count(db, ORG), "1");
    EXPECT_EQ(totals_of(device.database), person + " USD 1;");
    expect_as_defined();
    // This goes straight to the table and past the intake, so the count and the totals must follow
    // the deletion of the rows themselves.
    device.database.exec(fmt::format("DELETE FROM debtors WHERE id = '{}'", person));
    EXPECT_EQ(test::read_debtor_count(db, ORG), "0");
    EXPECT_EQ(totals_of(device.database), "");
    expect_as_defined();
}

}
}
