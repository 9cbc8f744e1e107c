// headless_list_bench: get_primary_debtors over 10,000 debtors end to end through a real
// headless host (request line in, whole reply line out, over its pipes), beside the same SQL run
// straight through the SQLCipher C API on the host's own database file. The counter "vs_raw" is
// the host's time over the raw time, measured interleaved in the same iterations; the ratio is
// also printed at the end.
//
// The host, the fake organization server and the data directory are made once per run.
#include "app/application.h"
#include "child_process.h"
#include "database/open.h"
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

namespace tarnu {
namespace {

constexpr int DEBTORS = 10'000;
constexpr int BATCH = 500;  // requests written before their replies are read, so no pipe fills up

constexpr char const* PRIMARY_DEBTORS_SQL
    = "SELECT id, organization_id, name, surname, email, phone, data, created_at, updated_at FROM debtors "
      "WHERE organization_id = ?1 AND role = 'DEBTOR' AND deleted != 'true' ORDER BY surname, name";

[[noreturn]] void die(std::string const& what)
{
    std::fprintf(stderr, "headless_list_bench: %s\n", what.c_str());
    std::exit(1);
}

template<typename T>
T must(Result<T> result, char const* what)
{
    if (!result)
        die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

class Host {
public:
    Host()
    {
        test::ChildOptions server_options;
        server_options.args = { "--port", "0" };
        m_server.emplace(must(test::ChildProcess::spawn(test::built_executable("tarnu-fake-server"), server_options), "fake server"));
        auto url = must(m_server->read_line(), "fake server URL");

        test::ChildOptions options;
        options.pipe_stdin = true;
        options.env = { { "XDG_DATA_HOME", m_data.path().string() }, { "XDG_CONFIG_HOME", m_config.path().string() },
            { "TARNU_SERVER_URL", url } };
        m_host.emplace(must(test::ChildProcess::spawn(test::built_executable("tarnu-headless"), options), "headless host"));

        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
        m_organization_id = ok("get_organization_id").get<std::string>();
        seed();

        auto salt = ok("get_salt").get<std::vector<std::uint8_t>>();
        auto key = must(derive_db_key("pw", salt), "derive_db_key");
        auto paths = must(prepare_storage_paths(m_data.path() / "com.tarnu.agent"), "storage paths");
        m_raw.emplace(must(init_db(paths, key), "raw connection"));
    }

    // Sends one request and returns its whole reply line, unparsed.
    std::string call_line(std::string const& command, nlohmann::json const& args = nlohmann::json::object())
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

    sqlite3* raw() { return m_raw->handle(); }
    std::string const& organization_id() const { return m_organization_id; }

private:
    void write(std::string const& text)
    {
        if (auto written = m_host->write(text); !written)
            die("write: " + written.error());
    }

    std::string read_reply(std::int64_t id)
    {
        auto const prefix = fmt::format("{{\"id\":{},", id);
        for (;;) {
            auto line = must(m_host->read_line(std::chrono::seconds(120)), "reply");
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
                nlohmann::json data = { { "contacts", { { "phone1", fmt::format("+1 555 {:04}", i) }, { "email1", fmt::format("alt{}@example.com", i) } } },
                    { "address", { { "street", fmt::format("{} Main Street", i) }, { "city", "Springfield" }, { "zip", "12345" } } },
                    { "notes", "Prefers contact in the morning." }, { "score", i % 100 }, { "optOutEmail", false } };
                nlohmann::json input = { { "name", fmt::format("Name{}", i % 97) }, { "surname", fmt::format("Surname{}", i) },
                    { "email", fmt::format("user{}@example.com", i) }, { "phone", fmt::format("+1 555 1{:04}", i) }, { "data", data } };
                lines += nlohmann::json { { "id", m_next_id++ }, { "cmd", "insert_debtor" }, { "args", { { "input", input } } } }.dump() + "\n";
            }
            write(lines);
            for (auto id = first; id < m_next_id; ++id) {
                if (read_reply(id).find("\"ok\":") == std::string::npos)
                    die("insert_debtor failed");
            }
        }
    }

    test::TempDir m_data;
    test::TempDir m_config;
    std::optional<test::ChildProcess> m_server;
    std::optional<test::ChildProcess> m_host;
    std::optional<Connection> m_raw;
    std::string m_organization_id;
    std::int64_t m_next_id { 1 };
};

Host& host()
{
    static Host instance;
    return instance;
}

// Every column of every row as text: what a caller needs to build a reply.
std::size_t raw_primary_debtors(sqlite3* db, std::string const& organization_id)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, PRIMARY_DEBTORS_SQL, -1, &statement, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    sqlite3_bind_text(statement, 1, organization_id.data(), static_cast<int>(organization_id.size()), SQLITE_STATIC);
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < 9; ++column) {
            benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        }
    }
    sqlite3_finalize(statement);
    return bytes;
}

double g_ours_seconds = 0;
double g_raw_seconds = 0;

void BM_GetPrimaryDebtorsThroughTheHeadlessHost(benchmark::State& state)
{
    auto& h = host();
    using Clock = std::chrono::steady_clock;
    std::chrono::duration<double> ours {};
    std::chrono::duration<double> raw {};
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto line = h.call_line("get_primary_debtors");
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(raw_primary_debtors(h.raw(), h.organization_id()));
        auto t2 = Clock::now();
        ours += t1 - t0;
        raw += t2 - t1;
        reply_bytes = line.size();
    }
    g_ours_seconds = ours.count() / static_cast<double>(state.iterations());
    g_raw_seconds = raw.count() / static_cast<double>(state.iterations());
    state.counters["ours_ms"] = g_ours_seconds * 1e3;
    state.counters["raw_ms"] = g_raw_seconds * 1e3;
    state.counters["vs_raw"] = g_ours_seconds / g_raw_seconds;
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_GetPrimaryDebtorsThroughTheHeadlessHost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tarnu::g_raw_seconds > 0)
        fmt::print("get_primary_debtors at {} debtors, end to end through the headless host: {:.2f} ms, raw C API {:.2f} ms, "
                   "ratio {:.2f}x (target 1.5x)\n",
            tarnu::DEBTORS, tarnu::g_ours_seconds * 1e3, tarnu::g_raw_seconds * 1e3, tarnu::g_ours_seconds / tarnu::g_raw_seconds);
    return 0;
}
