// headless_list_bench: the debtor list, searches (the pickers' as their text is typed), the count
// and the debt totals over 10,000 debtors (one debt each) end to end through a real headless host
// (request line in, whole reply line out, over its pipes), each beside its floor: the same SQL run
// straight through the SQLCipher C API on a plain connection of its own to the host's database
// file (the key and the host's page cache size set, nothing else), writing the reply line the host writes and carrying it
// through a pipe to a reader, as the host's reply reaches its client; and insert_debt beside
// insert_communication, both through the host, at that scale. Then get_debtors, the count and the
// totals over 100,000 debtors (seeded through the plain connection, in one transaction) on a
// second host, beside the same floors, with that host's peak memory (VmHWM). The counter "vs_raw" (or "vs_communication") is the first median over the
// second, measured interleaved in the same iterations; the medians, their spread and the ratios
// are also printed at the end.
//
// Each host, its fake organization server and its data directory are made once per run.
#include "app/application.h"
#include "bench_support.h"
#include "child_process.h"
#include "database/open.h"
#include "reply_floor.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnu {
namespace {

using bench::die;
using bench::must;

constexpr int DEBTORS = 10'000;
constexpr int LARGE_DEBTORS = 100'000;
constexpr int BATCH = 500;  // requests written before their replies are read, so no pipe fills up

constexpr char const* PRIMARY_DEBTORS_SQL
    = "SELECT id, organization_id, name, surname, email, phone, data, created_at, updated_at FROM debtors "
      "WHERE organization_id = ?1 AND role = 'DEBTOR' AND deleted != 'true' ORDER BY surname, name";
constexpr char const* SEARCH_PRIMARY_DEBTORS_SQL
    = "SELECT id, organization_id, name, surname, email, phone, data, created_at, updated_at FROM debtors"
      " WHERE organization_id = ?1 AND role = 'DEBTOR' AND deleted != 'true'"
      " AND (name LIKE ?2 OR surname LIKE ?2 OR email LIKE ?2 OR phone LIKE ?2"
      " OR CASE WHEN json_valid(data) THEN (json_extract(data, '$.contacts.phone1') LIKE ?2"
      " OR json_extract(data, '$.contacts.email1') LIKE ?2 OR json_extract(data, '$.guarantor.name') LIKE ?2)"
      " ELSE 0 END)"
      " ORDER BY surname, name";
constexpr char const* SEARCH_DEBTORS_SQL
    = "SELECT id, organization_id, name, surname, email, phone, data, created_at, updated_at FROM debtors"
      " WHERE organization_id = ?1 AND deleted != 'true'"
      " AND (name LIKE ?2 OR surname LIKE ?2 OR email LIKE ?2 OR phone LIKE ?2"
      " OR CASE WHEN json_valid(data) THEN (json_extract(data, '$.contacts.phone1') LIKE ?2"
      " OR json_extract(data, '$.contacts.email1') LIKE ?2 OR json_extract(data, '$.guarantor.name') LIKE ?2)"
      " ELSE 0 END)"
      " ORDER BY surname, name";
constexpr char const* DEBT_TOTALS_SQL = "SELECT debtor_id, currency, total_amount FROM debtor_debt_totals"
                                        " WHERE organization_id = ?1 ORDER BY debtor_id, currency";
constexpr char const* DEBTOR_COUNT_SQL
    = "SELECT COALESCE((SELECT active_debtors FROM debtor_counts WHERE organization_id = ?1), 0)";
constexpr char const* ACTIVE_DEBTORS_SQL
    = "SELECT id, organization_id, name, surname, email, phone, data, created_at, updated_at FROM debtors"
      " WHERE organization_id = ?1 AND deleted != 'true' ORDER BY surname, name";
constexpr char const* RAW_INSERT_DEBTOR_SQL
    = "INSERT INTO debtors (id, organization_id, name, surname, email, phone, data, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)";
constexpr char const* RAW_INSERT_DEBT_SQL
    = "INSERT INTO debts (id, debtor_id, amount, currency, status, description, data, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, 'ACTIVE', 'Invoice', '{}', ?5, ?5)";
constexpr char const* SEARCH_QUERY = "Surname1";  // about one debtor in nine
// What a picker asks for while "kova" is typed.
constexpr char const* PICKER_TERMS[] = { "k", "ko", "kov", "kova" };
constexpr char const* FIRST_NAMES[] = { "Ann", "Kovac", "Bob", "Koko", "Cara", "Dan", "Kira", "Eve", "Nikola" };

std::string first_name(int i) { return fmt::format("{}{}", FIRST_NAMES[i % std::size(FIRST_NAMES)], i % 97); }

// The same debtor at every scale: one inserted through the host, or through the raw connection.
nlohmann::json debtor_data(int i)
{
    return { { "contacts",
                 { { "phone1", fmt::format("+1 555 {:04}", i) }, { "email1", fmt::format("alt{}@example.com", i) } } },
        { "address",
            { { "street", fmt::format("{} Main Street", i) }, { "city", "Springfield" }, { "zip", "12345" } } },
        { "notes", "Prefers contact in the morning." }, { "score", i % 100 }, { "optOutEmail", false } };
}

enum class Seed {
    ThroughTheHost,  // DEBTORS debtors and a debt each, by insert_debtor and insert_debt
    Raw,             // LARGE_DEBTORS debtors, no debts, by the raw connection
};

// The peak resident set of a process so far, in KiB (VmHWM); 0 when it cannot be read.
long peak_kib(pid_t pid)
{
    std::FILE* status = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
    if (!status)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    }
    std::fclose(status);
    return kib;
}

class Host {
public:
    explicit Host(Seed how = Seed::ThroughTheHost)
    {
        test::ChildOptions server_options;
        server_options.args = { "--port", "0" };
        m_server.emplace(must(
            test::ChildProcess::spawn(test::built_executable("tarnu-fake-server"), server_options), "fake server"));
        auto url = must(m_server->read_line(), "fake server URL");

        test::ChildOptions options;
        options.pipe_stdin = true;
        options.env = { { "XDG_DATA_HOME", m_data.path().string() }, { "XDG_CONFIG_HOME", m_config.path().string() },
            { "TARNU_SERVER_URL", url } };
        m_host.emplace(
            must(test::ChildProcess::spawn(test::built_executable("tarnu-headless"), options), "headless host"));

        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
        m_organization_id = ok("get_organization_id").get<std::string>();

        auto salt = ok("get_salt").get<std::vector<std::uint8_t>>();
        auto key = must(derive_db_key("pw", salt), "derive_db_key");
        auto paths = must(prepare_storage_paths(m_data.path() / "com.tarnu.agent"), "storage paths");
        // The floor's own connection: the key and the host's page cache size, SQLCipher's defaults
        // otherwise (with the default 2 MiB cache each list decrypts its pages again).
        auto file = (paths.data_dir() / paths.db_file_name).string();
        if (sqlite3_open_v2(file.c_str(), &m_raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die("plain connection");
        auto keyed = fmt::format("PRAGMA key = '{}'", key);
        if (sqlite3_exec(m_raw, keyed.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK
            || sqlite3_exec(m_raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK
            || sqlite3_exec(m_raw, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr) != SQLITE_OK)
            die(std::string("plain connection: ") + sqlite3_errmsg(m_raw));
        if (how == Seed::Raw)
            seed_raw();
        else
            seed();
    }

    ~Host() { sqlite3_close(m_raw); }

    pid_t pid() const { return m_host->pid(); }

    // Sends one request and returns its whole reply line, unparsed, until the next call.
    std::string const& call_line(std::string const& command, nlohmann::json const& args = nlohmann::json::object())
    {
        auto id = m_next_id++;
        write(nlohmann::json { { "id", id }, { "cmd", command }, { "args", args } }.dump() + "\n");
        return read_reply(id);
    }

    nlohmann::json ok(std::string const& command, nlohmann::json const& args = nlohmann::json::object())
    {
        auto reply = nlohmann::json::parse(call_line(command, args));
        if (!reply.contains("ok"))
            die(command + ": " + reply.dump());
        return reply["ok"];
    }

    sqlite3* raw() { return m_raw; }
    std::string const& organization_id() const { return m_organization_id; }
    std::string const& debtor_id(std::size_t i) const { return m_debtor_ids[i % m_debtor_ids.size()]; }

private:
    void write(std::string const& text)
    {
        if (auto written = m_host->write(text); !written)
            die("write: " + written.error());
    }

    // The reply line, in a buffer the host's replies share.
    std::string const& read_reply(std::int64_t id)
    {
        auto const prefix = fmt::format("{{\"id\":{},", id);
        for (;;) {
            must(m_host->read_line(m_line, std::chrono::seconds(120)), "reply");
            std::string const& line = m_line;
            if (line.starts_with(prefix))
                return line;
        }
    }

    void seed()
    {
        for (int start = 0; start < DEBTORS; start += BATCH) {
            auto first = m_next_id;
            std::string lines;
            for (int i = start; i < start + BATCH; ++i) {
                nlohmann::json data = debtor_data(i);
                nlohmann::json input = { { "name", first_name(i) }, { "surname", fmt::format("Surname{}", i) },
                    { "email", fmt::format("user{}@example.com", i) }, { "phone", fmt::format("+1 555 1{:04}", i) },
                    { "data", data } };
                lines += nlohmann::json { { "id", m_next_id++ }, { "cmd", "insert_debtor" },
                    { "args", { { "input", input } } } }
                             .dump()
                    + "\n";
            }
            write(lines);
            for (auto id = first; id < m_next_id; ++id) {
                auto reply = nlohmann::json::parse(read_reply(id));
                if (!reply.contains("ok"))
                    die("insert_debtor failed: " + reply.dump());
                m_debtor_ids.push_back(reply["ok"]["id"].get<std::string>());
            }
        }
        for (std::size_t start = 0; start < m_debtor_ids.size(); start += BATCH) {
            auto first = m_next_id;
            std::string lines;
            for (std::size_t i = start; i < start + BATCH && i < m_debtor_ids.size(); ++i) {
                nlohmann::json input = { { "debtor_id", m_debtor_ids[i] },
                    { "amount", 100.0 + static_cast<double>(i % 1000) }, { "currency", i % 3 ? "USD" : "EUR" },
                    { "description", "Invoice" }, { "data", { { "invoice", i } } } };
                lines += nlohmann::json { { "id", m_next_id++ }, { "cmd", "insert_debt" },
                    { "args", { { "input", input } } } }
                             .dump()
                    + "\n";
            }
            write(lines);
            for (auto id = first; id < m_next_id; ++id) {
                if (read_reply(id).find("\"ok\":") == std::string::npos)
                    die("insert_debt failed");
            }
        }
    }

    // Inserted out of list order, in one transaction; the names and data are the host seed's.
    void seed_raw()
    {
        sqlite3* db = raw();
        auto exec = [&](char const* sql) {
            if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                die(sqlite3_errmsg(db));
        };
        exec("BEGIN IMMEDIATE");
        sqlite3_stmt* insert = nullptr;
        sqlite3_stmt* debt = nullptr;
        if (sqlite3_prepare_v2(db, RAW_INSERT_DEBTOR_SQL, -1, &insert, nullptr) != SQLITE_OK
            || sqlite3_prepare_v2(db, RAW_INSERT_DEBT_SQL, -1, &debt, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(db));
        for (int k = 0; k < LARGE_DEBTORS; ++k) {
            int const i = static_cast<int>((static_cast<long>(k) * 7919) % LARGE_DEBTORS);
            std::string const values[] = { fmt::format("00000000-0000-4000-8000-{:012}", i), m_organization_id,
                first_name(i), fmt::format("Surname{}", i), fmt::format("user{}@example.com", i),
                fmt::format("+1 555 1{:05}", i), debtor_data(i).dump(), "2025-01-01T00:00:00.000000Z" };
            for (int column = 0; column < 8; ++column)
                sqlite3_bind_text(insert, column + 1, values[column].data(), static_cast<int>(values[column].size()),
                    SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE)
                die(sqlite3_errmsg(db));
            sqlite3_reset(insert);
            // One debt each, as the host's seed gives.
            std::string const debt_values[]
                = { fmt::format("00000000-0000-4000-9000-{:012}", i), values[0], "", i % 3 ? "USD" : "EUR", values[7] };
            for (int column : { 0, 1, 3, 4 })
                sqlite3_bind_text(debt, column + 1, debt_values[column].data(),
                    static_cast<int>(debt_values[column].size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(debt, 3, 100.0 + i % 1000);
            if (sqlite3_step(debt) != SQLITE_DONE)
                die(sqlite3_errmsg(db));
            sqlite3_reset(debt);
        }
        sqlite3_finalize(insert);
        sqlite3_finalize(debt);
        exec("COMMIT");
    }

    test::TempDir m_data;
    test::TempDir m_config;
    std::optional<test::ChildProcess> m_server;
    std::optional<test::ChildProcess> m_host;
    sqlite3* m_raw { nullptr };
    std::string m_organization_id;
    std::vector<std::string> m_debtor_ids;
    std::int64_t m_next_id { 1 };
    // Reused from reply to reply: the client keeps its memory, as a long-lived reader would, so
    // that a 48 MB line is not timed as 12,000 fresh pages.
    std::string m_line;
};

Host& host()
{
    static Host instance;
    return instance;
}

Host& large_host()
{
    static Host instance(Seed::Raw);
    return instance;
}

// The raw side of a list: the statement's rows written as the host's reply line, which a writer
// thread puts through a pipe while this thread reads it back to its line end, as the client reads
// the host's. Returns the line's size.
class RawReply {
public:
    RawReply()
    {
        if (::pipe(m_pipe) != 0)
            die("pipe");
    }
    ~RawReply()
    {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }

    std::size_t run(sqlite3* db, char const* sql, std::span<bench::Column const> columns,
        std::string const& organization_id, char const* pattern = nullptr)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(db));
        sqlite3_bind_text(
            statement, 1, organization_id.data(), static_cast<int>(organization_id.size()), SQLITE_STATIC);
        std::string like;
        if (pattern) {
            like = fmt::format("%{}%", pattern);
            sqlite3_bind_text(statement, 2, like.data(), static_cast<int>(like.size()), SQLITE_STATIC);
        }
        m_out.clear();
        m_out += fmt::format("{{\"id\":{},\"ok\":", ++m_id);
        bench::append_rows_reply(statement, columns, m_out);
        m_out += "}\n";
        sqlite3_finalize(statement);
        return send_through_the_pipe();
    }

    // A reply whose value is the first column of the one row, an integer.
    std::size_t run_value(sqlite3* db, char const* sql, std::string const& organization_id)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            die(sqlite3_errmsg(db));
        sqlite3_bind_text(
            statement, 1, organization_id.data(), static_cast<int>(organization_id.size()), SQLITE_STATIC);
        if (sqlite3_step(statement) != SQLITE_ROW)
            die(sqlite3_errmsg(db));
        m_out = fmt::format("{{\"id\":{},\"ok\":{}}}\n", ++m_id, sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        return send_through_the_pipe();
    }

private:
    std::size_t send_through_the_pipe()
    {
        std::thread writer([&] {
            std::size_t sent = 0;
            while (sent < m_out.size()) {
                auto n = ::write(m_pipe[1], m_out.data() + sent, m_out.size() - sent);
                if (n <= 0)
                    die("pipe write");
                sent += static_cast<std::size_t>(n);
            }
        });
        m_in.clear();
        char buffer[65536];
        while (m_in.empty() || m_in.back() != '\n') {
            auto n = ::read(m_pipe[0], buffer, sizeof buffer);
            if (n <= 0)
                die("pipe read");
            m_in.append(buffer, static_cast<std::size_t>(n));
        }
        writer.join();
        return m_in.size();
    }

    int m_pipe[2] { -1, -1 };
    std::int64_t m_id { 0 };
    std::string m_out;  // both reused from call to call, as the host and its client keep theirs
    std::string m_in;
};

RawReply& raw_reply()
{
    static RawReply instance;
    return instance;
}

struct Ratio {
    std::string what;
    std::string against;
    bench::Spread ours_ms {};
    bench::Spread floor_ms {};
    double target { 1.5 };
    int debtors { DEBTORS };
    long peak_kib { 0 };           // the host's VmHWM after the benchmark, where it is measured
    std::size_t ours_bytes { 0 };  // the reply lines' sizes, where both sides write one
    std::size_t floor_bytes { 0 };
};
std::vector<Ratio> g_ratios;

// Times `ours` and `floor` interleaved, one of each per iteration; medians and their spread.
template <typename Ours, typename Floor> void interleaved(benchmark::State& state, Ratio ratio, Ours ours, Floor floor)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours_times, floor_times;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ratio.ours_bytes = ours();
        auto t1 = Clock::now();
        ratio.floor_bytes = floor();
        auto t2 = Clock::now();
        ours_times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        floor_times.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    ratio.ours_ms = bench::spread(ours_times);
    ratio.floor_ms = bench::spread(floor_times);
    bool const raw = ratio.against == "raw C API";
    state.counters["ours_ms"] = ratio.ours_ms.median;
    state.counters[raw ? "raw_ms" : "floor_ms"] = ratio.floor_ms.median;
    state.counters[raw ? "vs_raw" : "vs_communication"] = ratio.ours_ms.median / ratio.floor_ms.median;
    state.counters["reply_bytes"] = static_cast<double>(ratio.ours_bytes);
    if (raw)
        state.counters["raw_reply_bytes"] = static_cast<double>(ratio.floor_bytes);
    // The library runs a benchmark more than once while it settles its iterations: the last run
    // stands.
    std::erase_if(g_ratios, [&](Ratio const& r) { return r.what == ratio.what && r.debtors == ratio.debtors; });
    g_ratios.push_back(std::move(ratio));
}

void BM_GetPrimaryDebtorsThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = host();
    interleaved(
        state, { "get_primary_debtors", "raw C API" }, [&] { return h.call_line("get_primary_debtors").size(); },
        [&] { return raw_reply().run(h.raw(), PRIMARY_DEBTORS_SQL, bench::DEBTOR_COLUMNS, h.organization_id()); });
}
BENCHMARK(BM_GetPrimaryDebtorsThroughTheHeadlessHost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SearchPrimaryDebtorsThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = host();
    interleaved(
        state, { "search_primary_debtors", "raw C API" },
        [&] {
            return h.call_line("search_primary_debtors", { { "query", SEARCH_QUERY } }).size();
        },
        [&] {
            return raw_reply().run(
                h.raw(), SEARCH_PRIMARY_DEBTORS_SQL, bench::DEBTOR_COLUMNS, h.organization_id(), SEARCH_QUERY);
        });
}
BENCHMARK(BM_SearchPrimaryDebtorsThroughTheHeadlessHost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GetDebtorDebtTotalsThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = host();
    interleaved(
        state, { "get_debtor_debt_totals", "raw C API" }, [&] { return h.call_line("get_debtor_debt_totals").size(); },
        [&] { return raw_reply().run(h.raw(), DEBT_TOTALS_SQL, bench::DEBT_TOTAL_COLUMNS, h.organization_id()); });
}
BENCHMARK(BM_GetDebtorDebtTotalsThroughTheHeadlessHost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_GetDebtorCountThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = host();
    interleaved(
        state, { "get_debtor_count", "raw C API" }, [&] { return h.call_line("get_debtor_count").size(); },
        [&] { return raw_reply().run_value(h.raw(), DEBTOR_COUNT_SQL, h.organization_id()); });
}
BENCHMARK(BM_GetDebtorCountThroughTheHeadlessHost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

// A picker's search, one request per key press of "kova".
void BM_PickerSearchThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = host();
    char const* term = PICKER_TERMS[state.range(0)];
    interleaved(
        state, { fmt::format("search_debtors \"{}\" (pickers)", term), "raw C API" },
        [&] {
            return h.call_line("search_debtors", { { "query", term } }).size();
        },
        [&] { return raw_reply().run(h.raw(), SEARCH_DEBTORS_SQL, bench::DEBTOR_COLUMNS, h.organization_id(), term); });
}
BENCHMARK(BM_PickerSearchThroughTheHeadlessHost)
    ->DenseRange(0, std::size(PICKER_TERMS) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);

void BM_GetDebtorsAtALargeOrganizationThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = large_host();
    // One call of each first: a single timed call here can take the library's whole minimum
    // time, and the first reads the freshly written file cold.
    static bool const warm = [&] {
        benchmark::DoNotOptimize(h.call_line("get_debtors").size());
        benchmark::DoNotOptimize(
            raw_reply().run(h.raw(), ACTIVE_DEBTORS_SQL, bench::DEBTOR_COLUMNS, h.organization_id()));
        return true;
    }();
    benchmark::DoNotOptimize(warm);
    long const before = peak_kib(h.pid());
    interleaved(
        state, { "get_debtors", "raw C API", {}, {}, 1.3, LARGE_DEBTORS },
        [&] { return h.call_line("get_debtors").size(); },
        [&] { return raw_reply().run(h.raw(), ACTIVE_DEBTORS_SQL, bench::DEBTOR_COLUMNS, h.organization_id()); });
    long const peak = peak_kib(h.pid());
    g_ratios.back().peak_kib = peak;
    state.counters["host_peak_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["host_peak_mib_before"] = static_cast<double>(before) / 1024.0;
}
BENCHMARK(BM_GetDebtorsAtALargeOrganizationThroughTheHeadlessHost)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(10);

void BM_CountAndTotalsAtALargeOrganizationThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = large_host();
    if (state.range(0) == 0) {
        interleaved(
            state, { "get_debtor_count", "raw C API", {}, {}, 1.2, LARGE_DEBTORS },
            [&] { return h.call_line("get_debtor_count").size(); },
            [&] { return raw_reply().run_value(h.raw(), DEBTOR_COUNT_SQL, h.organization_id()); });
    } else {
        interleaved(
            state, { "get_debtor_debt_totals", "raw C API", {}, {}, 1.2, LARGE_DEBTORS },
            [&] { return h.call_line("get_debtor_debt_totals").size(); },
            [&] { return raw_reply().run(h.raw(), DEBT_TOTALS_SQL, bench::DEBT_TOTAL_COLUMNS, h.organization_id()); });
    }
}
BENCHMARK(BM_CountAndTotalsAtALargeOrganizationThroughTheHeadlessHost)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void BM_InsertDebtBesideInsertCommunication(benchmark::State& state)
{
    auto& h = host();
    std::size_t i = 0;
    interleaved(
        state, { "insert_debt", "insert_communication" },
        [&] {
            nlohmann::json input = { { "debtor_id", h.debtor_id(i) }, { "amount", 25.5 }, { "currency", "USD" },
                { "data", { { "k", 1 } } } };
            return h.call_line("insert_debt", { { "input", input } }).size();
        },
        [&] {
            nlohmann::json input = { { "debtor_id", h.debtor_id(i++) }, { "type", "NOTE" }, { "direction", "OUTBOUND" },
                { "content", "Called about the invoice" }, { "data", { { "k", 1 } } } };
            return h.call_line("insert_communication", { { "input", input } }).size();
        });
}
BENCHMARK(BM_InsertDebtBesideInsertCommunication)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto const& r : tarnu::g_ratios) {
        fmt::print("{} at {} debtors, end to end through the headless host, median (min to max): {} ms, {} {} ms, "
                   "ratio of the medians {:.2f}x (target {:.1f}x)\n",
            r.what, r.debtors, tarnu::bench::spread_text(r.ours_ms, 3), r.against,
            tarnu::bench::spread_text(r.floor_ms, 3), r.ours_ms.median / r.floor_ms.median, r.target);
        if (r.against == "raw C API")
            fmt::print("  reply line: {} bytes from the host, {} from the raw side\n", r.ours_bytes, r.floor_bytes);
        if (r.peak_kib > 0)
            fmt::print(
                "  the host's peak memory (VmHWM) after it: {:.1f} MiB\n", static_cast<double>(r.peak_kib) / 1024.0);
    }
    return 0;
}
