/*
 * Checks that rows copied out of a statement by copy_rows read the same as the statement itself,
 * and that the copies keep to their limits. Each test fills a table in the fixture's database,
 * prepares a SELECT, and passes copy_rows a sink that receives the rows in batches. The sink reads
 * a batch while it is being called and keeps its findings as owned strings or numbers, which are
 * compared after copy_rows returns. The sink's answer steers the loop: true asks for more rows,
 * false ends the stepping.
 */
#include "database/row_copies.h"
#include "db_fixture.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace tarnu;

namespace {

// A read's outcome as one comparable text: the value, "null", or the error.
template <typename T> std::string outcome(Result<T> const& read)
{
    // The prefixes keep the kinds apart, so a stored text "null" gives "text: null" and cannot
    // pass for a null read.
    if (!read)
        return "error: " + read.error();
    // The choice has to be made at compile time: an optional needs a second dereference, which a
    // plain text view would not compile with.
    if constexpr (std::is_same_v<T, std::optional<std::string_view>>)
        return *read ? "text: " + std::string(**read) : "null";
    else
        return "text: " + std::string(*read);
}

// Every read of every column, as the row gives it.
template <typename Row> std::vector<std::string> all_reads(Row const& row, int columns)
{
    // Each column adds four entries, so the read k of a column stands at 4 * column + k: 0 is
    // text_view, 1 optional_text_view, 2 text_lenient_view, 3 is_null. The null read of column 5
    // is thus entry 21.
    std::vector<std::string> reads;
    for (int column = 0; column < columns; ++column) {
        reads.push_back(outcome(row.text_view(column)));
        reads.push_back(outcome(row.optional_text_view(column)));
        reads.push_back(outcome(row.text_lenient_view(column)));
        reads.push_back(row.is_null(column) ? "is null" : "is not null");
    }
    return reads;
}

// The reference db is bound through database, so database must stay declared first. Every test
// gets a fixture of its own, which is why each can create a table named t.
class RowCopiesTest : public ::testing::Test {
protected:
    test::TestDatabase database;
    Connection& db = database.db();
};

}

TEST_F(RowCopiesTest, a_copied_row_reads_exactly_as_the_statement_did)
{
    database.exec("CREATE TABLE t (n INTEGER, a TEXT, b INTEGER, c REAL, d JSON, e TEXT, f BLOB, g TEXT)");
    {
        // Text that is not UTF-8, written through the C API as a peer or an older build could.
        sqlite3_stmt* raw = nullptr;
        // Column d is declared JSON, which gives it numeric affinity, so the 12 stays an integer
        // there.
        ASSERT_EQ(sqlite3_prepare_v2(
                      db.handle(), "INSERT INTO t VALUES (?1, 'x', 7, 2.5, 12, NULL, x'00ff', ?2)", -1, &raw, nullptr),
            SQLITE_OK);
        // Only row 1 gets the four bytes "Ann\xFF"; rows 0 and 2 get a text of length 0, which is
        // still text and not null.
        for (int n = 0; n < 3; ++n) {
            sqlite3_bind_int(raw, 1, n);
            sqlite3_bind_text(raw, 2, n == 1 ? "Ann\xFF" : "", n == 1 ? 4 : 0, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
            // SQLite refuses new bindings on a statement that was stepped and not reset, so the
            // next round depends on this.
            sqlite3_reset(raw);
        }
        sqlite3_finalize(raw);
    }
    constexpr int COLUMNS = 8;
    std::vector<std::vector<std::string>> direct;
    {
        auto statement = db.prepare("SELECT * FROM t ORDER BY n");
        ASSERT_TRUE(statement.has_value());
        // The reads become owned strings before the next step moves the statement to another row.
        while (statement->step().value())
            direct.push_back(all_reads(*statement, COLUMNS));
    }
    // The checks below index into rows 0 and 1, so the test has to stop here if rows are missing.
    ASSERT_EQ(direct.size(), 3u);
    // The table covers each kind of answer: a type error, a UTF-8 error, null, a number as text.
    EXPECT_EQ(direct[0][4 * 2 + 0], "error: Invalid column type Integer at index: 2, name: b");
    EXPECT_EQ(direct[1][4 * 7 + 0], "error: Invalid UTF-8 text at index: 7, name: g");
    EXPECT_EQ(direct[0][4 * 5 + 1], "null");
    EXPECT_EQ(direct[0][4 * 3 + 2], "text: 2.5");

    std::vector<std::vector<std::string>> copied;
    auto statement = db.prepare("SELECT * FROM t ORDER BY n");
    ASSERT_TRUE(statement.has_value());
    // No limits are given, so the defaults apply; the sink appends whatever batches come, and the
    // result does not depend on how the rows were split.
    auto done = copy_rows(*statement, [&](RowCopies& rows) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            copied.push_back(all_reads(rows[i], COLUMNS));
        return true;
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(copied, direct);
}

TEST_F(RowCopiesTest, stored_text_gives_the_bytes_of_text_only)
{
    // What a list is put in order by: the bytes of TEXT, UTF-8 or not, empty or not; nothing for
    // numbers, null or a blob.
    database.exec("CREATE TABLE t (a TEXT, b TEXT, c INTEGER, d REAL, e TEXT, f BLOB, g TEXT)");
    sqlite3_stmt* raw = nullptr;
    // The quoted empty text in b and the NULL in e sit in one row to show that the two are told
    // apart.
    ASSERT_EQ(
        sqlite3_prepare_v2(db.handle(), "INSERT INTO t VALUES ('x', '', 7, 2.5, NULL, x'00ff', ?1)", -1, &raw, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(raw, 1, "Ann\xFF", 4, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
    sqlite3_finalize(raw);

    std::vector<std::optional<std::string>> stored;
    auto statement = db.prepare("SELECT * FROM t");
    ASSERT_TRUE(statement.has_value());
    // The table holds a single row, so rows[0] is the whole result.
    auto done = copy_rows(*statement, [&](RowCopies& rows) {
        for (int column = 0; column < 7; ++column) {
            auto text = rows[0].stored_text(column);
            // The view points into the copy, so its bytes are taken into a string that outlives
            // the sink call.
            stored.push_back(text ? std::optional<std::string>(*text) : std::nullopt);
        }
        return true;
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    std::vector<std::optional<std::string>> const expected { "x", "", std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, "Ann\xFF" };
    EXPECT_EQ(stored, expected);
}

TEST_F(RowCopiesTest, rows_arrive_once_each_in_order_in_copies_bounded_by_rows_and_by_bytes)
{
    database.exec("CREATE TABLE t (n INTEGER, s TEXT)");
    // Makes 1000 rows whose text is n padded with zeros to a width of 1 to 300. For n = 5 the
    // width is 6 and the text "000005"; for n = 300 the width is 1 and the text simply "300".
    database.exec("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 999)"
                  " INSERT INTO t SELECT n, printf('%0*d', 1 + n % 300, n) FROM k");

    struct Case {
        std::size_t rows, bytes;
    };
    // In turn: the row limit decides, the byte limit decides, every row travels alone, and neither
    // limit is reached, as 1000 rows of about 300 bytes at most stay far below both.
    for (Case const c : { Case { 7, 1 << 20 }, Case { 1000, 2048 }, Case { 1, 1 }, Case { 5000, 1 << 30 } }) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << ", bytes " << c.bytes);
        auto statement = db.prepare("SELECT n, s FROM t ORDER BY n");
        ASSERT_TRUE(statement.has_value());
        std::vector<std::string> seen;
        std::vector<std::size_t> sizes;
        std::optional<RowCopies> spare;
        auto done = copy_rows(
            *statement,
            [&](RowCopies& rows) {
                sizes.push_back(rows.size());
                EXPECT_LE(rows.size(), c.rows);
                // A copy only goes past the byte bound with the row that crossed it.
                if (rows.size() > 1) {
                    // Takes the last row's two texts, the number in its text form included, off
                    // the total. With a limit of 2048, 1900 bytes and then a row of 200 make 2100,
                    // which passes because 1900 was still below the limit.
                    EXPECT_LT(rows.text_bytes() - rows[rows.size() - 1].text_view(1).value().size()
                            - rows[rows.size() - 1].text_lenient_view(0).value().size(),
                        c.bytes);
                }
                // The rows must be read before the swap below, which takes them out of this copy.
                for (std::size_t i = 0; i < rows.size(); ++i)
                    seen.emplace_back(rows[i].text_view(1).value());
                // Swapping the copy for an empty one hands that one's buffers to the next rows.
                if (!spare)
                    spare.emplace(rows.empty_like());
                std::swap(*spare, rows);
                // After the swap spare holds the rows just read; left uncleared, the next swap
                // would hand copy_rows a copy full of old rows.
                spare->clear();
                return true;
            },
            c.rows, c.bytes);
        ASSERT_TRUE(done.has_value()) << done.error();
        ASSERT_EQ(seen.size(), 1000u);
        // stoi reads base ten whatever the leading zeros, so each text gives back its n, and a
        // lost, doubled or misplaced row shows at its position.
        for (int n = 0; n < 1000; ++n)
            ASSERT_EQ(std::stoi(seen[static_cast<std::size_t>(n)]), n);
        // The sink must not be called with an empty copy, not even at the end of the rows.
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0u), 0);
    }
}

TEST_F(RowCopiesTest, a_sink_that_answers_false_stops_the_stepping)
{
    database.exec("CREATE TABLE t (n INTEGER)");
    database.exec(
        "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 99) INSERT INTO t SELECT n FROM k");
    auto statement = db.prepare("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(statement.has_value());
    int copies = 0;
    // With 10 rows a copy, 100 rows would need at least ten calls; the second call answers false
    // and ends it there.
    auto done = copy_rows(
        *statement, [&](RowCopies&) { return ++copies < 2; }, 10, 1 << 20);
    // Stopping early counts as success, not as an error.
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(copies, 2);
}
