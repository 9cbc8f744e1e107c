// copilot_seed: rows the copilot's tests need beside a debtor (debts and communications with any
// column value, NULLs included), written with plain SQL on the test's database.
#pragma once

#include "base/uuid.h"
#include "db_fixture.h"

#include <optional>
#include <stdexcept>
#include <string>

// Tests name only the columns they care about ({ .amount = 5 }); the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnu::test {

struct SeedDebt {
    std::optional<double> amount { 100.0 };
    std::optional<std::string> currency { "USD" };
    std::optional<std::string> status { "ACTIVE" };
    std::optional<std::string> due_date;
    std::optional<std::string> description;
    std::string id {};  // empty: a new UUID
};

inline void throw_on_error(Result<std::int64_t> const& result)
{
    if (!result)
        throw std::runtime_error(result.error());
}

inline std::string seed_debt(TestDatabase& database, std::string const& debtor_id, SeedDebt const& debt)
{
    auto id = debt.id.empty() ? uuid_v4() : debt.id;
    auto statement = database.db().prepare("INSERT INTO debts (id, debtor_id, amount, currency, status, due_date, "
                                           "description) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!statement)
        throw std::runtime_error(statement.error());
    statement->bind(1, id)
        .bind(2, debtor_id)
        .bind(3, debt.amount)
        .bind(4, debt.currency)
        .bind(5, debt.status)
        .bind(6, debt.due_date)
        .bind(7, debt.description);
    throw_on_error(statement->run());
    return id;
}

inline std::string seed_communication(TestDatabase& database, std::string const& debtor_id, std::string const& type,
    std::string const& direction, bool deleted = false)
{
    auto id = uuid_v4();
    auto statement = database.db().prepare(
        "INSERT INTO communications (id, debtor_id, type, direction, deleted) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!statement)
        throw std::runtime_error(statement.error());
    statement->bind(1, id).bind(2, debtor_id).bind(3, type).bind(4, direction).bind(5, deleted ? "true" : "false");
    throw_on_error(statement->run());
    return id;
}

}
