/*
 * Runs the SQLite wrapper against a real keyed database file. Each test opens its own file in a
 * temporary directory through open_keyed, creates a table and works on it with exec, prepared
 * statements or a Transaction. Failures come back as values, so the tests compare error texts as
 * well as results.
 */
#include "sqlite.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

using namespace tarnu;

namespace {

Connection open_keyed(std::filesystem::path const& path)
{
    auto connection = Connection::open(path.string());
    EXPECT_TRUE(connection.has_value()) << connection.error();
    EXPECT_TRUE(connection->query_text("PRAGMA key = 'test-key'").has_value());
    return std::move(*connection);
}

}

TEST(Sqlite, typed_reads_name_the_class_index_and_column)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d JSON)").has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('x', 7, 2.5, 12)").has_value());
    auto row = db.prepare("SELECT a, b, c, d FROM t");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->text(0).value(), "x");
    EXPECT_EQ(row->integer(1).value(), 7);
    // An integer column may be read as a real, but a text read of it is refused below.
    EXPECT_EQ(row->real(1).value(), 7.0);
    EXPECT_EQ(row->integer(0).error(), "Invalid column type Text at index: 0, name: a");
    EXPECT_EQ(row->text(1).error(), "Invalid column type Integer at index: 1, name: b");
    // The declared type JSON gives the column numeric affinity, so 12 is stored as an integer; the
    // lenient read turns it into text.
    EXPECT_EQ(row->text_lenient(3).value(), "12");
}

TEST(Sqlite, statements_are_reused_and_bound_by_parameter)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT)").has_value());
    // The quote and the percent sign would matter inside SQL text; as bound values they are plain
    // data.
    for (auto text : { "one", "it's", "%" }) {
        auto insert = db.prepare("INSERT INTO t (a) VALUES (?)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(insert->bind(1, text).run().has_value());
    }
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t").value(), 3);
    auto none = db.prepare("SELECT a FROM t WHERE a = ?");
    ASSERT_TRUE(none.has_value());
    none->bind(1, "absent");
    // Finding no row is a successful step that yields false, not an error.
    EXPECT_FALSE(none->step().value());
}

TEST(Sqlite, transaction_rolls_back_unless_committed)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT NOT NULL)").has_value());
    {
        // Leaving this block without a commit destroys tx, which undoes the insert.
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('kept?')").has_value());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t").value(), 0);
    {
        auto tx = Transaction::begin(db, TransactionKind::Immediate);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('kept')").has_value());
        ASSERT_TRUE(tx->commit().has_value());
    }
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t").value(), 1);
    EXPECT_EQ(db.query_text("SELECT a FROM t WHERE 0").error(), "Query returned no rows");
}
