// The reads of the screens hold to the plans their indexes give, whatever the organization's
// size: the count and the debt totals read what is kept for them, the plan's upcoming
// payments and follow-ups only the rows due in the shown range, the work list only the actions, the
// Debtors list its rows in its order and the orphan clean-up only the related persons.
#include "records/actions.h"
#include "records/calendar.h"
#include "records/debtors.h"

#include "db_fixture.h"
#include "query_plans.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnu;

namespace {

constexpr char const* ORG = "org-a";

TEST(ReadPlans, each_read_takes_its_rows_from_the_index_that_serves_it)
{
    struct Case {
        char const* read;
        std::function<bool(Connection&)> call;
        std::vector<char const*> wanted;    // in the plan
        std::vector<char const*> unwanted;  // nowhere in it
    };
    test::TestDatabase database;
    Case const cases[] = {
        { "get_debtor_count", [](Connection& db) { return get_debtor_count(db, ORG).has_value(); },
            { "SEARCH debtor_counts" }, { " debtors ", "SCAN debtor" } },
        // The debts are summed only for the debtors whose debts were written last.
        { "get_debtor_debt_totals", [](Connection& db) { return get_debtor_debt_totals(db, ORG).has_value(); },
            { "SEARCH debtor_debt_totals USING COVERING INDEX idx_debtor_debt_totals_list (organization_id=?)",
                "SEARCH d USING INDEX idx_debts_debtor_id (debtor_id=?)",
                "SEARCH b USING INDEX sqlite_autoindex_debtors_1 (id=?)" },
            { "SCAN debtor_debt_totals ", "SCAN d", "SCAN b", "idx_debtors_org" } },
        { "get_upcoming_payments",
            [](Connection& db) { return get_upcoming_payments(db, ORG, "2024-06-01", "2024-07-01").has_value(); },
            { "SEARCH d USING INDEX idx_debts_due_date (due_date>? AND due_date<?)",
                "SEARCH b USING INDEX sqlite_autoindex_debtors_1 (id=?)" },
            { "idx_debtors_org", "SCAN" } },
        { "get_upcoming_followups",
            [](Connection& db) { return get_upcoming_followups(db, ORG, "2024-06-01", "2024-07-01").has_value(); },
            { "SEARCH a USING INDEX idx_actions_status_due_date (status=? AND due_date>? AND due_date<?)",
                "SEARCH b USING INDEX sqlite_autoindex_debtors_1 (id=?)" },
            { "idx_debtors_org", "SCAN" } },
        // The Debtors page's list, in its order from the index: its first rows need no others.
        { "get_primary_debtors",
            [](Connection& db) {
                return copy_primary_debtor_rows(db, ORG, [](RowCopies&) { return true; }, RowOrder::Listed).has_value();
            },
            { "SEARCH debtors USING INDEX idx_debtors_primary_list (organization_id=?)" },
            { "TEMP B-TREE", "SCAN", "idx_debtors_org" } },
        // The Debtors page runs it before its list: only the related persons, never every debtor.
        { "cleanup_orphaned_related_debtors",
            [&](Connection& db) { return cleanup_orphaned_related_debtors(db, database.paths(), ORG).has_value(); },
            { "SEARCH debtors USING INDEX idx_debtors_related_persons (organization_id=?)" },
            { "SCAN", "idx_debtors_org" } },
        // The searches read the values they match from the search index, never every debtor's data.
        { "search_debtors", [](Connection& db) { return search_debtors(db, ORG, "ko").has_value(); },
            { "SEARCH debtors USING INDEX idx_debtors_search (organization_id=?" }, { "idx_debtors_org", "SCAN" } },
        { "search_primary_debtors", [](Connection& db) { return search_primary_debtors(db, ORG, "ko").has_value(); },
            { "SEARCH debtors USING INDEX idx_debtors_search (organization_id=?" }, { "idx_debtors_org", "SCAN" } },
        // Every action is listed, so they are read, and each looks up its own debtor.
        { "get_all_actions", [](Connection& db) { return get_all_actions(db, ORG).has_value(); },
            { "SCAN a", "SEARCH b USING INDEX sqlite_autoindex_debtors_1 (id=?)" }, { "idx_debtors_org", "SCAN b" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.read);
        bool ok = false;
        auto statements = test::statements_of(database.db(), [&] { ok = c.call(database.db()); });
        ASSERT_TRUE(ok);
        ASSERT_EQ(statements.size(), 1u);
        auto plan = test::plan_of(database.db(), statements.front());
        for (auto const* part : c.wanted)
            EXPECT_NE(plan.find(part), std::string::npos) << part << " in\n" << plan;
        for (auto const* part : c.unwanted)
            EXPECT_EQ(plan.find(part), std::string::npos) << part << " in\n" << plan;
    }
}

}
