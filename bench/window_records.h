// window_records: records for the window benchmarks in bulk, and what the window's processes hold.
// A second connection to the window's database (as the engine's would be) adds debtors, their
// debts and actions in one transaction through the SQLCipher C API: 100,000 take seconds, where
// commands one at a time take hours. The names, contacts and data are those of a real register,
// the same debtor for the same index at every scale.
#pragma once

#include "window_bench.h"

#include "app/application.h"
#include "bench_support.h"
#include "database/open.h"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tarnu::bench::window {

// Opens a connection to the database of the window behind `session`, unlocked with `password`.
inline Connection open_window_database(Environment const& env, WindowSession& session, std::string const& password)
{
    auto const salt = session.async_script(async_body(std::string(CALL) + "return await call('get_salt');"));
    if (!salt.is_array())
        die("no salt: " + salt.dump());
    auto const key = must(derive_db_key(password, salt.get<std::vector<std::uint8_t>>()), "derive_db_key");
    auto const paths = must(prepare_storage_paths(env.data() / "com.tarnu.agent"), "storage paths");
    return must(quietly([&] { return init_db(paths, key); }), "a second connection to the window's database");
}

inline std::string window_organization(WindowSession& session)
{
    auto const organization
        = session.async_script(async_body(std::string(CALL) + "return await call('get_organization_id');"));
    if (!organization.is_string())
        die("no organization: " + organization.dump());
    return organization.get<std::string>();
}

inline std::string bench_debtor_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

// Statements of one bulk transaction; dies with the engine's text on any failure.
class BulkWriter {
public:
    explicit BulkWriter(sqlite3* db)
        : m_db(db)
    {
        exec("BEGIN IMMEDIATE");
    }
    ~BulkWriter()
    {
        for (auto* statement : m_statements)
            sqlite3_finalize(statement);
    }
    BulkWriter(BulkWriter const&) = delete;
    BulkWriter& operator=(BulkWriter const&) = delete;

    sqlite3_stmt* prepare(char const* sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(m_db));
        m_statements.push_back(statement);
        return statement;
    }
    static void bind(sqlite3_stmt* statement, int column, std::string const& text)
    {
        sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void step(sqlite3_stmt* statement)
    {
        if (sqlite3_step(statement) != SQLITE_DONE)
            die(sqlite3_errmsg(m_db));
        sqlite3_reset(statement);
    }
    void commit() { exec("COMMIT"); }

private:
    void exec(char const* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(m_db));
    }

    sqlite3* m_db;
    std::vector<sqlite3_stmt*> m_statements;
};

inline constexpr char const* BENCH_CREATED_AT = "2025-01-01T00:00:00.000000Z";

// Adds debtors [from, to), out of list order; every tenth owes in two currencies, due on no day.
inline void add_debtors(sqlite3* db, std::string const& organization_id, int from, int to)
{
    BulkWriter writer(db);
    auto* debtor = writer.prepare(
        "INSERT INTO debtors (id, organization_id, name, surname, email, phone, data, created_at, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
    auto* debt = writer.prepare("INSERT INTO debts (id, debtor_id, amount, currency, status, data, created_at, updated_at)"
                                " VALUES (?1, ?2, ?3, ?4, 'ACTIVE', '{}', ?5, ?5)");
    int const count = to - from;
    for (int k = 0; k < count; ++k) {
        int const i = from + static_cast<int>((static_cast<long>(k) * 7919) % count);
        std::string const data
            = nlohmann::json { { "contacts", { { "phone1", fmt::format("+1 555 0{}", i) } } },
                  { "address", { { "street", fmt::format("{} Main Street", i) }, { "city", "Springfield" } } } }
                  .dump();
        std::string const values[] = { bench_debtor_id(i), organization_id, fmt::format("Name{}", i % 97),
            fmt::format("Surname{:06}", i), fmt::format("user{}@example.com", i), fmt::format("+1 555 {:06}", i),
            data, BENCH_CREATED_AT };
        for (int column = 0; column < 8; ++column)
            BulkWriter::bind(debtor, column + 1, values[column]);
        writer.step(debtor);
        if (i % 10 != 0)
            continue;
        for (auto const& [currency, amount] : { std::pair { "USD", 100.0 + i % 1000 }, std::pair { "EUR", 5.0 } }) {
            BulkWriter::bind(debt, 1, fmt::format("10000000-0000-4000-{}-{:012}", currency[0] == 'U' ? 8001 : 8002, i));
            BulkWriter::bind(debt, 2, bench_debtor_id(i));
            sqlite3_bind_double(debt, 3, amount);
            BulkWriter::bind(debt, 4, currency);
            BulkWriter::bind(debt, 5, BENCH_CREATED_AT);
            writer.step(debt);
        }
    }
    writer.commit();
}

// For each debtor [from, to): a payment due on a day of the month `year_month` ("YYYY-MM"), and
// for every fifth a follow-up due in it.
inline void add_due_records(sqlite3* db, int from, int to, std::string const& year_month)
{
    BulkWriter writer(db);
    auto* debt = writer.prepare(
        "INSERT INTO debts (id, debtor_id, amount, currency, status, due_date, data, created_at, updated_at)"
        " VALUES (?1, ?2, ?3, 'USD', 'ACTIVE', ?4, '{}', ?5, ?5)");
    auto* action = writer.prepare(
        "INSERT INTO actions (id, debtor_id, type, status, due_date, description, data, created_at, updated_at)"
        " VALUES (?1, ?2, 'CALL', 'PENDING', ?3, ?4, '{}', ?5, ?5)");
    for (int i = from; i < to; ++i) {
        std::string const due = fmt::format("{}-{:02}T00:00:00.000Z", year_month, i % 28 + 1);
        BulkWriter::bind(debt, 1, fmt::format("20000000-0000-4000-8000-{:012}", i));
        BulkWriter::bind(debt, 2, bench_debtor_id(i));
        sqlite3_bind_double(debt, 3, 50.0 + i % 500);
        BulkWriter::bind(debt, 4, due);
        BulkWriter::bind(debt, 5, BENCH_CREATED_AT);
        writer.step(debt);
        if (i % 5 != 0)
            continue;
        BulkWriter::bind(action, 1, fmt::format("30000000-0000-4000-8000-{:012}", i));
        BulkWriter::bind(action, 2, bench_debtor_id(i));
        BulkWriter::bind(action, 3, due);
        BulkWriter::bind(action, 4, fmt::format("Call about invoice {}", i));
        BulkWriter::bind(action, 5, BENCH_CREATED_AT);
        writer.step(action);
    }
    writer.commit();
}

// The resident set now and at its peak (KiB) of this run's processes whose command name begins
// with `name`: they carry the run's own data directory in their environment.
struct Resident {
    long now_kib = 0;
    long peak_kib = 0;
};
inline Resident resident(std::string const& name, Environment const& env)
{
    Resident total;
    std::string const marker = "XDG_DATA_HOME=" + env.data().string();
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (!comm.starts_with(name))
            continue;
        std::ifstream environ(entry.path() / "environ");
        std::string variable;
        bool ours = false;
        while (!ours && std::getline(environ, variable, '\0'))
            ours = variable == marker;
        if (!ours)
            continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            long kib = 0;
            if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1)
                total.now_kib += kib;
            else if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1)
                total.peak_kib += kib;
        }
    }
    return total;
}

// A median with the lowest and highest value beside it.
struct Spread {
    double median;
    double low;
    double high;
};
inline Spread spread(std::vector<double> const& values)
{
    auto const [low, high] = std::minmax_element(values.begin(), values.end());
    return { median(values), *low, *high };
}

// The window benchmarks' --debtors N and --rounds N, over the defaults given; anything else stops
// the benchmark.
inline void debtors_and_rounds(int argc, char** argv, int& debtors, int& rounds)
{
    tarnu::bench::Options options(argc, argv);
    while (auto name = options.next()) {
        if (*name == "--debtors")
            debtors = options.integer();
        else if (*name == "--rounds")
            rounds = options.integer();
        else
            tarnu::bench::die("unknown option " + *name + " (--debtors N --rounds N)");
    }
}

}
