/*
 * Gives a test a working database and turns the error results of the database layer into
 * exceptions, so the test can use plain return values. The constructor makes the storage paths
 * from the temporary directory and opens one connection on them. Counting, querying and seeding
 * all run through that connection, while open_second_connection opens the same paths again with
 * the same key.
 */
#include "db_fixture.h"

#include "base/timestamps.h"
#include "base/uuid.h"

#include <stdexcept>

namespace tarnu::test {

namespace {

StoragePaths paths_in(std::filesystem::path const& base)
{
    StoragePaths paths;
    paths.base_dir = base;
    return paths;
}

Connection open_or_throw(StoragePaths const& paths)
{
    auto connection = init_db(paths, DbKey(TEST_DB_KEY));
    if (!connection)
        throw std::runtime_error("test database: init_db failed: " + connection.error());
    return std::move(*connection);
}

// Takes the result by value so the success value can be moved out. For the query helpers `what` is
// the SQL itself, so the exception shows which statement failed.
template <typename T> T value_or_throw(Result<T> result, std::string_view what)
{
    if (!result)
        throw std::runtime_error(std::string(what) + ": " + result.error());
    return std::move(*result);
}

// A table name cannot be bound as an SQL parameter, so count_rows splices it into the text and
// relies on this check. "sync_events" passes; "debts d" fails on its space.
bool is_identifier(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}

SeedDebtor deleted_debtor()
{
    SeedDebtor seed;
    seed.deleted = true;
    return seed;
}

// Members are built in declaration order: directory, paths, connection, each needing the one
// before. They are destroyed in reverse, so the connection goes before its directory.
TestDatabase::TestDatabase()
    : m_paths(paths_in(m_dir.path()))
    , m_connection(open_or_throw(m_paths))
{
}

Connection TestDatabase::open_second_connection() const { return open_or_throw(m_paths); }

std::int64_t TestDatabase::count_rows(std::string_view table, std::string_view where)
{
    if (!is_identifier(table))
        throw std::runtime_error("count_rows: not a table name: " + std::string(table));
    std::string sql = "SELECT COUNT(*) FROM " + std::string(table);
    if (!where.empty())
        sql += " WHERE " + std::string(where);
    return query_integer(sql);
}

RecordFootprint TestDatabase::footprint(std::string_view table)
{
    // The last two counts cover the whole event and audit tables, not just entries about `table`.
    return { count_rows(table), count_rows(table, "deleted = 'true'"), count_rows("sync_events"),
        count_rows("audit_log") };
}

std::int64_t TestDatabase::query_integer(std::string const& sql)
{
    return value_or_throw(m_connection.query_integer(sql), sql);
}

std::string TestDatabase::query_text(std::string const& sql)
{
    return value_or_throw(m_connection.query_text(sql), sql);
}

void TestDatabase::exec(std::string const& sql)
{
    auto done = m_connection.exec(sql);
    if (!done)
        throw std::runtime_error(sql + ": " + done.error());
}

std::string TestDatabase::seed_debtor(std::string const& organization_id, SeedDebtor const& seed)
{
    // ?8 appears twice, so created_at and updated_at start out equal and ten bindings fill eleven
    // columns. `deleted` is stored as the text 'true' or 'false', which footprint compares
    // against.
    static constexpr std::string_view SQL
        = "INSERT INTO debtors (id, organization_id, name, surname, email, phone, data, created_at, updated_at, "
          "role, deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10)";
    std::string id = uuid_v4();
    std::string now = now_rfc3339();
    auto statement = value_or_throw(m_connection.prepare(SQL), "seed_debtor");
    statement.bind(1, id)
        .bind(2, organization_id)
        .bind(3, seed.name)
        .bind(4, seed.surname)
        .bind(5, seed.email)
        .bind(6, seed.phone)
        .bind(7, seed.data)
        .bind(8, now)
        .bind(9, seed.role)
        .bind(10, seed.deleted ? "true" : "false");
    value_or_throw(statement.run(), "seed_debtor");
    return id;
}

}
