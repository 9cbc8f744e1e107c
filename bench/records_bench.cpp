// records_bench: the case-record reads of the main screens over a database of 10,000 debtors
// (each with 3 debts, 5 communications and 2 actions), each beside the same SQL run straight
// through the SQLCipher C API on the same connection. The counter "vs_raw" is our time over the
// raw time (medians of the same iterations, measured interleaved), "ours_ms" and "raw_ms" the
// medians with "_min" and "_max" their spread; "rows" is the size of the reply. Where ours writes
// the reply text, the raw side writes the same text from the C API's columns.
//
// The seeded database is built once per run in a temporary directory and removed at exit.
#include "bench_support.h"
#include "reply_floor.h"
#include "app/ipc/record_tables.h"
#include "records/actions.h"
#include "records/calendar.h"
#include "db_fixture.h"
#include "records/debtors.h"
#include "json/stored_json.h"
#include "temp_dir.h"
#include "base/timestamps.h"
#include "base/uuid.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnu {
namespace {

using bench::die;
using bench::must;

constexpr int DEBTORS = 10'000;
constexpr int DEBTS_PER_DEBTOR = 3;
constexpr int COMMUNICATIONS_PER_DEBTOR = 5;
constexpr int ACTIONS_PER_DEBTOR = 2;
constexpr char const* ORG = "org-bench";
constexpr char const* RANGE_START = "2024-06-01";
constexpr char const* RANGE_END = "2024-07-01";  // 30 days
constexpr char const* COMMON_TERM = "son";       // in several surnames
constexpr char const* RARE_TERM = "user4242@";   // one debtor's e-mail

// The same statements the modules run, to be run through the C API directly.
constexpr char const* PRIMARY_DEBTORS_SQL
    = "SELECT id, organization_id, name, surname, email, phone, data, created_at, updated_at FROM debtors "
      "WHERE organization_id = ?1 AND role = 'DEBTOR' AND deleted != 'true' ORDER BY surname, name";
constexpr char const* SEARCH_PRIMARY_DEBTORS_SQL
    = "SELECT id, organization_id, name, surname, email, phone, data, created_at, updated_at FROM debtors "
      "WHERE organization_id = ?1 AND role = 'DEBTOR' AND deleted != 'true' AND "
      "(name LIKE ?2 OR surname LIKE ?2 OR email LIKE ?2 OR phone LIKE ?2"
      " OR CASE WHEN json_valid(data) THEN (json_extract(data, '$.contacts.phone1') LIKE ?2"
      " OR json_extract(data, '$.contacts.email1') LIKE ?2 OR json_extract(data, '$.guarantor.name') LIKE ?2)"
      " ELSE 0 END)"
      " ORDER BY surname, name";
constexpr char const* DEBT_TOTALS_SQL
    = "SELECT d.debtor_id, d.currency, COALESCE(SUM(d.amount), 0) FROM debts d"
      " INNER JOIN debtors b ON b.id = d.debtor_id"
      " WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.status NOT IN ('PAID', 'CANCELLED')"
      " GROUP BY d.debtor_id, d.currency ORDER BY d.debtor_id, d.currency";
constexpr char const* ALL_ACTIONS_SQL
    = "SELECT a.id, a.debtor_id, b.name, b.surname, a.type, a.status, a.assigned_to, a.due_date, a.description, "
      "a.data, a.created_at, a.updated_at FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND a.deleted != 'true' "
      "ORDER BY (a.due_date IS NULL), a.due_date ASC, a.created_at DESC";
constexpr char const* UPCOMING_PAYMENTS_SQL
    = "SELECT d.id, d.debtor_id, b.name, b.surname, d.amount, d.currency, d.status, d.due_date "
      "FROM debts d JOIN debtors b ON b.id = d.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND d.due_date IS NOT NULL "
      "AND d.due_date >= ?2 AND d.due_date <= ?3 AND d.status NOT IN ('PAID', 'CANCELLED') "
      "ORDER BY d.due_date";
constexpr char const* UPCOMING_FOLLOWUPS_SQL
    = "SELECT a.id, a.debtor_id, b.name, b.surname, a.type, a.status, a.due_date "
      "FROM actions a JOIN debtors b ON b.id = a.debtor_id "
      "WHERE b.organization_id = ?1 AND b.deleted != 'true' AND a.deleted != 'true' AND a.due_date IS NOT NULL "
      "AND a.due_date >= ?2 AND a.due_date <= ?3 AND a.status IN ('PENDING', 'IN_PROGRESS') "
      "ORDER BY a.due_date";

// A day of 2024 as the front end stores due dates.
std::string due_date(int day_of_year)
{
    static constexpr int MONTH_DAYS[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    int day = day_of_year % 366;
    int month = 0;
    while (day >= MONTH_DAYS[month])
        day -= MONTH_DAYS[month++];
    return fmt::format("2024-{:02}-{:02}T00:00:00.000Z", month + 1, day + 1);
}

class SeededDatabase {
public:
    SeededDatabase()
    {
        m_paths.base_dir = m_dir.path();
        m_db.emplace(must(init_db(m_paths, DbKey(test::TEST_DB_KEY)), "init_db"));
        seed();
    }

    Connection& db() { return *m_db; }

private:
    void seed()
    {
        static constexpr char const* FIRST_NAMES[]
            = { "Ann", "Bob", "Cara", "Dan", "Eve", "Finn", "Gus", "Hana", "Ivo", "Jana", "Karl", "Lena" };
        static constexpr char const* SURNAMES[]
            = { "Smith", "Johnson", "Brown", "Taylor", "Miller", "Wilson", "Moore", "Anderson", "Thomas", "Jackson",
                  "White", "Harris", "Martin", "Garcia", "Clark", "Lewis", "Walker", "Hall", "Allen", "Young" };
        static constexpr char const* DEBT_STATUSES[] = { "ACTIVE", "OVERDUE", "PAID", "ACTIVE", "CANCELLED" };
        static constexpr char const* ACTION_STATUSES[] = { "PENDING", "IN_PROGRESS", "COMPLETED", "PENDING" };
        static constexpr char const* TYPES[] = { "CALL", "EMAIL", "SMS", "NOTE" };

        Connection& db = *m_db;
        auto transaction = must(Transaction::begin(db, TransactionKind::Immediate), "begin");
        // Bulk seeding: plain inserts in one transaction, without change events or audit rows.
        std::string now = now_rfc3339();
        for (int i = 0; i < DEBTORS; ++i) {
            std::string debtor_id = uuid_v4();
            struct SeedDebt {
                std::string id;
                double amount;
                char const* currency;
                char const* status;
                std::string due_date;
            };
            std::vector<SeedDebt> debts;
            for (int k = 0; k < DEBTS_PER_DEBTOR; ++k) {
                debts.push_back({ uuid_v4(), 100.0 + (i * 37 + k * 11) % 5000, k == 2 ? "EUR" : "USD",
                    DEBT_STATUSES[(i + k) % std::size(DEBT_STATUSES)], due_date(i * 7 + k * 61) });
            }
            // The debts mirror as every debt write leaves it. Built here rather than through the
            // mirror rebuild, which scans the whole debts table per debtor (debts has no index on
            // debtor_id) and would make seeding take minutes.
            Json mirror = Json::array();
            for (auto const& debt : debts) {
                mirror.push_back({ { "amount", debt.amount }, { "currency", debt.currency }, { "description", "loan" },
                    { "due_date", debt.due_date }, { "id", debt.id }, { "status", debt.status } });
            }
            Json data = {
                { "contacts",
                    { { "phone1", fmt::format("+1555{:07}", i) }, { "email1", fmt::format("alt{}@example.org", i) } } },
                { "notes", "seeded" }, { "debts", std::move(mirror) }
            };
            auto debtor = must(db.prepare("INSERT INTO debtors (id, organization_id, name, surname, email, phone, "
                                          "data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)"),
                "prepare debtor");
            debtor.bind(1, debtor_id)
                .bind(2, ORG)
                .bind(3, FIRST_NAMES[i % std::size(FIRST_NAMES)])
                .bind(4, SURNAMES[(i / 7) % std::size(SURNAMES)])
                .bind(5, fmt::format("user{}@example.com", i))
                .bind(6, fmt::format("+1444{:07}", i))
                .bind(7, to_stored_json(data))
                .bind(8, now);
            must(debtor.run(), "insert debtor");

            for (auto const& seed : debts) {
                auto debt = must(db.prepare("INSERT INTO debts (id, debtor_id, amount, currency, status, due_date, "
                                            "description, data, created_at, updated_at) "
                                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'loan', '{}', ?7, ?7)"),
                    "prepare debt");
                debt.bind(1, seed.id)
                    .bind(2, debtor_id)
                    .bind(3, seed.amount)
                    .bind(4, seed.currency)
                    .bind(5, seed.status)
                    .bind(6, seed.due_date)
                    .bind(7, now);
                must(debt.run(), "insert debt");
            }
            for (int k = 0; k < COMMUNICATIONS_PER_DEBTOR; ++k) {
                auto communication = must(
                    db.prepare("INSERT INTO communications (id, debtor_id, type, direction, content, duration, "
                               "created_by, data, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'user-1', '{}', ?7)"),
                    "prepare communication");
                communication.bind(1, uuid_v4())
                    .bind(2, debtor_id)
                    .bind(3, TYPES[k % std::size(TYPES)])
                    .bind(4, k % 2 ? "INBOUND" : "OUTBOUND")
                    .bind(5, "Spoke about the repayment plan.")
                    .bind(6, std::int64_t { 60 + k })
                    .bind(7, now);
                must(communication.run(), "insert communication");
            }
            for (int k = 0; k < ACTIONS_PER_DEBTOR; ++k) {
                auto action
                    = must(db.prepare("INSERT INTO actions (id, debtor_id, type, status, assigned_to, due_date, "
                                      "description, data, created_at, updated_at) "
                                      "VALUES (?1, ?2, ?3, ?4, 'agent', ?5, 'follow up', '{}', ?6, ?6)"),
                        "prepare action");
                action.bind(1, uuid_v4())
                    .bind(2, debtor_id)
                    .bind(3, TYPES[(i + k) % std::size(TYPES)])
                    .bind(4, ACTION_STATUSES[(i + k) % std::size(ACTION_STATUSES)])
                    .bind(5, due_date(i * 3 + k * 97))
                    .bind(6, now);
                must(action.run(), "insert action");
            }
        }
        must(transaction.commit(), "commit");
        must(db.exec("ANALYZE"), "analyze");
    }

    test::TempDir m_dir;
    StoragePaths m_paths;
    std::optional<Connection> m_db;
};

SeededDatabase& seeded()
{
    static SeededDatabase database;
    return database;
}

// The raw side: prepare, bind the texts, step, and copy every column into a value of its kind.
enum class Kind { Text, Real };

std::size_t run_raw(
    sqlite3* db, char const* sql, std::initializer_list<std::string> parameters, std::initializer_list<Kind> columns)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        die(std::string("raw prepare: ") + sqlite3_errmsg(db));
    int index = 1;
    for (auto const& parameter : parameters)
        sqlite3_bind_text(statement, index++, parameter.data(), static_cast<int>(parameter.size()), SQLITE_TRANSIENT);
    std::size_t rows = 0;
    std::vector<std::string> texts;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        int column = 0;
        double sum = 0;
        texts.clear();
        for (Kind kind : columns) {
            if (kind == Kind::Real) {
                sum += sqlite3_column_double(statement, column);
            } else {
                auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
                int size = sqlite3_column_bytes(statement, column);
                texts.emplace_back(text ? text : "", static_cast<std::size_t>(size));
            }
            ++column;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(texts.data());
        ++rows;
    }
    if (rc != SQLITE_DONE)
        die(std::string("raw step: ") + sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return rows;
}

// The raw side of a reply text: the rows written as the reply's array, as the product writes it.
std::size_t run_raw_reply(sqlite3* db, char const* sql, std::string const& organization_id)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        die(std::string("raw prepare: ") + sqlite3_errmsg(db));
    sqlite3_bind_text(statement, 1, organization_id.data(), static_cast<int>(organization_id.size()), SQLITE_TRANSIENT);
    static std::string reply;  // reused, as the product's writer keeps its buffer
    reply.clear();
    auto rows = bench::append_rows_reply(statement, bench::DEBTOR_COLUMNS, reply);
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(reply.data());
    return rows;
}

// Times ours and raw in turn in each iteration, so both see the same cache state.
template <typename Ours, typename Raw> void compare(benchmark::State& state, Ours ours, Raw raw)
{
    using Clock = std::chrono::steady_clock;
    Connection& db = seeded().db();
    std::vector<double> ours_ms, raw_ms;
    std::size_t rows = 0, raw_rows = 0;
    // One untimed call of each first, so the first timed iteration does not pay for cold pages.
    (void)ours(db);
    raw(db.handle());
    for (auto _ : state) {
        auto start = Clock::now();
        auto result = ours(db);
        auto middle = Clock::now();
        raw_rows = raw(db.handle());
        auto end = Clock::now();
        if (!result)
            die(result.error());
        rows = result->size();
        benchmark::DoNotOptimize(result);
        std::chrono::duration<double> ours_time = middle - start;
        state.SetIterationTime(ours_time.count());
        ours_ms.push_back(1e3 * ours_time.count());
        raw_ms.push_back(1e3 * std::chrono::duration<double>(end - middle).count());
    }
    if (rows != raw_rows)
        state.SkipWithError(fmt::format("row counts differ: {} vs {}", rows, raw_rows).c_str());
    auto const ours_spread = bench::spread(ours_ms);
    auto const raw_spread = bench::spread(raw_ms);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["ours_ms"] = ours_spread.median;
    state.counters["ours_ms_min"] = ours_spread.low;
    state.counters["ours_ms_max"] = ours_spread.high;
    state.counters["raw_ms"] = raw_spread.median;
    state.counters["raw_ms_min"] = raw_spread.low;
    state.counters["raw_ms_max"] = raw_spread.high;
    state.counters["vs_raw"] = raw_spread.median > 0 ? ours_spread.median / raw_spread.median : 0;
}

constexpr std::initializer_list<Kind> NINE_TEXTS
    = { Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text };

void BM_get_primary_debtors(benchmark::State& state)
{
    compare(
        state, [](Connection& db) { return get_primary_debtors(db, ORG); },
        [](sqlite3* db) { return run_raw(db, PRIMARY_DEBTORS_SQL, { ORG }, NINE_TEXTS); });
}

// The list as the command replies it: each row written into the reply text as it is read.
void BM_get_primary_debtors_as_reply_text(benchmark::State& state)
{
    compare(
        state,
        [](Connection& db) -> Result<std::vector<std::string>> {
            std::size_t rows = 0;
            auto reply = TRY(record_list_reply<Debtor>(nullptr, [&](DebtorVisit const& write) {
                return visit_primary_debtors(db, ORG, [&](Debtor const& debtor) {
                    ++rows;
                    write(debtor);
                });
            }));
            benchmark::DoNotOptimize(reply.get_binary().data());
            return std::vector<std::string>(rows);
        },
        [](sqlite3* db) { return run_raw_reply(db, PRIMARY_DEBTORS_SQL, ORG); });
}

void BM_search_primary_debtors_common(benchmark::State& state)
{
    compare(
        state, [](Connection& db) { return search_primary_debtors(db, ORG, COMMON_TERM); },
        [](sqlite3* db) {
            return run_raw(db, SEARCH_PRIMARY_DEBTORS_SQL, { ORG, fmt::format("%{}%", COMMON_TERM) }, NINE_TEXTS);
        });
}

void BM_search_primary_debtors_rare(benchmark::State& state)
{
    compare(
        state, [](Connection& db) { return search_primary_debtors(db, ORG, RARE_TERM); },
        [](sqlite3* db) {
            return run_raw(db, SEARCH_PRIMARY_DEBTORS_SQL, { ORG, fmt::format("%{}%", RARE_TERM) }, NINE_TEXTS);
        });
}

void BM_get_debtor_debt_totals(benchmark::State& state)
{
    compare(
        state, [](Connection& db) { return get_debtor_debt_totals(db, ORG); },
        [](sqlite3* db) {
            return run_raw(db, DEBT_TOTALS_SQL, { ORG }, { Kind::Text, Kind::Text, Kind::Real });
        });
}

void BM_get_all_actions(benchmark::State& state)
{
    compare(
        state, [](Connection& db) { return get_all_actions(db, ORG); },
        [](sqlite3* db) {
            return run_raw(db, ALL_ACTIONS_SQL, { ORG },
                { Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text,
                    Kind::Text, Kind::Text, Kind::Text, Kind::Text });
        });
}

void BM_get_upcoming_payments_30_days(benchmark::State& state)
{
    compare(
        state, [](Connection& db) { return get_upcoming_payments(db, ORG, RANGE_START, RANGE_END); },
        [](sqlite3* db) {
            return run_raw(db, UPCOMING_PAYMENTS_SQL, { ORG, RANGE_START, RANGE_END },
                { Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Real, Kind::Text, Kind::Text, Kind::Text });
        });
}

void BM_get_upcoming_followups_30_days(benchmark::State& state)
{
    compare(
        state, [](Connection& db) { return get_upcoming_followups(db, ORG, RANGE_START, RANGE_END); },
        [](sqlite3* db) {
            return run_raw(db, UPCOMING_FOLLOWUPS_SQL, { ORG, RANGE_START, RANGE_END },
                { Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text });
        });
}

BENCHMARK(BM_get_primary_debtors)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_primary_debtors_as_reply_text)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_primary_debtors_common)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_primary_debtors_rare)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_debtor_debt_totals)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_all_actions)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_upcoming_payments_30_days)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_upcoming_followups_30_days)->UseManualTime()->Unit(benchmark::kMillisecond);

}
}

BENCHMARK_MAIN();
