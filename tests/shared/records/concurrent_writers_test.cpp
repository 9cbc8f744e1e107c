// Two connections to one database file writing at the same time, as the window's commands and the
// sync engine do. Each writer must take the write lock before it reads what it will change, or
// one of two overlapping writes fails with "database is locked" instead of waiting its turn.
#include "records/actions.h"
#include "records/calendar.h"
#include "records/communications.h"
#include "records/debtors.h"
#include "records/debts.h"

#include "db_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tarnu {
namespace {

using test::TestDatabase;

constexpr char const* ORG = "org-1";
// Both threads together make 300 writes for each writer under test.
constexpr int WRITES_PER_THREAD = 150;

// Rows the writers change; made before the threads start.
struct Targets {
    // Ids of rows that both threads use at once. The struct is only read after the threads start,
    // so it needs no lock.
    std::string debtor;
    std::string debt;
    std::string action;
    std::string event;
};

using Writer = std::function<Result<void>(Connection&, Targets const&, int)>;

// One record function under test, with the name that identifies it in the test output.
struct WriterCase {
    char const* name;
    Writer write;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(WriterCase const& writer, std::ostream* out) { *out << writer.name; }

DebtorInput person(int i)
{
    DebtorInput in;
    in.name = "Ann";
    in.surname = "Lee " + std::to_string(i);
    return in;
}

DebtInput debt_of(std::string const& debtor, int i)
{
    DebtInput in;
    in.debtor_id = debtor;
    // Index 0 gives 10, the amount the target debt is seeded with, and the last index, 299, gives
    // 309.
    in.amount = 10 + i;
    return in;
}

// Takes no index, so the 300 inserted actions are identical and must all be accepted.
ActionInput action_of(std::string const& debtor)
{
    ActionInput in;
    in.debtor_id = debtor;
    in.type = "CALL";
    return in;
}

CalendarEventInput event_at(int i)
{
    CalendarEventInput in;
    in.title = "visit " + std::to_string(i);
    in.start_date = "2024-06-01T09:00";
    in.end_date = "2024-06-01T10:00";
    return in;
}

// Drops the value and keeps the error, so that functions with different result types all fit the
// one Writer signature.
template <typename T> Result<void> done(Result<T> result)
{
    if (!result)
        return std::unexpected(result.error());
    return {};
}

std::vector<WriterCase> const& writers()
{
    // Static because the function returns a reference, which has to outlive the call.
    static std::vector<WriterCase> const cases = {
        { "insert_debtor",
            [](Connection& db, Targets const&, int i) { return done(insert_debtor(db, ORG, person(i))); } },
        { "update_debtor",
            [](Connection& db, Targets const& t, int i) { return done(update_debtor(db, ORG, t.debtor, person(i))); } },
        { "insert_related_debtor",
            [](Connection& db, Targets const&, int i) {
                return done(insert_related_debtor(db, ORG, person(i), std::string(ROLE_GUARANTOR)));
            } },
        { "insert_debt",
            [](Connection& db, Targets const& t, int i) { return done(insert_debt(db, ORG, debt_of(t.debtor, i))); } },
        { "update_debt",
            [](Connection& db, Targets const& t, int i) {
                // The update writers aim at one shared row, so both connections compete for the
                // same record as well as for the database's write lock.
                return done(update_debt(db, ORG, t.debt, debt_of(t.debtor, i)));
            } },
        { "insert_communication",
            [](Connection& db, Targets const& t, int i) {
                CommunicationInput in;
                in.debtor_id = t.debtor;
                in.type = "CALL";
                in.direction = "OUTBOUND";
                in.content = "call " + std::to_string(i);
                return done(insert_communication(db, ORG, in, "user-1"));
            } },
        { "insert_action",
            [](Connection& db, Targets const& t, int) { return done(insert_action(db, ORG, action_of(t.debtor))); } },
        { "update_action",
            [](Connection& db, Targets const& t, int i) {
                ActionInput in = action_of(t.debtor);
                in.description = "try " + std::to_string(i);
                return done(update_action(db, ORG, t.action, in));
            } },
        { "insert_calendar_event",
            [](Connection& db, Targets const&, int i) { return done(insert_calendar_event(db, ORG, event_at(i))); } },
        { "update_calendar_event",
            [](Connection& db, Targets const& t, int i) {
                return done(update_calendar_event(db, ORG, t.event, event_at(i)));
            } },
    };
    return cases;
}

class ConcurrentWriters : public ::testing::TestWithParam<WriterCase> {
protected:
    TestDatabase database;

    // Runs on the fixture's own connection and must finish before the threads start. It throws
    // because GoogleTest's ASSERT macros can only be used in functions returning void.
    Targets make_targets()
    {
        Connection& db = database.db();
        Targets t;
        t.debtor = database.seed_debtor(ORG);
        auto debt = insert_debt(db, ORG, debt_of(t.debtor, 0));
        auto action = insert_action(db, ORG, action_of(t.debtor));
        auto event = insert_calendar_event(db, ORG, event_at(0));
        if (!debt || !action || !event)
            throw std::runtime_error("seeding the targets failed");
        t.debt = debt->id;
        t.action = action->id;
        t.event = event->id;
        return t;
    }
};

TEST_P(ConcurrentWriters, every_write_from_two_connections_at_once_succeeds)
{
    Targets const targets = make_targets();
    // SQLite takes its locks per connection, so each thread needs its own; sharing one would not
    // produce the contention under test.
    Connection first = database.open_second_connection();
    Connection second = database.open_second_connection();
    // Seeding may already have recorded events, so the check at the end uses the difference from
    // this count.
    std::int64_t const events_before = database.count_rows("sync_events");

    std::atomic<int> ready { 0 };
    // One list per thread, each written by its own thread and read only after both joins, so no
    // lock is needed.
    std::vector<std::string> errors[2];
    auto run = [&](Connection& db, std::vector<std::string>& out, int offset) {
        // Each thread reports in and spins until both have, so that the loops overlap instead of
        // one finishing before the other has started.
        ++ready;
        while (ready.load() < 2) { }
        // With offsets 0 and 150 the threads use indexes 0 to 149 and 150 to 299, so no index is
        // used twice. A failed write is noted and the loop goes on, which lets the message below
        // give the full number of failures.
        for (int i = 0; i < WRITES_PER_THREAD; ++i)
            if (auto written = GetParam().write(db, targets, offset + i); !written)
                out.push_back(written.error());
    };
    // std::thread copies its arguments, so std::ref is needed to hand over the connection and the
    // error list themselves.
    std::thread a(run, std::ref(first), std::ref(errors[0]), 0);
    std::thread b(run, std::ref(second), std::ref(errors[1]), WRITES_PER_THREAD);
    a.join();
    b.join();

    std::size_t const failed = errors[0].size() + errors[1].size();
    EXPECT_EQ(failed, 0u) << failed << " of " << 2 * WRITES_PER_THREAD << " writes failed, first: "
                          << (errors[0].empty() ? (errors[1].empty() ? "" : errors[1][0]) : errors[0][0]);

    // Writers that record a change must have recorded one per write, none lost to the race.
    std::int64_t const events = database.count_rows("sync_events") - events_before;
    // A writer that records nothing gives 0 and one that records changes must give exactly 300;
    // 299 or 301 fails.
    EXPECT_TRUE(events == 0 || events == 2 * WRITES_PER_THREAD) << events << " change events";
}

// The lambda puts the writer's name into the test name, as in
// RecordWriters/ConcurrentWriters.every_write_from_two_connections_at_once_succeeds/insert_debt.
// Names must therefore be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RecordWriters, ConcurrentWriters, ::testing::ValuesIn(writers()),
    [](auto const& info) { return std::string(info.param.name); });

}
}
