// debtor_aggregates: the debtor count and the debt totals as the product reads them, beside the
// same figures computed from the debtor and debt rows by their definition, as texts a test
// compares: "debtor currency total;" with each total written to the last bit.
#pragma once

#include "records/debtors.h"

#include <fmt/format.h>

#include <string>

namespace tarnu::test {

// The debt totals' definition: the open debts of the debtors that are not soft-deleted, per
// debtor and currency, in their order.
inline constexpr char const* DEFINED_DEBT_TOTALS_SQL
    = "SELECT d.debtor_id, d.currency, COALESCE(SUM(d.amount), 0) FROM debts d"
      " INNER JOIN debtors b ON b.id = d.debtor_id"
      " WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.status NOT IN ('PAID', 'CANCELLED')"
      " GROUP BY d.debtor_id, d.currency ORDER BY d.debtor_id, d.currency";
inline constexpr char const* DEFINED_DEBTOR_COUNT_SQL
    = "SELECT COUNT(*) FROM debtors WHERE organization_id = ?1 AND deleted != 'true'";

inline void append_total(std::string& text, std::string const& debtor, std::string const& currency, double total)
{
    text += fmt::format("{} {} {:a};", debtor, currency, total);
}

inline std::string read_debt_totals(Connection& db, std::string const& organization_id)
{
    auto totals = get_debtor_debt_totals(db, organization_id);
    if (!totals)
        return "error: " + totals.error();
    std::string text;
    for (auto const& total : *totals)
        append_total(text, total.debtor_id, total.currency, total.total_amount);
    return text;
}

inline std::string defined_debt_totals(Connection& db, std::string const& organization_id)
{
    auto statement = db.prepare(DEFINED_DEBT_TOTALS_SQL);
    if (!statement)
        return "error: " + statement.error();
    statement->bind(1, organization_id);
    std::string text;
    for (;;) {
        auto row = statement->step();
        if (!row)
            return "error: " + row.error();
        if (!*row)
            return text;
        auto debtor = statement->text(0);
        auto currency = statement->text(1);
        auto total = statement->real(2);
        if (!debtor || !currency || !total)
            return "error: " + (!debtor ? debtor.error() : !currency ? currency.error() : total.error());
        append_total(text, *debtor, *currency, *total);
    }
}

inline std::string read_debtor_count(Connection& db, std::string const& organization_id)
{
    auto count = get_debtor_count(db, organization_id);
    return count ? std::to_string(*count) : "error: " + count.error();
}

inline std::string defined_debtor_count(Connection& db, std::string const& organization_id)
{
    auto count = tarnu::count(db, DEFINED_DEBTOR_COUNT_SQL, organization_id);
    return count ? std::to_string(*count) : "error: " + count.error();
}

}
