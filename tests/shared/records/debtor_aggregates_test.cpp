// The debtor count and the debt totals are kept beside the rows they count and sum: after a
// migration of a populated file, after every kind of write, after soft deletes and restores, they
// are what the rows give by their definition.
#include "records/debtors.h"
#include "records/debts.h"

#include "base/uuid.h"
#include "database/schema.h"
#include "db_fixture.h"
#include "debtor_aggregates.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

using namespace tarnu;

namespace {

constexpr char const* ORG = "org-a";
constexpr char const* OTHER_ORG = "org-b";

// Compares what is stored beside the rows (read_*) with the same figures worked out from the rows
// (defined_*). Both organizations are checked, so a debtor that moves from one to the other must
// be taken off the first and added to the second. EXPECT rather than ASSERT lets one run show
// every figure that differs.
void expect_kept_as_defined(Connection& db)
{
    for (auto const* organization : { ORG, OTHER_ORG }) {
        SCOPED_TRACE(organization);
        EXPECT_EQ(test::read_debtor_count(db, organization), test::defined_debtor_count(db, organization));
        EXPECT_EQ(test::read_debt_totals(db, organization), test::defined_debt_totals(db, organization));
    }
}

// ASSERT leaves only this function when the SQL fails: the caller goes on, with the failure
// already recorded against the test.
void exec(Connection& db, std::string const& sql)
{
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
}

// The values are pasted into the SQL between quotes, so none may hold a quote itself. The deleted
// flag is the text 'true' or 'false', not a number.
void add_debtor(Connection& db, std::string const& id, std::string const& organization, char const* role = "DEBTOR",
    char const* deleted = "false")
{
    exec(db,
        fmt::format("INSERT INTO debtors (id, organization_id, name, surname, role, deleted) VALUES ('{}', '{}', 'A', "
                    "'B', '{}', '{}')",
            id, organization, role, deleted));
}

// Amounts and statuses that every sum has to get right: tenths that no double holds exactly,
// NULL amounts, closed, NULL and unknown statuses, two currencies.
void add_debts(Connection& db, std::string const& debtor)
{
    // Each field is a piece of SQL, not a plain value: text brings its own quotes, so that NULL
    // can stand in the same place without them.
    struct Debt {
        char const* amount;
        char const* currency;
        char const* status;
    };
    // The open USD debts are 0.1, 0.2, 0.3 and 2.5; 70 and 9 are closed and 4 has no status, so
    // these stay out of the sum. In EUR, 1e16 + 1 has no exact double, so the way the sum is
    // rounded shows too.
    Debt const debts[] = { { "0.1", "'USD'", "'ACTIVE'" }, { "0.2", "'USD'", "'OVERDUE'" },
        { "0.3", "'USD'", "'ACTIVE'" }, { "1e16", "'EUR'", "'ACTIVE'" }, { "1", "'EUR'", "'ACTIVE'" },
        { "70", "'USD'", "'PAID'" }, { "9", "'USD'", "'CANCELLED'" }, { "NULL", "'CHF'", "'ACTIVE'" },
        { "4", "'USD'", "NULL" }, { "2.5", "'USD'", "'DISPUTED'" } };
    for (auto const& debt : debts) {
        exec(db,
            fmt::format("INSERT INTO debts (id, debtor_id, amount, currency, status) VALUES ('{}', '{}', {}, {}, {})",
                uuid_v4(), debtor, debt.amount, debt.currency, debt.status));
    }
}

TEST(DebtorAggregates, a_populated_file_of_version_12_migrates_to_kept_counts_and_totals)
{
    test::TempDir dir;
    StoragePaths paths;
    paths.base_dir = dir.path();
    {
        auto path = db_path(paths);
        ASSERT_TRUE(path.has_value()) << path.error();
        auto old = Connection::open(path->string());
        ASSERT_TRUE(old.has_value()) << old.error();
        ASSERT_TRUE(old->query_text(fmt::format("PRAGMA key = '{}'", test::TEST_DB_KEY)).has_value());
        ASSERT_TRUE(old->exec("PRAGMA foreign_keys = ON").has_value());
        // Stops at version 12, so the rows below are written before the later migrations run, and
        // those have to work out the counts and totals from existing rows.
        ASSERT_TRUE(run_migrations_through(*old, 12).has_value());
        ASSERT_EQ(schema_version(*old).value(), 12);
        // Four debtors fall to ORG, but d3 is soft-deleted, which leaves d1, d2 and d5 for a count
        // of 3. The guarantor d2 counts like any other debtor.
        add_debtor(*old, "d1", ORG);
        add_debtor(*old, "d2", ORG, "GUARANTOR");
        add_debtor(*old, "d3", ORG, "DEBTOR", "true");
        add_debtor(*old, "d4", OTHER_ORG);
        add_debtor(*old, "d5", ORG);  // no debts
        for (auto const* debtor : { "d1", "d2", "d3", "d4" })
            add_debts(*old, debtor);
    }
    // Holds back what init_db prints. The capture is ended before the ASSERT below, since an early
    // return would otherwise leave stdout captured for the tests that follow.
    testing::internal::CaptureStdout();
    auto migrated = init_db(paths, DbKey(test::TEST_DB_KEY));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    EXPECT_EQ(schema_version(*migrated).value(), CURRENT_SCHEMA_VERSION);

    EXPECT_EQ(test::read_debtor_count(*migrated, ORG), "3");
    EXPECT_EQ(test::read_debtor_count(*migrated, OTHER_ORG), "1");
    EXPECT_EQ(test::read_debtor_count(*migrated, "org-empty"), "0");
    // d1 and d2: CHF 0 (NULL amounts only), EUR 1e16 + 1, USD 0.1 + 0.2 + 0.3 + 2.5.
    auto totals = get_debtor_debt_totals(*migrated, ORG);
    ASSERT_TRUE(totals.has_value()) << totals.error();
    // Two debtors with three currencies each make six rows. The soft-deleted d3 and the debtless
    // d5 add none. The order is by debtor and then currency, so index 0 is d1 with CHF and index 5
    // is d2 with USD.
    ASSERT_EQ(totals->size(), 6u);
    EXPECT_EQ((*totals)[0].debtor_id, "d1");
    EXPECT_EQ((*totals)[0].currency, "CHF");
    EXPECT_EQ((*totals)[0].total_amount, 0.0);
    EXPECT_EQ((*totals)[5].debtor_id, "d2");
    EXPECT_EQ((*totals)[5].currency, "USD");
    expect_kept_as_defined(*migrated);
}

DebtInput debt_input(
    std::string const& debtor, double amount, OptionalText currency = std::nullopt, OptionalText status = std::nullopt)
{
    DebtInput input;
    input.debtor_id = debtor;
    input.amount = amount;
    input.currency = std::move(currency);
    input.status = std::move(status);
    return input;
}

// Every way a row of debtors or debts changes, one after the other on one database.
TEST(DebtorAggregates, every_write_of_debtors_and_debts_keeps_the_count_and_the_totals)
{
    test::TestDatabase database;
    Connection& db = database.db();
    // A lambda that returns a value cannot use ASSERT, so a failed insert is recorded by EXPECT
    // and yields the id of an empty Debtor.
    auto debtor = [&](char const* surname) {
        auto made = insert_debtor(db, ORG, DebtorInput { .name = "Ann", .surname = surname });
        EXPECT_TRUE(made.has_value()) << made.error();
        return made.value_or(Debtor {}).id;
    };
    std::string const first = debtor("First");
    std::string const second = debtor("Second");
    std::string const foreign = database.seed_debtor(OTHER_ORG);
    // Holds the id of the debt inserted last. After the first step that is the 3 USD debt of
    // second, which the next three steps pay, reopen and remove.
    std::string debt_id;
    auto debt = [&](std::string const& owner, double amount, OptionalText currency = std::nullopt,
                    OptionalText status = std::nullopt) {
        auto made = insert_debt(db, ORG, debt_input(owner, amount, currency, status));
        EXPECT_TRUE(made.has_value()) << made.error();
        debt_id = made.value_or(Debt {}).id;
    };

    struct Step {
        char const* what;
        std::function<void()> run;
    };
    // The order matters, as each step builds on the rows left by those before it. The 7 EUR debt
    // of first grows to 8 while its debtor is soft-deleted, passes to second, goes with second to
    // the other organization and is gone once second is removed.
    Step const steps[] = {
        { "debts written through the store",
            [&] {
                debt(first, 0.1);
                debt(first, 0.2);
                debt(first, 7, "EUR");
                debt(second, 3, "USD", "OVERDUE");
            } },
        { "a debt paid",
            [&] { ASSERT_TRUE(update_debt(db, ORG, debt_id, debt_input(second, 3, std::nullopt, "PAID"))); } },
        { "a debt reopened in another currency",
            [&] { ASSERT_TRUE(update_debt(db, ORG, debt_id, debt_input(second, 4.25, "EUR"))); } },
        { "a debt removed", [&] { ASSERT_TRUE(delete_debt(db, ORG, debt_id).value_or(false)); } },
        { "a related person with a debt",
            [&] {
                auto person = insert_related_debtor(
                    db, ORG, DebtorInput { .name = "Gus", .surname = "Guarantor" }, "GUARANTOR");
                ASSERT_TRUE(person.has_value()) << person.error();
                debt(person->id, 12.5);
            } },
        { "a debtor soft-deleted", [&] { ASSERT_TRUE(delete_debtor(db, ORG, first).value_or(false)); } },
        { "a debt of the soft-deleted debtor changed",
            [&] { exec(db, fmt::format("UPDATE debts SET amount = amount + 1 WHERE debtor_id = '{}'", first)); } },
        { "the debtor restored",
            [&] { exec(db, fmt::format("UPDATE debtors SET deleted = 'false' WHERE id = '{}'", first)); } },
        { "a debt moved to another debtor",
            [&] { exec(db, fmt::format("UPDATE debts SET debtor_id = '{}' WHERE currency = 'EUR'", second)); } },
        { "a debtor moved to another organization",
            [&] {
                exec(db, fmt::format("UPDATE debtors SET organization_id = '{}' WHERE id = '{}'", OTHER_ORG, second));
            } },
        { "a debtor of the other organization with a debt",
            [&] {
                exec(db,
                    fmt::format(
                        "INSERT INTO debts (id, debtor_id, amount) VALUES ('{}', '{}', 5)", uuid_v4(), foreign));
            } },
        { "a debtor removed with its debts",
            [&] { exec(db, fmt::format("DELETE FROM debtors WHERE id = '{}'", second)); } },
        { "a debt whose amount is text",
            [&] { exec(db, fmt::format("UPDATE debts SET amount = 'x' WHERE debtor_id = '{}'", first)); } },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.what);
        // An ASSERT that fails inside a step leaves only that step's lambda, so the comparison
        // below still runs.
        step.run();
        expect_kept_as_defined(db);
    }
    // First and the guarantor Gus remain in ORG. Second moved away and was then removed, so the
    // other organization is back to its one seeded debtor.
    EXPECT_EQ(test::read_debtor_count(db, ORG), "2");
    EXPECT_EQ(test::read_debtor_count(db, OTHER_ORG), "1");
    EXPECT_EQ(test::read_debt_totals(db, OTHER_ORG), test::defined_debt_totals(db, OTHER_ORG));
    // The seeded debtor's debt of 5 must show here; without this check two empty texts would pass
    // as equal.
    EXPECT_NE(test::read_debt_totals(db, OTHER_ORG), "");
}

TEST(DebtorAggregates, a_group_whose_currency_is_null_fails_the_totals_as_the_rows_do)
{
    test::TestDatabase database;
    std::string const debtor = database.seed_debtor(ORG);
    // The currency is given as an explicit NULL, so no column default can fill it in.
    database.exec(
        fmt::format("INSERT INTO debts (id, debtor_id, amount, currency) VALUES ('x', '{}', 1, NULL)", debtor));
    auto totals = get_debtor_debt_totals(database.db(), ORG);
    ASSERT_FALSE(totals.has_value());
    EXPECT_EQ(totals.error(), "Invalid column type Null at index: 1, name: currency");
    // The failure lies in reading the currency as text. The kept totals still have to match the
    // definition for this group.
    EXPECT_EQ(test::read_debt_totals(database.db(), ORG), test::defined_debt_totals(database.db(), ORG));
}

}
