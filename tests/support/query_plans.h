// query_plans: the statements a call runs on a connection, and the plan SQLite picks for one,
// for tests that hold a read to the plan its indexes give.
#pragma once

#include "database/sqlite.h"

#include <sqlcipher/sqlite3.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnu::test {

// The statements `call` runs on the connection, as written (parameters unbound).
inline std::vector<std::string> statements_of(Connection& db, std::function<void()> const& call)
{
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
            char const* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            static_cast<std::vector<std::string>*>(context)->push_back(sql ? sql : "");
            return 0;
        },
        &statements);
    call();
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    return statements;
}

// The statement's plan, one line a step ("SEARCH d USING INDEX ... (due_date>? AND due_date<?)").
inline std::string plan_of(Connection& db, std::string const& sql)
{
    auto statement = db.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!statement)
        return "error: " + statement.error();
    std::string plan;
    while (statement->step().value_or(false))
        plan += statement->text(3).value_or("?") + "\n";
    return plan;
}

}
