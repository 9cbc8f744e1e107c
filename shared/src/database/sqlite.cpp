#include "database/sqlite.h"

#include "base/utf8.h"
#include "base/wipe.h"
#include "database/commit_signal.h"

#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <malloc.h>
#include <sys/statvfs.h>

namespace tarnu {

namespace {

char const* storage_class_name(int storage_class)
{
    switch (storage_class) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

// Whether the database's file system is mounted read-only (the error number SQLite keeps may
// come from a later attempt, such as a read-only open of a side file that does not exist).
bool on_read_only_disk(sqlite3* db)
{
    char const* name = sqlite3_db_filename(db, "main");
    if (!name || !*name)
        return false;
    std::string directory(name);
    auto const slash = directory.rfind('/');
    directory = slash == std::string::npos ? "." : directory.substr(0, std::max<std::size_t>(slash, 1));
    struct statvfs disk { };
    return ::statvfs(directory.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0;
}

// What a storage failure means for the agent, where SQLite's text alone ("disk I/O error") says
// less than its extended code and the system's error number; empty for every other failure.
std::string_view storage_fault_words(sqlite3* db)
{
    int const code = sqlite3_extended_errcode(db);
    int const system_error = sqlite3_system_errno(db);
    switch (code & 0xff) {
    case SQLITE_FULL:
        return "the disk is full: the change was not saved; free some space, then try again";
    case SQLITE_READONLY:
        return "the disk or the data file is read-only: the change was not saved";
    case SQLITE_CANTOPEN:
        // The write-ahead log needs its side files even to read.
        if (system_error == EROFS || on_read_only_disk(db))
            return "the disk holding the data is read-only: the database cannot be opened until it is writable again";
        return {};
    case SQLITE_IOERR:
        break;
    default:
        return {};
    }
    if (system_error == EROFS || on_read_only_disk(db))
        return "the disk has become read-only: the change was not saved";
    if (system_error == ENOSPC || system_error == EDQUOT)
        return "the disk is full: the change was not saved; free some space, then try again";
    switch (code) {
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
        return UNCONFIRMED_WRITE_WORDS;
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
    case SQLITE_IOERR_CORRUPTFS:
        return "the disk could not be read: the data file may well be intact; try again once the disk works";
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_TRUNCATE:
        return "the disk refused to write: the change was not saved";
    default:
        return "the disk failed while the data was read or written";
    }
}

// The engine's text, with what a storage failure means in words an agent understands.
std::string explained(sqlite3* db, std::string text)
{
    if (db) {
        if (auto words = storage_fault_words(db); !words.empty())
            text += fmt::format(" ({})", words);
    }
    return text;
}

std::string error_text(sqlite3* db, int rc)
{
    if (db) {
        char const* message = sqlite3_errmsg(db);
        if (message && *message)
            return explained(db, message);
    }
    return sqlite3_errstr(rc);
}

}

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(sqlite3_stmt* statement, bool* in_use)
    : m_statement(statement)
    , m_in_use(in_use)
{
    if (m_in_use)
        *m_in_use = true;
}

Statement::Statement(Statement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_in_use(std::exchange(other.m_in_use, nullptr))
    , m_bind_error(std::move(other.m_bind_error))
{
}

Statement::~Statement()
{
    if (!m_statement)
        return;
    if (!m_in_use) {
        sqlite3_finalize(m_statement);
        return;
    }
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    *m_in_use = false;
}

static void record_bind(int rc, sqlite3_stmt* statement, std::string& error)
{
    if (rc != SQLITE_OK && error.empty())
        error = error_text(sqlite3_db_handle(statement), rc);
}

Statement& Statement::bind(int index, std::string_view text)
{
    // An empty view may have no data pointer, which SQLite would take for NULL.
    char const* data = text.data() ? text.data() : "";
    record_bind(sqlite3_bind_text64(m_statement, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), m_statement,
        m_bind_error);
    return *this;
}

Statement& Statement::bind(int index, std::optional<std::string> const& text)
{
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, std::int64_t value)
{
    record_bind(sqlite3_bind_int64(m_statement, index, value), m_statement, m_bind_error);
    return *this;
}

Statement& Statement::bind(int index, double value)
{
    record_bind(sqlite3_bind_double(m_statement, index, value), m_statement, m_bind_error);
    return *this;
}

Statement& Statement::bind(int index, std::optional<double> value)
{
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value)
{
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_blob(int index, std::span<std::uint8_t const> bytes)
{
    // A zero-length blob must stay a blob, not NULL: give SQLite a non-null pointer.
    static std::uint8_t const empty = 0;
    record_bind(
        sqlite3_bind_blob64(m_statement, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT),
        m_statement, m_bind_error);
    return *this;
}

Statement& Statement::bind_null(int index)
{
    record_bind(sqlite3_bind_null(m_statement, index), m_statement, m_bind_error);
    return *this;
}

Result<bool> Statement::step()
{
    if (!m_bind_error.empty())
        return fail(m_bind_error);
    int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    std::string message = error_text(sqlite3_db_handle(m_statement), rc);
    sqlite3_reset(m_statement);
    return fail(std::move(message));
}

Result<std::int64_t> Statement::run()
{
    while (TRY(step())) { }
    return sqlite3_changes64(sqlite3_db_handle(m_statement));
}

std::string column_type_error(int column, int storage_class, char const* name)
{
    return fmt::format(
        "Invalid column type {} at index: {}, name: {}", storage_class_name(storage_class), column, name ? name : "");
}

std::string Statement::type_error(int column, int storage_class) const
{
    return column_type_error(column, storage_class, sqlite3_column_name(m_statement, column));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

constexpr std::string_view INVALID_TEXT_PREFIX = "Invalid UTF-8 text at index: ";

bool is_invalid_text_error(std::string_view error) { return error.starts_with(INVALID_TEXT_PREFIX); }

bool is_unconfirmed_write_error(std::string_view error)
{
    return error.find(UNCONFIRMED_WRITE_WORDS) != std::string_view::npos;
}

// Stored text that is not UTF-8 fails the read: replacing the bytes would show, and on the next
// save store, a text nobody wrote.
std::string invalid_text_error(int column, char const* name)
{
    return fmt::format("{}{}, name: {}", INVALID_TEXT_PREFIX, column, name ? name : "");
}

Result<std::string_view> Statement::column_text(int column) const
{
    auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
    int size = sqlite3_column_bytes(m_statement, column);
    std::string_view const text = data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
    if (!is_utf8(text))
        return fail(invalid_text_error(column, sqlite3_column_name(m_statement, column)));
    return text;
}

Result<std::string_view> Statement::text_view(int column) const
{
    int type = sqlite3_column_type(m_statement, column);
    if (type != SQLITE_TEXT)
        return fail(type_error(column, type));
    return column_text(column);
}

Result<std::optional<std::string_view>> Statement::optional_text_view(int column) const
{
    if (is_null(column))
        return std::optional<std::string_view>();
    return TRY(text_view(column));
}

Result<std::string_view> Statement::text_lenient_view(int column) const
{
    int type = sqlite3_column_type(m_statement, column);
    if (type != SQLITE_TEXT && type != SQLITE_INTEGER && type != SQLITE_FLOAT)
        return fail(type_error(column, type));
    return column_text(column);
}

Result<std::string> Statement::text(int column) const { return std::string(TRY(text_view(column))); }

Result<std::optional<std::string>> Statement::optional_text(int column) const
{
    if (is_null(column))
        return std::optional<std::string>();
    return TRY(text(column));
}

Result<std::string> Statement::text_lenient(int column) const { return std::string(TRY(text_lenient_view(column))); }

Result<std::optional<std::string>> Statement::optional_text_lenient(int column) const
{
    if (is_null(column))
        return std::optional<std::string>();
    return TRY(text_lenient(column));
}

Result<std::int64_t> Statement::integer(int column) const
{
    int type = sqlite3_column_type(m_statement, column);
    if (type != SQLITE_INTEGER)
        return fail(type_error(column, type));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const
{
    if (is_null(column))
        return std::optional<std::int64_t>();
    return TRY(integer(column));
}

Result<double> Statement::real(int column) const
{
    int type = sqlite3_column_type(m_statement, column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return fail(type_error(column, type));
    return sqlite3_column_double(m_statement, column);
}

Result<std::optional<double>> Statement::optional_real(int column) const
{
    if (is_null(column))
        return std::optional<double>();
    return TRY(real(column));
}

Result<std::vector<std::uint8_t>> Statement::blob(int column) const
{
    int type = sqlite3_column_type(m_statement, column);
    if (type != SQLITE_BLOB)
        return fail(type_error(column, type));
    auto const* data = static_cast<std::uint8_t const*>(sqlite3_column_blob(m_statement, column));
    int size = sqlite3_column_bytes(m_statement, column);
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::optional_blob(int column) const
{
    if (is_null(column))
        return std::optional<std::vector<std::uint8_t>>();
    return TRY(blob(column));
}

// ---- Busy waits --------------------------------------------------------------------------------

namespace {

using BusyClock = std::chrono::steady_clock;

// When a Foreground connection last asked for a lock it could not get, in clock ticks.
std::atomic<BusyClock::rep> g_foreground_asked { std::numeric_limits<BusyClock::rep>::min() / 2 };
// A foreground wait counts as current for this long after its last try.
constexpr auto ANNOUNCEMENT = std::chrono::milliseconds(12);

struct BusyWait {
    int timeout_ms;
    WritePriority priority;
};

// SQLite calls it with the number of earlier calls for this lock; each call sleeps one step. As
// with SQLite's own busy timeout, the limit counts the steps slept, so a loaded machine that
// oversleeps waits longer rather than failing sooner. The steps of a Foreground wait stay short
// so it takes the lock soon after a writer steps aside.
int busy_wait(void* context, int calls)
{
    auto const& wait = *static_cast<BusyWait const*>(context);
    thread_local int slept_ms = 0;
    // Commits seen at the look before, so one that lands between two looks is not missed.
    thread_local std::uint64_t commits_seen = 0;
    if (calls == 0) {
        slept_ms = 0;
        commits_seen = commits_so_far();
    }
    if (slept_ms >= wait.timeout_ms)
        return 0;
    if (wait.priority == WritePriority::Foreground)
        g_foreground_asked.store(BusyClock::now().time_since_epoch().count());
    constexpr int STEPS[] = { 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100 };
    int step = STEPS[std::min<std::size_t>(static_cast<std::size_t>(calls), std::size(STEPS) - 1)];
    if (wait.priority == WritePriority::Foreground)
        step = std::min(step, 5);
    step = std::min(step, wait.timeout_ms - slept_ms);
    // A writer of this process that commits frees the lock: look again at once, not after the
    // step (another process's writer only ends the step).
    auto started = BusyClock::now();
    wait_for_commit(commits_seen, std::chrono::milliseconds(step));
    commits_seen = commits_so_far();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(BusyClock::now() - started).count();
    slept_ms += std::clamp(static_cast<int>(waited), 1, step);
    return 1;
}

}

void set_busy_wait(Connection& connection, int timeout_ms, WritePriority priority)
{
    // One context per distinct setting, alive for the process: SQLite keeps the pointer.
    static std::mutex mutex;
    static std::map<std::pair<int, WritePriority>, std::unique_ptr<BusyWait>> contexts;
    BusyWait* context = nullptr;
    {
        std::lock_guard lock(mutex);
        auto& slot = contexts[{ timeout_ms, priority }];
        if (!slot)
            slot = std::make_unique<BusyWait>(BusyWait { timeout_ms, priority });
        context = slot.get();
    }
    sqlite3_busy_handler(connection.handle(), busy_wait, context);
}

bool foreground_writer_waiting()
{
    auto asked = BusyClock::time_point(BusyClock::duration(g_foreground_asked.load()));
    return BusyClock::now() - asked < ANNOUNCEMENT;
}

// ---- Connection -----------------------------------------------------------------------------

Connection::Connection(sqlite3* db)
    : m_db(db)
{
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_statements(std::move(other.m_statements))
{
    other.m_statements.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_statements = std::move(other.m_statements);
        other.m_statements.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close()
{
    for (auto& [sql, cached] : m_statements)
        sqlite3_finalize(cached.statement);
    m_statements.clear();
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

namespace {

// SQLite's memory, as the C library's, but wiped when it goes back: the decrypted pages of a
// closed connection (the organization key's row among them), a statement's text (the key's), the
// values bound to it. SQLCipher's own memory security does the same and also locks every block
// in memory, a system call per allocation that made every read several times slower.
void* sqlite_malloc(int size) { return std::malloc(static_cast<std::size_t>(size)); }
void sqlite_free(void* block) { wiping_free(block); }
void* sqlite_realloc(void* block, int size) { return wiping_realloc(block, static_cast<std::size_t>(size)); }
int sqlite_size(void* block) { return block ? static_cast<int>(malloc_usable_size(block)) : 0; }
int sqlite_roundup(int size) { return (size + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

// Before SQLite's first use, which is the only time it takes an allocator.
void use_wiping_allocator()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static sqlite3_mem_methods const methods { sqlite_malloc, sqlite_free, sqlite_realloc, sqlite_size,
            sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr };
        if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK)
            fmt::print(stderr, "SQLite's memory is not wiped: it was in use before its allocator could be set\n");
    });
}

}

Result<Connection> Connection::open(std::string const& path)
{
    if (path.find('\0') != std::string::npos)
        return fail("file name contains a nul byte");
    use_wiping_allocator();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = error_text(db, rc);
        sqlite3_close_v2(db);
        return fail(std::move(message));
    }
    sqlite3_extended_result_codes(db, 0);
    report_commits(db);
    return Connection(db);
}

Result<void> Connection::exec(std::string_view sql)
{
    std::string owned(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, owned.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? explained(m_db, message) : error_text(m_db, rc);
        sqlite3_free(message);
        return fail(std::move(text));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end() && !it->second.in_use)
        return Statement(it->second.statement, &it->second.in_use);
    sqlite3_stmt* statement = nullptr;
    bool cache = it == m_statements.end();
    int rc = sqlite3_prepare_v3(
        m_db, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = error_text(m_db, rc);
        sqlite3_finalize(statement);
        return fail(std::move(message));
    }
    if (!statement)
        return fail("empty statement");
    if (!cache)
        return Statement(statement, nullptr);
    auto& entry = m_statements[std::string(sql)];
    entry.statement = statement;
    return Statement(statement, &entry.in_use);
}

Result<std::int64_t> Connection::query_integer(std::string_view sql) { return count(*this, sql); }

Result<std::string> Connection::query_text(std::string_view sql)
{
    auto row = TRY(query_row(*this, sql));
    return row.text(0);
}

bool Connection::in_transaction() const { return m_db && sqlite3_get_autocommit(m_db) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(m_db); }

std::string Connection::last_error() const { return m_db ? explained(m_db, sqlite3_errmsg(m_db)) : "no connection"; }

// ---- Transaction ----------------------------------------------------------------------------

Transaction::Transaction(Connection& connection)
    : m_connection(&connection)
    , m_open(true)
{
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(other.m_connection)
    , m_open(std::exchange(other.m_open, false))
{
}

Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind)
{
    TRY(connection.exec(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(connection);
}

Transaction::~Transaction()
{
    if (m_open && m_connection->in_transaction())
        (void)m_connection->exec("ROLLBACK");
}

Result<void> Transaction::commit()
{
    m_open = false;
    auto committed = m_connection->exec("COMMIT");
    if (!committed) {
        if (m_connection->in_transaction())
            (void)m_connection->exec("ROLLBACK");
        return committed;
    }
    return {};
}

}
