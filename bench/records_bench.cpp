// records_bench: the case-record reads of the main screens at 1,000 and 10,000 debtors (and
// 100,000 with --large), each debtor with 3 debts, 5 communications and 2 actions. Each read is
// timed beside its floor: the very statement the product ran (taken from the product's
// connection by a trace), bound with the same values and stepped through the SQLCipher C API on a
// separate plain connection to the same file, which sets the key and the product's page cache
// size and nothing else, copying every column out. Where another statement gives the same answer (the count and the totals from the
// rows, as they were read before the kept aggregates; the upcoming payments in their former
// plan), it is timed beside as well. Rounds are interleaved (ours, floor, other); the figures
// are medians with their spread (min to max), and the ratio's spread is that of the per-round
// ratios.
//
//   records_bench [--large] [--default-cache] [--rounds N] [--only TEXT]
//
// Each database is seeded once in a temporary directory and removed at exit.
#include "base/timestamps.h"
#include "base/uuid.h"
#include "bench_support.h"
#include "db_fixture.h"
#include "json/stored_json.h"
#include "query_plans.h"
#include "records/actions.h"
#include "records/calendar.h"
#include "records/communications.h"
#include "records/debtors.h"
#include "records/debts.h"
#include "reply_floor.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {
namespace {

using bench::die;
using bench::must;

// These three set the size of each database: 1,000 debtors bring 3,000 debts, 5,000 communications
// and 2,000 actions.
constexpr int DEBTS_PER_DEBTOR = 3;
constexpr int COMMUNICATIONS_PER_DEBTOR = 5;
constexpr int ACTIONS_PER_DEBTOR = 2;
// seed() writes it into every debtor and every read binds it, so the whole database belongs to one
// organization.
constexpr char const* ORG = "org-bench";
constexpr char const* RANGE_START = "2024-06-01";
// Dates are compared as text. A stored 2024-07-01T00:00:00.000Z is longer than this bound and so
// sorts after it: with <= the last day let in is 30 June.
constexpr char const* RANGE_END = "2024-07-01";  // 30 days
// Four of the 24 seeded surnames hold it (Johnson, Wilson, Anderson, Jackson), about one debtor in
// six.
constexpr char const* COMMON_TERM = "son";       // in several surnames
// The leading "user" keeps out user1421@ and the closing @ keeps out user4210@, so it stays one
// debtor's at every scale.
constexpr char const* RARE_TERM = "user421@";    // one debtor's e-mail
// What a picker asks for while "kova" is typed.
constexpr char const* PICKER_TERMS[] = { "k", "ko", "kov", "kova" };

// The statements the product ran before the kept count and totals and the payments' plan.
constexpr char const* COUNT_FROM_ROWS_SQL
    = "SELECT COUNT(*) FROM debtors WHERE organization_id = ?1 AND deleted != 'true'";
// One row per debtor and currency with an open debt; a debtor whose debts are all paid or
// cancelled gives no row.
constexpr char const* TOTALS_FROM_ROWS_SQL
    = "SELECT d.debtor_id, d.currency, COALESCE(SUM(d.amount), 0) FROM debts d"
      " INNER JOIN debtors b ON b.id = d.debtor_id"
      " WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.status NOT IN ('PAID', 'CANCELLED')"
      " GROUP BY d.debtor_id, d.currency ORDER BY d.debtor_id, d.currency";
constexpr char const* PAYMENTS_BY_DEBTOR_SQL
    = "SELECT d.id, d.debtor_id, b.name, b.surname, d.amount, d.currency, d.status, d.due_date "
      "FROM debts d JOIN debtors b ON b.id = d.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.due_date IS NOT NULL "
      "AND d.due_date >= ?2 AND d.due_date <= ?3 AND d.status NOT IN ('PAID', 'CANCELLED') "
      "ORDER BY d.due_date";

// A day of 2024 as the front end stores due dates.
std::string due_date(int day_of_year)
{
    // 2024 is a leap year: February has 29 days and the table adds up to 366.
    static constexpr int MONTH_DAYS[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // The remainder is 0 to 365, less than the table's sum, so the loop below ends before it runs
    // past December.
    int day = day_of_year % 366;
    int month = 0;
    // Takes off whole months until the rest fits in one. Day 100 less 31, 29 and 31 leaves 9 with
    // month at 3, which is 2024-04-10.
    while (day >= MONTH_DAYS[month])
        day -= MONTH_DAYS[month++];
    // Both month and day count from 0 here, hence the + 1. The fixed width with leading zeros
    // makes text order the order of time.
    return fmt::format("2024-{:02}-{:02}T00:00:00.000Z", month + 1, day + 1);
}

// A statement of the C API, prepared once and reset after each row it writes.
class RawStatement {
public:
    RawStatement(sqlite3* db, char const* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
            die(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    ~RawStatement() { sqlite3_finalize(m_statement); }
    // The destructor finalizes the handle, so a copy would finalize it a second time.
    RawStatement(RawStatement const&) = delete;

    // Indexes start at 1, as SQLite counts parameters. SQLITE_TRANSIENT makes SQLite take its own
    // copy, so a temporary from fmt::format may be passed.
    RawStatement& text(int index, std::string const& value)
    {
        sqlite3_bind_text(m_statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    RawStatement& real(int index, double value)
    {
        sqlite3_bind_double(m_statement, index, value);
        return *this;
    }
    // Runs the insert with the values bound so far. The reset allows new binds but keeps the old
    // values: a parameter left out of the next row's chain would silently repeat this row's.
    void run()
    {
        if (sqlite3_step(m_statement) != SQLITE_DONE)
            die(std::string("seed: ") + sqlite3_errmsg(sqlite3_db_handle(m_statement)));
        sqlite3_reset(m_statement);
    }

private:
    sqlite3_stmt* m_statement { nullptr };
};

void exec(sqlite3* db, char const* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        die(std::string(sql) + ": " + sqlite3_errmsg(db));
}

// One temporary database with two connections to its file: the product's, which seeds it and runs
// the product's reads, and a plain one for the floors. Statements prepared on the plain connection
// must be finalized before this object goes, since sqlite3_close refuses a connection that still
// has some; measure() keeps them as locals for that.
class SeededDatabase {
public:
    SeededDatabase(int debtors, bool default_cache)
        : m_debtors(debtors)
        , m_default_cache(default_cache)
    {
        // The directory has to be set before init_db, which takes its paths from here.
        m_paths.base_dir = m_dir.path();
        m_db.emplace(bench::quietly([&] { return must(init_db(m_paths, DbKey(test::TEST_DB_KEY)), "init_db"); }));
        // Seeding also picks the debtor that some_debtor() returns, so it comes before any use of
        // reads_of(). The plain connection opens once the rows are committed.
        seed();
        m_plain = open_plain();
    }
    ~SeededDatabase() { sqlite3_close(m_plain); }

    Connection& db() { return *m_db; }
    sqlite3* plain() { return m_plain; }
    int debtors() const { return m_debtors; }
    std::string const& some_debtor() const { return m_some_debtor; }

private:
    // The key and the product's page cache (unless --default-cache): SQLCipher's and SQLite's
    // defaults otherwise. With the default 2 MiB cache every read of 10,000 debtors decrypts its
    // pages again, and the floor is no floor.
    sqlite3* open_plain()
    {
        sqlite3* db = nullptr;
        auto path = (m_paths.data_dir() / m_paths.db_file_name).string();
        // Without SQLITE_OPEN_CREATE a wrong path fails here instead of giving a new, empty
        // database.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die("plain open");
        // The key has to be set before anything reads the file, as the first page is already
        // encrypted.
        exec(db, fmt::format("PRAGMA key = '{}'", test::TEST_DB_KEY).c_str());
        exec(db, "SELECT count(*) FROM sqlite_master");
        // A negative cache_size counts KiB, not pages: 32,768 KiB is 32 MiB.
        if (!m_default_cache)
            exec(db, "PRAGMA cache_size = -32768");
        return db;
    }

    // Fills the four tables by arithmetic on the debtor's number, so that apart from the ids and
    // the time of seeding each run gets the same rows, and the row counts of two runs can be
    // compared.
    void seed()
    {
        static constexpr char const* FIRST_NAMES[]
            = { "Ann", "Bob", "Cara", "Dan", "Eve", "Finn", "Gus", "Hana", "Ivo", "Jana", "Karl", "Lena" };
        static constexpr char const* SURNAMES[] = { "Smith", "Johnson", "Brown", "Taylor", "Miller", "Wilson", "Moore",
            "Anderson", "Thomas", "Jackson", "White", "Harris", "Martin", "Garcia", "Clark", "Lewis", "Walker", "Hall",
            "Allen", "Young", "Kovacs", "Kovalenko", "Okafor", "Novak" };
        // Debts take three neighbours of this list, starting at i % 5. Debtor 0 gets ACTIVE,
        // OVERDUE and PAID: an open total in USD and none in EUR. Any five debtors in a row have
        // eight open totals between them, so 1,000 debtors give 1,600.
        static constexpr char const* DEBT_STATUSES[] = { "ACTIVE", "OVERDUE", "PAID", "ACTIVE", "CANCELLED" };
        static constexpr char const* ACTION_STATUSES[] = { "PENDING", "IN_PROGRESS", "COMPLETED", "PENDING" };
        static constexpr char const* TYPES[] = { "CALL", "EMAIL", "SMS", "NOTE" };

        sqlite3* db = m_db->handle();
        exec(db, "BEGIN IMMEDIATE");
        // Plain inserts in one transaction, without change events or audit rows; the debts
        // mirror in each debtor's data is the one every debt write leaves.
        RawStatement debtor(db,
            "INSERT INTO debtors (id, organization_id, name, surname, email, phone, data, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
        RawStatement debt(db,
            "INSERT INTO debts (id, debtor_id, amount, currency, status, due_date, description, data, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'loan', '{}', ?7, ?7)");
        RawStatement communication(db,
            "INSERT INTO communications (id, debtor_id, type, direction, content, duration, created_by, data, "
            "created_at) VALUES (?1, ?2, ?3, ?4, 'Spoke about the repayment plan.', 60, 'user-1', '{}', ?5)");
        RawStatement action(db,
            "INSERT INTO actions (id, debtor_id, type, status, assigned_to, due_date, description, data, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, 'agent', ?5, 'follow up', '{}', ?6, ?6)");
        // One time for all rows: created_at and updated_at are equal throughout and cannot tell
        // two rows apart in a sort.
        std::string const now = now_rfc3339();
        for (int i = 0; i < m_debtors; ++i) {
            std::string debtor_id = uuid_v4();
            // The debtor in the middle, number 500 of 1,000, serves the reads of a single debtor.
            if (i == m_debtors / 2)
                m_some_debtor = debtor_id;
            // A debt's values are held here because they are written twice, into the debtor's data
            // and then as a row of debts, and the two must agree in id, amount, status and date.
            struct SeedDebt {
                std::string id;
                double amount;
                char const* currency;
                char const* status;
                std::string due_date;
            };
            std::vector<SeedDebt> debts;
            for (int k = 0; k < DEBTS_PER_DEBTOR; ++k) {
                // Amounts run from 100.00 to at most 5,099.99. Debtor 421's first debt is 100 +
                // 15,577 % 5,000 + 0.21 = 677.21 USD, OVERDUE, due on day 2,947 % 366 = 19, which
                // is 2024-01-20. The third debt is in EUR, so each debtor has two currencies.
                debts.push_back(
                    { uuid_v4(), 100.0 + (i * 37 + k * 11) % 5000 + 0.01 * (i % 100), k == 2 ? "EUR" : "USD",
                        DEBT_STATUSES[(i + k) % std::size(DEBT_STATUSES)], due_date(i * 7 + k * 61) });
            }
            Json mirror = Json::array();
            for (auto const& seed : debts) {
                mirror.push_back({ { "amount", seed.amount }, { "currency", seed.currency }, { "description", "loan" },
                    { "due_date", seed.due_date }, { "id", seed.id }, { "status", seed.status } });
            }
            Json data = {
                { "contacts",
                    { { "phone1", fmt::format("+1555{:07}", i) }, { "email1", fmt::format("alt{}@example.org", i) } } },
                { "notes", "seeded" }, { "debts", std::move(mirror) }
            };
            // Seven debtors in a row share a surname while the first name changes with each:
            // number 421 is Bob (421 % 12 = 1) Martin (60 % 24 = 12). Were the surname taken by i
            // % 24, each would go with one first name only, as 12 divides 24.
            debtor.text(1, debtor_id)
                .text(2, ORG)
                .text(3, FIRST_NAMES[i % std::size(FIRST_NAMES)])
                .text(4, SURNAMES[(i / 7) % std::size(SURNAMES)])
                .text(5, fmt::format("user{}@example.com", i))
                .text(6, fmt::format("+1444{:07}", i))
                .text(7, to_stored_json(data))
                .text(8, now)
                .run();
            // The rows come after their debtor's, under the ids already written into its data.
            for (auto const& seed : debts) {
                debt.text(1, seed.id)
                    .text(2, debtor_id)
                    .real(3, seed.amount)
                    .text(4, seed.currency)
                    .text(5, seed.status)
                    .text(6, seed.due_date)
                    .text(7, now)
                    .run();
            }
            // Depends on k alone, so every debtor has the same five: CALL, EMAIL, SMS, NOTE and
            // CALL again, three outbound and two inbound.
            for (int k = 0; k < COMMUNICATIONS_PER_DEBTOR; ++k) {
                communication.text(1, uuid_v4())
                    .text(2, debtor_id)
                    .text(3, TYPES[k % std::size(TYPES)])
                    .text(4, k % 2 ? "INBOUND" : "OUTBOUND")
                    .text(5, now)
                    .run();
            }
            // Type and status use the same index into lists of four, so they go in fixed pairs: an
            // EMAIL is IN_PROGRESS, an SMS COMPLETED. Debtor 421's first action falls on day 1,263
            // % 366 = 165, 2024-06-14, inside the range the follow-ups are read for.
            for (int k = 0; k < ACTIONS_PER_DEBTOR; ++k) {
                action.text(1, uuid_v4())
                    .text(2, debtor_id)
                    .text(3, TYPES[(i + k) % std::size(TYPES)])
                    .text(4, ACTION_STATUSES[(i + k) % std::size(ACTION_STATUSES)])
                    .text(5, due_date(i * 3 + k * 97))
                    .text(6, now)
                    .run();
            }
        }
        exec(db, "COMMIT");
    }

    int m_debtors;
    bool m_default_cache;
    // Declared before m_db so that it is destroyed after it: the product's connection is closed
    // before its directory is removed.
    test::TempDir m_dir;
    StoragePaths m_paths;
    std::optional<Connection> m_db;
    sqlite3* m_plain { nullptr };
    std::string m_some_debtor;
};

// Keeps the copied columns alive past the optimizer.
void benchmark_keep(std::vector<std::string> const& texts, double sum)
{
    benchmark::DoNotOptimize(texts.data());
    benchmark::DoNotOptimize(sum);
}

// The floor's work: bind the texts, step, and copy every column out as a value of its kind, on a
// statement prepared once, as the product keeps its own. Returns the number of rows.
class PlainStatement {
public:
    // Prepared once here, so the timed runs pay for binding and stepping and not for parsing the
    // SQL.
    PlainStatement(sqlite3* db, std::string const& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_statement, nullptr) != SQLITE_OK)
            die(std::string("plain prepare: ") + sqlite3_errmsg(db));
    }
    ~PlainStatement() { sqlite3_finalize(m_statement); }
    PlainStatement(PlainStatement const&) = delete;

    // Binds the parameters as text to ?1, ?2 and so on. SQLITE_STATIC makes no copy, so the
    // strings must stay alive and unchanged until the last row is read; each run binds them anew.
    std::size_t run(std::vector<std::string> const& parameters)
    {
        int index = 1;
        for (auto const& parameter : parameters)
            sqlite3_bind_text(
                m_statement, index++, parameter.data(), static_cast<int>(parameter.size()), SQLITE_STATIC);
        std::size_t rows = 0;
        double sum = 0;
        int rc;
        int const columns = sqlite3_column_count(m_statement);
        while ((rc = sqlite3_step(m_statement)) == SQLITE_ROW) {
            // The vector keeps its room from row to row, but the strings are made anew, so the
            // floor pays for copying text as well as for stepping.
            m_texts.clear();
            for (int column = 0; column < columns; ++column) {
                // The type is asked for first, because reading a column as text may convert it and
                // leave its type undefined.
                int type = sqlite3_column_type(m_statement, column);
                if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
                    sum += sqlite3_column_double(m_statement, column);
                } else {
                    // Text, blobs and NULL come this way. The text is fetched before its length,
                    // since the fetch may convert the value and change its size; a NULL gives a
                    // null pointer and length 0, hence an empty string.
                    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, column));
                    m_texts.emplace_back(
                        text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
                }
            }
            benchmark_keep(m_texts, sum);
            ++rows;
        }
        // The loop ends on an error as well as on the last row; without this check a failed read
        // would pass for a short, fast one.
        if (rc != SQLITE_DONE)
            die(std::string("plain step: ") + sqlite3_errmsg(sqlite3_db_handle(m_statement)));
        // Makes the statement ready to be bound again in the next round.
        sqlite3_reset(m_statement);
        return rows;
    }

private:
    sqlite3_stmt* m_statement { nullptr };
    std::vector<std::string> m_texts;
};

// One read to be timed, with what its floor needs to repeat it. The name is printed and is also
// what --only searches in.
struct Read {
    std::string what;
    std::function<Result<std::size_t>(Connection&)> ours;  // the number of records
    // They follow the numbering in the product's SQL, not the order of the C++ arguments.
    std::vector<std::string> parameters;                   // of the product's statement, in order
    std::string other_label {};                            // empty: nothing beside the floor
    std::string other_sql {};
    // Here the product's function returns the count itself, say 1,000, while the statement gives
    // one row, so measure() must not compare the two.
    bool one_row {};  // the count: one row whatever it counts
};

template <typename T> Result<std::size_t> size_of(Result<std::vector<T>> list) { return TRY(std::move(list)).size(); }

std::vector<Read> reads_of(SeededDatabase& seeded)
{
    // A copy, which the lambdas below capture by value: they are called after this function has
    // returned.
    std::string const some = seeded.some_debtor();
    std::vector<Read> reads {
        { "get_primary_debtors", [](Connection& db) { return size_of(get_primary_debtors(db, ORG)); }, { ORG } },
        { "get_debtors", [](Connection& db) { return size_of(get_debtors(db, ORG)); }, { ORG } },
        { fmt::format("search_primary_debtors \"{}\"", COMMON_TERM),
            [](Connection& db) { return size_of(search_primary_debtors(db, ORG, COMMON_TERM)); },
            { ORG, fmt::format("%{}%", COMMON_TERM) } },
        { fmt::format("search_primary_debtors \"{}\"", RARE_TERM),
            [](Connection& db) { return size_of(search_primary_debtors(db, ORG, RARE_TERM)); },
            { ORG, fmt::format("%{}%", RARE_TERM) } },
    };
    // In the seeded names "ko", "kov" and "kova" fit the same two surnames, Kovacs and Kovalenko;
    // "k" alone also fits Karl, Jackson, Clark and more, so its list is the longest.
    for (char const* term : PICKER_TERMS) {
        reads.push_back({ fmt::format("search_debtors \"{}\" (pickers)", term),
            [term](Connection& db) { return size_of(search_debtors(db, ORG, term)); },
            { ORG, fmt::format("%{}%", term) } });
    }
    reads.push_back({ "get_debtor_count",
        [](Connection& db) -> Result<std::size_t> { return static_cast<std::size_t>(TRY(get_debtor_count(db, ORG))); },
        { ORG }, "counted from the rows", COUNT_FROM_ROWS_SQL, true });
    reads.push_back({ "get_debtor_debt_totals", [](Connection& db) { return size_of(get_debtor_debt_totals(db, ORG)); },
        { ORG }, "summed from the rows", TOTALS_FROM_ROWS_SQL });
    reads.push_back({ "get_all_actions", [](Connection& db) { return size_of(get_all_actions(db, ORG)); }, { ORG } });
    reads.push_back({ "get_upcoming_payments (30 days)",
        [](Connection& db) { return size_of(get_upcoming_payments(db, ORG, RANGE_START, RANGE_END)); },
        { ORG, RANGE_START, RANGE_END }, "through every debtor", PAYMENTS_BY_DEBTOR_SQL });
    reads.push_back({ "get_upcoming_followups (30 days)",
        [](Connection& db) { return size_of(get_upcoming_followups(db, ORG, RANGE_START, RANGE_END)); },
        { ORG, RANGE_START, RANGE_END } });
    // The debtor is bound before the organization here, though get_debts takes them the other way
    // round. In the wrong order the floor would find no rows and measure() would stop the run.
    reads.push_back({ "get_debts (one debtor)", [some](Connection& db) { return size_of(get_debts(db, ORG, some)); },
        { some, ORG } });
    reads.push_back({ "get_communications (one debtor)",
        [some](Connection& db) { return size_of(get_communications(db, ORG, some)); }, { some, ORG } });
    reads.push_back({ "get_actions (one debtor)",
        [some](Connection& db) { return size_of(get_actions(db, ORG, some)); }, { some, ORG } });
    return reads;
}

double milliseconds(bench::Clock::time_point start) { return 1e3 * bench::seconds_since(start); }

// Gets the product's SQL by tracing one call, checks that the floor and the other statement return
// as many rows as expected, then times them in turn and prints one line.
void measure(SeededDatabase& seeded, Read const& read, int rounds)
{
    Connection& db = seeded.db();
    std::size_t records = 0;
    // This untimed call gives the SQL and the number of records, and also brings the pages into
    // the product's cache before the first round.
    auto const statements = test::statements_of(db, [&] { records = must(read.ours(db), read.what); });
    // A read made of several statements would have a floor that covers only one of them, so the
    // ratio would mean nothing.
    if (statements.size() != 1)
        die(fmt::format("{}: {} statements traced", read.what, statements.size()));
    std::string const& sql = statements.front();
    PlainStatement floor_statement(seeded.plain(), sql);
    std::optional<PlainStatement> other_statement;
    if (!read.other_sql.empty())
        other_statement.emplace(seeded.plain(), read.other_sql);
    // Untimed too: it warms the plain connection's cache and gives the row count for the checks.
    std::size_t const floor_rows = floor_statement.run(read.parameters);
    if (!read.one_row && floor_rows != records)
        die(fmt::format("{}: {} records, the floor {} rows", read.what, records, floor_rows));
    if (other_statement) {
        std::size_t other_rows = other_statement->run(read.parameters);
        // Only the numbers of rows are compared, not their values.
        if (other_rows != floor_rows)
            die(fmt::format("{}: the floor {} rows, {} {}", read.what, floor_rows, read.other_label, other_rows));
    }
    std::vector<double> ours_ms, floor_ms, other_ms, ratios;
    // Within a round the sides run right after one another, so a slow spell of the machine tends
    // to touch both and not just one.
    for (int round = 0; round < rounds; ++round) {
        auto start = bench::Clock::now();
        auto result = read.ours(db);
        // The clock is read before the result is checked, so the check is not timed. Freeing the
        // records is: the list is gone by the time the call returns its size.
        ours_ms.push_back(milliseconds(start));
        if (!result)
            die(read.what + ": " + result.error());
        start = bench::Clock::now();
        floor_statement.run(read.parameters);
        floor_ms.push_back(milliseconds(start));
        // Ratios are kept per round, as their median can differ from the ratio of the medians:
        // rounds of 2/1, 3/3 and 10/4 ms give 2, 1 and 2.5, so 2, while the medians are 3 and 3.
        ratios.push_back(ours_ms.back() / floor_ms.back());
        if (other_statement) {
            start = bench::Clock::now();
            other_statement->run(read.parameters);
            other_ms.push_back(milliseconds(start));
        }
    }
    auto ours = bench::spread(ours_ms);
    auto floor = bench::spread(floor_ms);
    fmt::print("{} at {} debtors ({} records): ours {} ms, floor {} ms, ratio {} x", read.what, seeded.debtors(),
        records, bench::spread_text(ours, 3), bench::spread_text(floor, 3),
        bench::spread_text(bench::spread(ratios), 2));
    if (!read.other_sql.empty())
        fmt::print("; {} {} ms", read.other_label, bench::spread_text(bench::spread(other_ms), 3));
    fmt::print("\n");
    // Output to a pipe or file is buffered in blocks; this shows each result as soon as it is
    // there, even if a later read ends the run.
    std::fflush(stdout);
}

}
}

int main(int argc, char** argv)
{
    using namespace tarnu;
    bool large = false;
    bool default_cache = false;
    int rounds = 7;
    std::string only;
    bench::Options options(argc, argv);
    while (auto name = options.next()) {
        if (*name == "--large")
            large = true;
        else if (*name == "--default-cache")
            default_cache = true;
        else if (*name == "--rounds")
            rounds = options.integer();
        else if (*name == "--only")
            only = options.value();
        else
            bench::die("unknown option " + *name + " (--large, --default-cache, --rounds N, --only TEXT)");
    }
    std::vector<int> scales { 1'000, 10'000 };
    if (large)
        scales.push_back(100'000);
    // Each database lives for one pass of the loop, so it is closed and its directory removed
    // before the next, larger one is seeded.
    for (int debtors : scales) {
        auto seeding = bench::Clock::now();
        SeededDatabase seeded(debtors, default_cache);
        fmt::print("-- {} debtors, seeded in {:.1f} s\n", debtors, bench::seconds_since(seeding));
        for (auto const& read : reads_of(seeded)) {
            // A plain, case-sensitive search within the name: "--only search" picks six reads at
            // each scale. The database is seeded even if nothing fits. At 100,000 debtors at most
            // 5 rounds are run: the default 7 becomes 5, while 3 stays 3.
            if (only.empty() || read.what.find(only) != std::string::npos)
                measure(seeded, read, debtors >= 100'000 ? std::min(rounds, 5) : rounds);
        }
    }
    return 0;
}
