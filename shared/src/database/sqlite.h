// sqlite: a thin owner of an SQLCipher connection, its prepared statements and transactions.
//
// Every data module talks to the database through these types: statements are prepared once
// per connection and reused (Connection::prepare caches them by SQL text), every value is bound
// as a parameter, and column reads are typed: a column of another storage class fails the read
// with "Invalid column type {Class} at index: {i}, name: {name}", and a text that is not UTF-8
// with "Invalid UTF-8 text at index: {i}, name: {name}".
//
// Thread safety: a Connection and its statements belong to one thread at a time (the caller
// serializes, e.g. the `connection` slot of the application state). Connections are move-only.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnu {

class Connection;

// A prepared statement borrowed from a connection's cache. Reset and unbound on construction
// and on destruction, so each use starts clean. Parameters are 1-based, columns 0-based.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(Statement const&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, char const* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::string const& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::optional<std::string> const& text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::optional<double> value);
    Statement& bind(int index, std::optional<std::int64_t> value);
    Statement& bind_blob(int index, std::span<std::uint8_t const> bytes);
    Statement& bind_null(int index);

    // Advances one row: true when a row is available, false when done, else the engine's text.
    // A bind failure recorded earlier is reported here.
    [[nodiscard]] Result<bool> step();
    // Runs to completion, ignoring rows. Returns the number of rows changed.
    [[nodiscard]] Result<std::int64_t> run();

    // Typed column reads of the current row.
    [[nodiscard]] Result<std::string> text(int column) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(int column) const;
    [[nodiscard]] Result<std::int64_t> integer(int column) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(int column) const;
    [[nodiscard]] Result<double> real(int column) const;  // accepts INTEGER too, as SQLite may store 5.0 as 5
    [[nodiscard]] Result<std::optional<double>> optional_real(int column) const;
    [[nodiscard]] Result<std::vector<std::uint8_t>> blob(int column) const;
    [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> optional_blob(int column) const;
    // For columns declared JSON or DATETIME: INTEGER and REAL values come back as their text.
    [[nodiscard]] Result<std::string> text_lenient(int column) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text_lenient(int column) const;
    // The same reads as views into the row, valid until the next step: a list reads each row
    // into one reused record instead of allocating its texts anew.
    [[nodiscard]] Result<std::string_view> text_view(int column) const;
    [[nodiscard]] Result<std::optional<std::string_view>> optional_text_view(int column) const;
    [[nodiscard]] Result<std::string_view> text_lenient_view(int column) const;
    bool is_null(int column) const;

    sqlite3_stmt* handle() const { return m_statement; }

private:
    friend class Connection;
    // in_use: the cache entry's flag, cleared on destruction; null for a statement of its own,
    // finalized on destruction (made when the cached one is already lent out).
    Statement(sqlite3_stmt*, bool* in_use);
    std::string type_error(int column, int storage_class) const;
    Result<std::string_view> column_text(int column) const;

    sqlite3_stmt* m_statement { nullptr };
    bool* m_in_use { nullptr };
    std::string m_bind_error;  // first failed bind, reported by step()
};

// One open database handle. Opened read-write, created if missing, URI names accepted,
// no per-connection mutex (one thread at a time).
class Connection {
public:
    [[nodiscard]] static Result<Connection> open(std::string const& path);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(Connection const&) = delete;
    ~Connection();

    // Runs SQL that returns no rows (may hold several statements). Error: the engine's text.
    [[nodiscard]] Result<void> exec(std::string_view sql);
    // A cached prepared statement for this SQL text; prepared on first use. While one is lent
    // out, a second prepare of the same text gets a statement of its own.
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);
    // Convenience: one row, first column. "Query returned no rows" when there is none.
    [[nodiscard]] Result<std::int64_t> query_integer(std::string_view sql);
    [[nodiscard]] Result<std::string> query_text(std::string_view sql);

    bool in_transaction() const;
    std::int64_t changes() const;
    std::string last_error() const;
    sqlite3* handle() const { return m_db; }

private:
    explicit Connection(sqlite3*);
    void close();

    sqlite3* m_db { nullptr };
    struct CachedStatement {
        sqlite3_stmt* statement { nullptr };  // owned, finalized on close
        bool in_use { false };                // lent out to a live Statement
    };
    std::map<std::string, CachedStatement, std::less<>> m_statements;  // node addresses stay stable
};

// Who waits for the write lock. The agent's commands (Foreground) announce their waits; the sync
// engine's connections (Background) step aside between their writes while one is announced, so
// a command never waits behind a long stream of received events.
enum class WritePriority { Foreground, Background };

// Waits up to `timeout_ms` for a lock the way SQLite's busy timeout does (in steps of a few
// milliseconds), announcing the wait while the connection is Foreground. Replaces any busy
// handler or timeout set before.
void set_busy_wait(Connection&, int timeout_ms, WritePriority = WritePriority::Foreground);

// Whether a Foreground connection of this process is waiting for a lock right now. Any thread.
bool foreground_writer_waiting();

enum class TransactionKind { Deferred, Immediate };

// A transaction that rolls back unless committed. After a failed step the caller just returns
// the step's error; the destructor issues ROLLBACK (ignoring its failure) while one is open.
class Transaction {
public:
    [[nodiscard]] static Result<Transaction> begin(Connection&, TransactionKind = TransactionKind::Deferred);
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(Transaction const&) = delete;
    ~Transaction();

    // COMMIT; if it fails, ROLLBACK follows and COMMIT's text is returned.
    [[nodiscard]] Result<void> commit();
    Connection& connection() { return *m_connection; }

private:
    explicit Transaction(Connection&);
    Connection* m_connection { nullptr };
    bool m_open { false };
};

// "Query returned no rows": the text of a single-row read that found none.
inline constexpr std::string_view NO_ROWS = "Query returned no rows";

// Single-row reads: prepare `sql`, bind `values` to ?1, ?2, ... in order (byte spans and vectors
// as blobs), step once. A database failure is always an error, never "no row".

template <typename Value> void bind_value(Statement& statement, int index, Value const& value)
{
    if constexpr (std::is_convertible_v<Value const&, std::span<std::uint8_t const>>)
        statement.bind_blob(index, value);
    else
        statement.bind(index, value);
}

// The statement on its first row, or nullopt when there is none.
template <typename... Values>
[[nodiscard]] Result<std::optional<Statement>> query_one(Connection& db, std::string_view sql, Values const&... values)
{
    auto statement = TRY(db.prepare(sql));
    int index = 0;
    (bind_value(statement, ++index, values), ...);
    if (!TRY(statement.step()))
        return std::optional<Statement>();
    return std::optional<Statement>(std::move(statement));
}

// The statement on its first row; NO_ROWS when there is none.
template <typename... Values>
[[nodiscard]] Result<Statement> query_row(Connection& db, std::string_view sql, Values const&... values)
{
    auto row = TRY(query_one(db, sql, values...));
    if (!row)
        return fail(std::string(NO_ROWS));
    return std::move(*row);
}

// The integer in the first column of the first row (a COUNT(*)); NO_ROWS when there is none.
template <typename... Values>
[[nodiscard]] Result<std::int64_t> count(Connection& db, std::string_view sql, Values const&... values)
{
    auto row = TRY(query_row(db, sql, values...));
    return row.integer(0);
}

// Whether a read failed only because a stored text is not UTF-8 (the error of a column read).
bool is_invalid_text_error(std::string_view error);

// What a write's error text says when the disk did not confirm it (a failed sync of the log):
// the change may still appear after a restart, so what it needs (a file) must stay until then.
inline constexpr std::string_view UNCONFIRMED_WRITE_WORDS
    = "the disk did not confirm that the change was written: it may still appear after a restart, "
      "so check before entering it again";
bool is_unconfirmed_write_error(std::string_view error);

// The errors of the column reads above, for reads of rows copied out of a statement.
std::string column_type_error(int column, int storage_class, char const* name);
std::string invalid_text_error(int column, char const* name);

}
