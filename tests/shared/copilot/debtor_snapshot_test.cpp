/*
 * Builds a debtor's snapshot from rows seeded in a test database and checks both its JSON text and
 * the hash made for it. A test seeds a debtor, adds debts and communications, then goes through
 * the fixture's helpers, which turn a result into a string: the text, the hash or the error's
 * debug form. Tests that loop over a table of cases share one database between them, so a case
 * seeds its own debtor and rows of an earlier case cannot reach its totals.
 */
#include "copilot/debtor_snapshot.h"

#include "copilot_seed.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tarnu {
namespace {

using test::seed_communication;
using test::seed_debt;
using test::SeedDebt;
using test::SeedDebtor;
using test::TestDatabase;

constexpr char const* ORG = "org-1";

class DebtorSnapshotTest : public ::testing::Test {
protected:
    // A failed build is recorded as a test failure with the store's error, yet an empty string
    // still comes back, so the test goes on without reading a missing value.
    std::string text(std::string const& id)
    {
        auto snapshot = debtor_snapshot_text(database.db(), ORG, id);
        EXPECT_TRUE(snapshot) << store_error_debug(snapshot.error());
        return snapshot.value_or("");
    }
    std::string hash(std::string const& id)
    {
        auto snapshot = build_debtor_snapshot(database.db(), ORG, id);
        EXPECT_TRUE(snapshot) << store_error_debug(snapshot.error());
        return snapshot.value_or("");
    }
    // Turns either outcome into one comparable string: a snapshot that unexpectedly succeeds shows
    // up as "ok" in place of the expected error.
    std::string failure(std::string const& id)
    {
        auto snapshot = build_debtor_snapshot(database.db(), ORG, id);
        return snapshot ? std::string("ok") : store_error_debug(snapshot.error());
    }
    // The string goes into the seed as it stands, with no JSON check here, which lets the opt-out
    // test store text that is not JSON.
    std::string debtor_with(std::string data)
    {
        SeedDebtor seed;
        seed.data = std::move(data);
        return database.seed_debtor(ORG, seed);
    }

    TestDatabase database;
};

TEST_F(DebtorSnapshotTest, the_example_debtor_gives_the_example_text_and_its_digest)
{
    // The id is fixed, not generated, because it is part of the snapshot; a new id on each run
    // would make the literal digest below unusable.
    database.exec("INSERT INTO debtors (id, organization_id, name, surname, data) "
                  "VALUES ('d1', 'org-1', 'Ann', 'Lee', '{\"opt_out\":{\"sms\":true}}')");
    // Only the ACTIVE debt is summed: 1500.50 EUR is 150050 cents. The PAID 20 EUR shows up in the
    // status counts alone.
    seed_debt(database, "d1", { .amount = 1500.50, .currency = "EUR", .status = "ACTIVE" });
    seed_debt(database, "d1", { .amount = 20, .currency = "EUR", .status = "PAID" });
    seed_communication(database, "d1", "EMAIL", "OUTBOUND");
    seed_communication(database, "d1", "CALL", "INBOUND");
    EXPECT_EQ(text("d1"),
        R"({"amount_cents_total":150050,"communication_count":2,"debt_status_counts":{"ACTIVE":1,"PAID":1},)"
        R"("debtor_id":"d1","opt_out":{"email":false,"sms":true,"voice":false}})");
    EXPECT_EQ(hash("d1"), "1722db1a30394453f42b083a5bdb4c9003d992a8bf160f08bd0ac92ff10dcb2b");
    // Two builds over unchanged rows must agree, so nothing that varies between calls, such as the
    // time, may enter the hash.
    EXPECT_EQ(hash("d1"), hash("d1"));
}

TEST_F(DebtorSnapshotTest, a_debtor_with_nothing_has_zeros_and_no_opt_out)
{
    auto id = debtor_with("{}");
    EXPECT_EQ(text(id),
        R"({"amount_cents_total":0,"communication_count":0,"debt_status_counts":{},"debtor_id":")" + id
            + R"(","opt_out":{"email":false,"sms":false,"voice":false}})");
}

// The main currency is the one with the most debts, not the largest sum: in the last case two USD
// debts outweigh a single EUR debt of 1e15. On a tie the smaller text wins, so in the first case
// EUR beats USD and 10 + 20 gives 3000 cents. Debts in another currency, or with the exact status
// PAID, stay out of the range check, so their 1e15 does not fail the call.
TEST_F(DebtorSnapshotTest, only_the_open_debts_of_the_main_currency_are_summed_in_cents)
{
    struct Case {
        char const* name;
        std::vector<SeedDebt> debts;
        std::int64_t cents;
    };
    // 0.125 and -0.125 are exact in binary, so 12.5 cents is a true half and shows the rounding:
    // 13 and -13. A NULL currency joins the USD group, so 5 and 6 make 1100 cents; as a group of
    // its own it would leave one of them out.
    Case const cases[] = {
        { "two USD, two EUR: EUR is the smaller text",
            { { .amount = 1, .currency = "USD" }, { .amount = 2, .currency = "USD" },
                { .amount = 10, .currency = "EUR" }, { .amount = 20, .currency = "EUR" } },
            3000 },
        { "half a cent rounds away from zero", { { .amount = 0.125 } }, 13 },
        { "negative half a cent", { { .amount = -0.125 } }, -13 },
        { "exactly 1e12", { { .amount = 1e12 } }, 100000000000000 },
        { "NULL amount", { { .amount = std::nullopt } }, 0 },
        { "NULL status is open", { { .amount = 5, .status = std::nullopt } }, 500 },
        { "lower-case paid is open", { { .amount = 5, .status = "paid" } }, 500 },
        { "NULL currency is USD", { { .amount = 5, .currency = std::nullopt }, { .amount = 6, .currency = "USD" } },
            1100 },
        { "a paid debt out of range is not tested", { { .amount = 1e15, .status = "PAID" }, { .amount = 1 } }, 100 },
        { "a minor currency out of range is not tested",
            { { .amount = 1e15, .currency = "EUR" }, { .amount = 1 }, { .amount = 1 } }, 200 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = debtor_with("{}");
        for (auto const& debt : c.debts)
            seed_debt(database, id, debt);
        auto snapshot = nlohmann::json::parse(text(id));
        EXPECT_EQ(snapshot["amount_cents_total"], c.cents);
    }
}

// The limit itself is allowed, as the 1e12 case above shows, so the first case goes one cent
// further. Neighbouring doubles near 1e12 are about 0.0001 apart, so adding 0.01 really gives a
// larger number.
TEST_F(DebtorSnapshotTest, amounts_out_of_range_and_unreadable_columns_fail)
{
    struct Case {
        char const* name;
        std::function<void(std::string const&)> seed;
        std::string expected;
    };
    Case const cases[] = {
        { "one cent above 1e12", [&](auto const& id) { seed_debt(database, id, { .amount = 1e12 + 0.01 }); },
            R"(DbError("debt amount outside supported range"))" },
        { "infinite",
            [&](auto const& id) { seed_debt(database, id, { .amount = std::numeric_limits<double>::infinity() }); },
            R"(DbError("debt amount outside supported range"))" },
        { "text amount",
            [&](auto const& id) {
                // SQLite cannot turn 'ten' into a number and keeps it as text, so this failure
                // comes from reading the column and not from the range check.
                database.exec("INSERT INTO debts (id, debtor_id, amount) VALUES ('t-" + id + "', '" + id + "', 'ten')");
            },
            "DbError(\"Invalid column type Text at index: 0, name: amount\")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = debtor_with("{}");
        c.seed(id);
        EXPECT_EQ(failure(id), c.expected);
    }
}

TEST_F(DebtorSnapshotTest, the_cent_total_that_leaves_sixty_four_bits_fails)
{
    auto id = debtor_with("{}");
    // 92 233 debts of 1e12 exceed 2^63 cents; a few rows inserted by one statement each is enough with a CTE.
    database.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 92234) "
                  "INSERT INTO debts (id, debtor_id, amount, currency, status) SELECT 'o-' || i, '"
        + id + "', 1e12, 'USD', 'ACTIVE' FROM n");
    // The statement makes 92234 rows of 1e14 cents each, 9.2234e18 together, just above the signed
    // 64-bit maximum of about 9.22337e18. Each amount is within the range limit, so only the
    // running sum can fail.
    EXPECT_EQ(failure(id), R"(DbError("snapshot amount overflow"))");
}

TEST_F(DebtorSnapshotTest, opt_out_data_is_read_or_marked_malformed)
{
    struct Case {
        std::string data;
        std::string opt_out;
    };
    // An absent opt_out means no flags set, but a present one must be an object whose members are
    // all booleans. An unknown member such as note is ignored while it is a boolean and spoils the
    // whole object when it is 1. Data that is no object, no JSON or nested 200 levels deep is
    // marked malformed too; the snapshot itself still succeeds.
    Case const cases[] = {
        { R"({})", R"({"email":false,"sms":false,"voice":false})" },
        { R"({"opt_out":{"sms":true,"note":false}})", R"({"email":false,"sms":true,"voice":false})" },
        { R"({"opt_out":{"email":true,"voice":true}})", R"({"email":true,"sms":false,"voice":true})" },
        { R"({"opt_out":{"sms":"yes"}})", R"({"_malformed":true})" },
        { R"({"opt_out":{"note":1}})", R"({"_malformed":true})" },
        { R"({"opt_out":null})", R"({"_malformed":true})" },
        { R"([1,2])", R"({"_malformed":true})" },
        { R"(not json)", R"({"_malformed":true})" },
        { std::string(200, '[') + std::string(200, ']'), R"({"_malformed":true})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.data);
        auto id = debtor_with(c.data);
        auto snapshot = text(id);
        auto at = snapshot.find(R"("opt_out":)");
        ASSERT_NE(at, std::string::npos);
        // The key with its quotes and colon is 10 characters, and the length leaves out the
        // closing brace of the whole snapshot (10 + 1 = 11). This works because opt_out is the
        // last member of the text.
        EXPECT_EQ(snapshot.substr(at + 10, snapshot.size() - at - 11), c.opt_out);
    }
}

TEST_F(DebtorSnapshotTest, an_absent_deleted_or_foreign_debtor_is_not_found)
{
    auto deleted = database.seed_debtor(ORG, test::deleted_debtor());
    auto foreign = database.seed_debtor("org-2");
    for (auto const& id : { std::string("nobody"), deleted, foreign }) {
        SCOPED_TRACE(id);
        EXPECT_EQ(failure(id), "NotFound");
    }
}

TEST_F(DebtorSnapshotTest, every_covered_fact_changes_the_hash_and_nothing_else_does)
{
    struct Case {
        char const* name;
        std::function<void(std::string const& id)> change;
        bool changes_hash;
    };
    // Makes a change function from an SQL statement. The inner lambda copies the statement because
    // it runs after this call has returned; it fills in the debtor's id where $ID stands.
    auto sql = [&](std::string statement) {
        return [this, statement](std::string const& id) {
            auto text = statement;
            // The search restarts from the beginning after each replacement, so an id that itself
            // contained $ID would keep the loop going forever.
            for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID"))
                text.replace(at, 3, id);
            database.exec(text);
        };
    };
    // The added JPY debt has amount 0 and changes the hash through the status counts, not the
    // total. A soft-deleted communication is still counted, so that change leaves the hash alone.
    Case const cases[] = {
        { "log a communication", [&](auto const& id) { seed_communication(database, id, "SMS", "OUTBOUND"); }, true },
        { "add a debt", [&](auto const& id) { seed_debt(database, id, { .amount = 0, .currency = "JPY" }); }, true },
        { "remove a debt", sql("DELETE FROM debts WHERE id = 'paid-$ID'"), true },
        { "change a debt's status", sql("UPDATE debts SET status = 'OVERDUE' WHERE id = 'main-$ID'"), true },
        { "change an open main-currency amount", sql("UPDATE debts SET amount = 101 WHERE id = 'main-$ID'"), true },
        { "set an opt-out flag", sql("UPDATE debtors SET data = '{\"opt_out\":{\"email\":true}}' WHERE id = '$ID'"),
            true },
        { "soft-delete a communication", sql("UPDATE communications SET deleted = 'true' WHERE debtor_id = '$ID'"),
            false },
        { "change a paid amount", sql("UPDATE debts SET amount = 999 WHERE id = 'paid-$ID'"), false },
        { "change another currency's amount", sql("UPDATE debts SET amount = 999 WHERE id = 'eur-$ID'"), false },
        { "edit the name and e-mail", sql("UPDATE debtors SET name = 'Bo', email = 'bo@x.org' WHERE id = '$ID'"),
            false },
        { "edit another data member", sql("UPDATE debtors SET data = '{\"note\":\"x\"}' WHERE id = '$ID'"), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = debtor_with("{}");
        seed_debt(database, id, { .amount = 100, .id = "main-" + id });
        seed_debt(database, id, { .amount = 50, .status = "PAID", .id = "paid-" + id });
        seed_debt(database, id, { .amount = 70, .currency = "EUR", .id = "eur-" + id });
        // A second open USD debt keeps USD ahead of the single EUR debt even when the paid one is
        // removed; on a tie EUR, the smaller text, would become the main currency.
        seed_debt(database, id, { .amount = 100, .id = "other-" + id });
        seed_communication(database, id, "EMAIL", "OUTBOUND");
        auto before = hash(id);
        // Also catches a failed build, whose empty string would otherwise compare equal before and
        // after the change.
        EXPECT_EQ(before.size(), 64u);
        c.change(id);
        EXPECT_EQ(hash(id) != before, c.changes_hash);
    }
}

}
}
