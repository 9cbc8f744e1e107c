/*
 * Checks the SQLite wrapper against real database files: typed column reads, parameter binding,
 * transactions, error texts and the reuse of prepared statements. Every test makes its own
 * temporary directory and opens a connection in it through a helper that sets the key before any
 * other SQL runs. From there SQL flows through exec, prepare or the single-row helpers, and the
 * tests compare returned values, exact error strings and row counts. The directory object is
 * declared before the connections, so reverse destruction closes the database first.
 */
#include "database/sqlite.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

using namespace tarnu;

namespace {

Connection open_keyed(std::filesystem::path const& path)
{
    auto connection = Connection::open(path.string());
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. The streamed error() is evaluated only when the check fails.
    EXPECT_TRUE(connection.has_value()) << connection.error();
    EXPECT_TRUE(connection->query_text("PRAGMA key = 'test-key'").has_value());
    // The explicit move is needed: `*connection` is an lvalue, not the name of a local, so a plain
    // return would try to copy the connection.
    return std::move(*connection);
}

}

TEST(Sqlite, typed_reads_name_the_class_index_and_column)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    // SQLite gives a column declared JSON numeric affinity, so the 12 inserted below is stored as
    // an integer and not as text.
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d JSON)").has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('x', 7, 2.5, 12)").has_value());
    auto row = db.prepare("SELECT a, b, c, d FROM t");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->text(0).value(), "x");
    EXPECT_EQ(row->integer(1).value(), 7);
    // An integer column may be read as a real and is widened, 7 to 7.0. The strict reads below do
    // no other conversion: a class mismatch is an error that names the stored class, the
    // zero-based index and the column.
    EXPECT_EQ(row->real(1).value(), 7.0);
    EXPECT_EQ(row->integer(0).error(), "Invalid column type Text at index: 0, name: a");
    EXPECT_EQ(row->text(1).error(), "Invalid column type Integer at index: 1, name: b");
    // The lenient read renders the stored integer 12 as text, where text() would refuse it as in
    // the check on column 1.
    EXPECT_EQ(row->text_lenient(3).value(), "12");
}

TEST(Sqlite, statements_are_reused_and_bound_by_parameter)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT)").has_value());
    // The apostrophe would end a quoted literal if the value were pasted into the SQL; as a bound
    // parameter it is plain data. Each pass prepares the same SQL again, so it must start without
    // leftovers from the pass before.
    for (auto text : { "one", "it's", "%" }) {
        auto insert = db.prepare("INSERT INTO t (a) VALUES (?)");
        ASSERT_TRUE(insert.has_value());
        ASSERT_TRUE(insert->bind(1, text).run().has_value());
    }
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t").value(), 3);
    auto none = db.prepare("SELECT a FROM t WHERE a = ?");
    ASSERT_TRUE(none.has_value());
    // Parameters are numbered from 1, while column reads start at 0.
    none->bind(1, "absent");
    // A query without matches is a successful step that returns false; errors come back through
    // the Result instead.
    EXPECT_FALSE(none->step().value());
}

TEST(Sqlite, transaction_rolls_back_unless_committed)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT NOT NULL)").has_value());
    {
        // Nothing commits this transaction, so leaving the block destroys `tx` and undoes the
        // insert. The count after the block is therefore 0.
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
    // The single-row helpers need a value to return, so an empty result is an error here, unlike
    // step(), which reports it as false.
    EXPECT_EQ(db.query_text("SELECT a FROM t WHERE 0").error(), "Query returned no rows");
}

namespace {

// A keyed connection that does not wait for locks, so lock conflicts show at once.
Connection open_impatient(std::filesystem::path const& path)
{
    auto db = open_keyed(path);
    EXPECT_TRUE(db.query_integer("PRAGMA busy_timeout = 0").has_value());
    EXPECT_TRUE(db.query_text("PRAGMA journal_mode = WAL").has_value());
    return db;
}

}

TEST(Sqlite, a_default_transaction_is_deferred_and_an_immediate_one_takes_the_write_lock)
{
    test::TempDir dir;
    // Both connections open the same file, which is what lets one run into the other's lock.
    auto a = open_impatient(dir.path() / "t.db");
    auto b = open_impatient(dir.path() / "t.db");
    ASSERT_TRUE(a.exec("CREATE TABLE t (x)").has_value());
    {
        auto deferred = Transaction::begin(a);
        ASSERT_TRUE(deferred.has_value());
        // The connection counts as inside a transaction as soon as BEGIN has run, even though no
        // lock is taken until the first read or write.
        EXPECT_TRUE(a.in_transaction());
        // A deferred transaction holds no lock yet, so the other connection may write.
        auto other = Transaction::begin(b, TransactionKind::Immediate);
        ASSERT_TRUE(other.has_value()) << other.error();
        ASSERT_TRUE(b.exec("INSERT INTO t VALUES (1)").has_value());
        ASSERT_TRUE(other->commit().has_value());
    }
    {
        auto immediate = Transaction::begin(a, TransactionKind::Immediate);
        ASSERT_TRUE(immediate.has_value());
        // An immediate transaction asks for the write lock in its BEGIN, so the conflict appears
        // here and not at a later insert.
        auto refused = Transaction::begin(b, TransactionKind::Immediate);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "database is locked");
        // A refused begin must leave the connection outside a transaction, or a later begin on it
        // would fail as nested.
        EXPECT_FALSE(b.in_transaction());
    }
}

TEST(Sqlite, a_failed_commit_rolls_back_and_returns_commits_text)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys = ON").has_value());
    // The deferred constraint is checked at COMMIT and not at the insert. That is how the test
    // gets a transaction whose statements succeed and whose commit fails.
    ASSERT_TRUE(db.exec("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                        "CREATE TABLE child (parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")
                    .has_value());
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO child VALUES ('missing')").has_value());
    auto committed = tx->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), "FOREIGN KEY constraint failed");
    // SQLite keeps the transaction open when COMMIT fails on a deferred foreign key. `tx` is still
    // alive at this point, so the rollback must have been done by commit() itself and not by the
    // destructor.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM child").value(), 0);
}

TEST(Sqlite, a_failing_step_inside_a_transaction_leaves_nothing_once_the_transaction_is_dropped)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT NOT NULL UNIQUE)").has_value());
    // TRY leaves the lambda on the first error, which destroys `tx` before commit is reached. With
    // "one" as the second value, the first insert succeeds, the second breaks UNIQUE, and the
    // rollback removes the first as well.
    auto write_two = [&](char const* second) -> Result<void> {
        auto tx = TRY(Transaction::begin(db));
        TRY(db.prepare("INSERT INTO t VALUES (?1)")->bind(1, "one").run());
        TRY(db.prepare("INSERT INTO t VALUES (?1)")->bind(1, second).run());
        return tx.commit();
    };
    auto failed = write_two("one");
    ASSERT_FALSE(failed.has_value());
    // The returned error is built before `tx` is destroyed, so the constraint's text survives the
    // rollback that follows.
    EXPECT_EQ(failed.error(), "UNIQUE constraint failed: t.a");
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t").value(), 0);
    // The cached statement that failed is usable again.
    ASSERT_TRUE(write_two("two").has_value());
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t").value(), 2);
}

TEST(Sqlite, typed_reads_of_every_storage_class)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    // Columns without a declared type convert nothing, so each value keeps the storage class it
    // was bound with.
    ASSERT_TRUE(db.exec("CREATE TABLE t (n, i, r, s, b, e)").has_value());
    auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    std::vector<std::uint8_t> bytes { 0, 1, 255 };
    // The integer lies outside the 32-bit range, so a narrowing anywhere between bind and read
    // would show.
    ASSERT_TRUE(insert->bind_null(1)
                    .bind(2, std::int64_t { -9'000'000'000 })
                    .bind(3, 2.5)
                    .bind(4, "text")
                    .bind_blob(5, bytes)
                    .bind_blob(6, std::span<std::uint8_t const> {})
                    .run()
                    .has_value());
    auto row = db.prepare("SELECT n, i, r, s, b, e FROM t");
    ASSERT_TRUE(row->step().value());

    // Plain reads treat NULL as a class mismatch; the optional reads below turn the same NULL into
    // an empty optional.
    EXPECT_EQ(row->text(0).error(), "Invalid column type Null at index: 0, name: n");
    EXPECT_EQ(row->integer(0).error(), "Invalid column type Null at index: 0, name: n");
    EXPECT_EQ(row->optional_text(0).value(), std::nullopt);
    EXPECT_EQ(row->optional_integer(0).value(), std::nullopt);
    EXPECT_EQ(row->optional_real(0).value(), std::nullopt);
    EXPECT_EQ(row->optional_blob(0).value(), std::nullopt);
    EXPECT_EQ(row->optional_text_lenient(0).value(), std::nullopt);
    EXPECT_TRUE(row->is_null(0));

    EXPECT_EQ(row->integer(1).value(), -9'000'000'000);
    EXPECT_EQ(row->optional_integer(1).value(), -9'000'000'000);
    EXPECT_EQ(row->real(1).value(), -9e9);
    EXPECT_EQ(row->text_lenient(1).value(), "-9000000000");

    EXPECT_EQ(row->real(2).value(), 2.5);
    EXPECT_EQ(row->integer(2).error(), "Invalid column type Real at index: 2, name: r");
    EXPECT_EQ(row->text_lenient(2).value(), "2.5");

    EXPECT_EQ(row->text(3).value(), "text");
    EXPECT_EQ(row->blob(3).error(), "Invalid column type Text at index: 3, name: s");
    EXPECT_EQ(row->real(3).error(), "Invalid column type Text at index: 3, name: s");

    EXPECT_EQ(row->blob(4).value(), bytes);
    EXPECT_EQ(row->text(4).error(), "Invalid column type Blob at index: 4, name: b");
    // Lenient reading covers numbers, as in "-9000000000" and "2.5" above, but a blob is still
    // refused.
    EXPECT_EQ(row->text_lenient(4).error(), "Invalid column type Blob at index: 4, name: b");

    // An empty blob stays a blob, not NULL.
    EXPECT_FALSE(row->is_null(5));
    // The default span bound here has a null data pointer, and sqlite3_bind_blob stores NULL for a
    // null pointer. The wrapper has to handle that case for the value to come back as zero bytes.
    EXPECT_EQ(row->blob(5).value(), std::vector<std::uint8_t> {});
    EXPECT_FALSE(row->step().value());
}

TEST(Sqlite, errors_of_prepare_bind_and_single_row_queries_are_the_engines_texts)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    EXPECT_EQ(db.exec("SELECT * FROM absent").error(), "no such table: absent");
    EXPECT_EQ(db.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
    EXPECT_EQ(db.query_integer("SELECT 1 WHERE 0").error(), NO_ROWS);
    // A result column without an alias is named after its SQL text here, so the quotes are part of
    // the name in the message.
    EXPECT_EQ(db.query_integer("SELECT 'x'").error(), "Invalid column type Text at index: 0, name: 'x'");
    auto statement = db.prepare("SELECT ?1");
    ASSERT_TRUE(statement.has_value());
    // bind() returns the statement for chaining, so it has no way to report a failure itself. The
    // bad index is remembered and comes back from step().
    statement->bind(5, "out of range");
    EXPECT_EQ(statement->step().error(), "column index out of range");
}

TEST(Sqlite, the_same_sql_can_be_used_again_while_an_earlier_use_is_still_stepping)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)").has_value());
    auto outer = db.prepare("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(outer.has_value());
    std::vector<std::int64_t> pairs;
    while (outer->step().value()) {
        // The outer statement is in the middle of its rows. If both uses shared one SQLite
        // statement, preparing or stepping the inner one would disturb the outer position.
        auto inner = db.prepare("SELECT a FROM t ORDER BY a");
        ASSERT_TRUE(inner.has_value());
        ASSERT_TRUE(inner->step().value());
        pairs.push_back(outer->integer(0).value() * 10 + inner->integer(0).value());
    }
    // The outer rows 1, 2, 3 each meet a fresh inner statement on its first row, 1: 1*10+1,
    // 2*10+1, 3*10+1.
    EXPECT_EQ(pairs, (std::vector<std::int64_t> { 11, 21, 31 }));
}

TEST(Sqlite, a_moved_connection_keeps_working_and_text_with_quotes_is_bound_not_spliced)
{
    test::TempDir dir;
    auto first = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(first.exec("CREATE TABLE t (a TEXT)").has_value());
    Connection moved = std::move(first);
    auto insert = moved.prepare("INSERT INTO t VALUES (?1)");
    // Pasted into the SQL, this value would close the literal and add a DROP TABLE. Bound, it is
    // stored and read back unchanged.
    ASSERT_TRUE(insert->bind(1, "x'); DROP TABLE t; --").run().has_value());
    EXPECT_EQ(moved.query_text("SELECT a FROM t").value(), "x'); DROP TABLE t; --");
}

TEST(Sqlite, empty_text_is_bound_as_empty_text_not_null_whatever_view_it_comes_from)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT NOT NULL)").has_value());
    // A default-constructed view has a null data pointer, and sqlite3_bind_text stores NULL for a
    // null pointer. The NOT NULL column makes such a slip fail at the insert.
    for (auto view : { std::string_view(), std::string_view(""), std::string_view(std::string()) }) {
        auto insert = db.prepare("INSERT INTO t VALUES (?1)");
        auto inserted = insert->bind(1, view).run();
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
    }
    // The typeof test makes sure that the rows hold text, not merely something that was accepted.
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t WHERE typeof(a) = 'text' AND a = ''").value(), 3);
}

TEST(Sqlite, two_live_statements_of_one_text_keep_their_own_bindings)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('one'), ('two')").has_value());
    constexpr std::string_view sql = "SELECT count(*) FROM t WHERE a = ?";
    auto first = db.prepare(sql);
    auto second = db.prepare(sql);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Both bindings are made before either statement steps. With shared bindings "absent" would
    // replace "one", and the first count would be 0 instead of 1.
    first->bind(1, "one");
    second->bind(1, "absent");
    ASSERT_TRUE(first->step().value());
    ASSERT_TRUE(second->step().value());
    EXPECT_EQ(first->integer(0).value(), 1);
    EXPECT_EQ(second->integer(0).value(), 0);
}

TEST(Sqlite, single_row_reads_bind_in_order_and_tell_no_row_from_a_failure)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES ('x', 1), ('y', 2)").has_value());

    // Arguments after the SQL are bound in order, "y" to ?1 and 2 to ?2. The result has two
    // layers: the outer one tells failure, the inner one tells whether there was a row.
    auto found = query_one(db, "SELECT b FROM t WHERE a = ?1 AND b = ?2", "y", 2);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->integer(0).value(), 2);

    // The row for "y" has b = 2, so asking for 1 succeeds without a row.
    auto none = query_one(db, "SELECT b FROM t WHERE a = ?1 AND b = ?2", "y", 1);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // query_row has no inner layer, so a missing row becomes the NO_ROWS error.
    EXPECT_EQ(query_row(db, "SELECT b FROM t WHERE a = ?1", "z").error(), NO_ROWS);
    // The fallback -1 can never be a real count, so a failed query cannot pass for a result.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM t WHERE b >= ?1", 1).value_or(-1), 2);

    // A failing statement is an error, never "no row".
    auto broken = query_one(db, "SELECT b FROM missing_table WHERE a = ?1", "x");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "no such table: missing_table");
}

TEST(Sqlite, stored_text_that_is_not_utf8_fails_its_read_instead_of_being_replaced)
{
    test::TempDir dir;
    auto db = open_keyed(dir.path() / "t.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, d JSON)").has_value());
    {
        // Written through the C API, as a peer or an older build could have stored it.
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "INSERT INTO t VALUES (?1, ?2)", -1, &raw, nullptr), SQLITE_OK);
        // The byte 0xFF never occurs in UTF-8. SQLite stores bound text without checking it, so
        // the check has to happen on reading.
        sqlite3_bind_text(raw, 1, "Ann\xFF", 4, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, "{\"a\":\"\xC3\"}", 8, SQLITE_TRANSIENT);
        // EXPECT lets the test go on to finalize after a failed step; an unfinalized statement
        // would keep the connection from closing properly.
        EXPECT_EQ(sqlite3_step(raw), SQLITE_DONE);
        sqlite3_finalize(raw);
    }
    auto row = db.prepare("SELECT a, d FROM t");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->step().value());
    EXPECT_EQ(row->text(0).error(), "Invalid UTF-8 text at index: 0, name: a");
    EXPECT_EQ(row->optional_text(0).error(), "Invalid UTF-8 text at index: 0, name: a");
    // The byte 0xC3 must be followed by a continuation byte, and a quote is not one. Lenient reads
    // relax the storage class only, not the encoding.
    EXPECT_EQ(row->text_lenient(1).error(), "Invalid UTF-8 text at index: 1, name: d");
}
