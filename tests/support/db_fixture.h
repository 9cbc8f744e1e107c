// db_fixture: a real, unlocked, migrated encrypted database in a fresh temporary directory,
// opened the way the application opens it (init_db with a key), for every test that touches data.
//
// Construction throws std::runtime_error with the open sequence's text when the database cannot
// be opened (GoogleTest reports it as the test's failure). One TestDatabase per test; its
// connection belongs to the test's thread. The directory and the database go with the object.
#pragma once

#include "base/storage_paths.h"
#include "database/open.h"
#include "temp_dir.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::test {

// A valid database key (64 lowercase hex characters). Tests only.
inline constexpr std::string_view TEST_DB_KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Values of a debtor row that seed_debtor writes with plain SQL.
struct SeedDebtor {
    std::string name { "Ann" };
    std::string surname { "Lee" };
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::string data { "{}" };  // stored as given
    std::string role { "DEBTOR" };
    bool deleted { false };
};

// A debtor that is soft-deleted from the start.
SeedDebtor deleted_debtor();

// What a write to one record table leaves behind: its rows, its soft-deleted rows, change events
// and audit rows. Comparing two footprints shows whether a failed write left anything.
struct RecordFootprint {
    std::int64_t rows, deleted, events, audits;
    bool operator==(RecordFootprint const&) const = default;
};

class TestDatabase {
public:
    TestDatabase();
    TestDatabase(TestDatabase const&) = delete;

    StoragePaths const& paths() const { return m_paths; }
    Connection& db() { return m_connection; }

    // A second connection to the same file (as the sync engine would have). Throws on failure.
    Connection open_second_connection() const;

    // Rows of a table, optionally restricted by a WHERE clause written by the test itself.
    // The table name must be a plain identifier. Throws on a database failure.
    std::int64_t count_rows(std::string_view table, std::string_view where = {});

    // The footprint of a table with a `deleted` column. Throws like count_rows.
    RecordFootprint footprint(std::string_view table);

    // First column of the first row of a query written by the test, as integer or text.
    // Throws on a database failure or when there is no row.
    std::int64_t query_integer(std::string const& sql);
    std::string query_text(std::string const& sql);
    // Runs SQL written by the test (may hold several statements). Throws on failure.
    void exec(std::string const& sql);

    // Inserts a debtor row directly (no change event, no audit row) and returns its new id.
    std::string seed_debtor(std::string const& organization_id, SeedDebtor const& = {});

private:
    TempDir m_dir;
    StoragePaths m_paths;
    Connection m_connection;
};

}
