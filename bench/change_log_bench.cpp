// Change-log appends on the encrypted database against a plain insert of the same row into an
// unencrypted file, and the two halves of the open sequence (key derivation, init_db).
#include "base/uuid.h"
#include "bench_support.h"
#include "database/change_log.h"
#include "database/open.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace tarnu;

namespace {

using bench::quietly;

constexpr char const* KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
std::vector<std::uint8_t> const PAYLOAD(96, 0x42);  // about the size of an entity-update payload
std::vector<std::string> const FIELDS { "name", "surname", "email", "phone", "data_json" };

Connection open_encrypted(test::TempDir const& dir)
{
    StoragePaths paths;
    paths.base_dir = dir.path();
    auto connection = quietly([&] { return init_db(paths, KEY); });
    if (!connection) {
        std::fprintf(stderr, "init_db: %s\n", connection.error().c_str());
        std::abort();
    }
    return std::move(*connection);
}

// The same table, the same settings, no key: SQLCipher without PRAGMA key writes a plain file.
Connection open_plain(test::TempDir const& dir)
{
    auto connection = Connection::open((dir.path() / "plain.db").string());
    if (!connection || !connection->query_integer("PRAGMA busy_timeout = 5000")
        || !connection->exec("PRAGMA foreign_keys = ON") || !connection->query_text("PRAGMA journal_mode = WAL")
        || !connection->exec(
            "CREATE TABLE IF NOT EXISTS sync_events (id TEXT PRIMARY KEY, organization_id TEXT NOT NULL, "
            "device_id BLOB NOT NULL, event_type TEXT NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT, "
            "payload BLOB NOT NULL, sequence INTEGER NOT NULL, logical_clock INTEGER NOT NULL, "
            "created_at DATETIME NOT NULL, local_received_at DATETIME NOT NULL, UNIQUE (device_id, sequence))")) {
        std::fprintf(stderr, "plain database setup failed\n");
        std::abort();
    }
    return std::move(*connection);
}

// Inserts the event row alone, without the counters and field registers around it.
struct PlainLog {
    Connection& connection;
    std::int64_t sequence { 0 };
    DeviceId device {};  // all zeros: never the random id of the appends beside it

    void insert()
    {
        ++sequence;
        auto statement = connection.prepare(
            "INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, entity_id, payload, "
            "sequence, logical_clock, created_at, local_received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11)");
        auto now = "2025-03-04T09:15:02.512345600+00:00";
        if (!statement->bind(1, uuid_v7())
                 .bind(2, "org-bench")
                 .bind_blob(3, device)
                 .bind(4, "ENTITY_UPDATED")
                 .bind(5, "debtor")
                 .bind(6, "debtor-1")
                 .bind_blob(7, PAYLOAD)
                 .bind(8, sequence)
                 .bind(9, sequence)
                 .bind(10, now)
                 .bind(11, now)
                 .run())
            std::abort();
    }
};

void append_one(Connection& connection)
{
    auto id = append_sync_event(
        connection, "org-bench", SyncEventType::EntityUpdated, SyncEntityType::Debtor, "debtor-1", PAYLOAD, FIELDS);
    if (!id)
        std::abort();
    benchmark::DoNotOptimize(id);
}

template <typename Body> std::chrono::nanoseconds timed(Body&& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::steady_clock::now() - start;
}

// Each iteration writes `batch` events in one transaction. The reported time is the append's on
// the encrypted database; the counters set it beside the bare row insert on the same encrypted
// file (the cost of the bookkeeping) and on an unencrypted file (bookkeeping plus encryption).
void BM_AppendSyncEvent(benchmark::State& state)
{
    auto const batch = state.range(0);
    test::TempDir dir;
    auto encrypted = open_encrypted(dir);
    auto plain_file = open_plain(dir);
    PlainLog plain { plain_file };
    PlainLog bare { encrypted };
    std::chrono::nanoseconds append_time {};
    std::chrono::nanoseconds plain_time {};
    std::chrono::nanoseconds bare_time {};
    auto in_transaction = [&](Connection& connection, auto&& write) {
        return timed([&] {
            auto tx = Transaction::begin(connection, TransactionKind::Immediate);
            for (std::int64_t i = 0; i < batch; ++i)
                write();
            if (!tx || !tx->commit())
                std::abort();
        });
    };
    for (auto _ : state) {
        auto spent = in_transaction(encrypted, [&] { append_one(encrypted); });
        append_time += spent;
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
        plain_time += in_transaction(plain_file, [&] { plain.insert(); });
        bare_time += in_transaction(encrypted, [&] { bare.insert(); });
    }
    auto events = static_cast<double>(state.iterations() * batch);
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    state.counters["append_per_s"] = events / seconds(append_time);
    state.counters["plain_insert_per_s"] = events / seconds(plain_time);
    state.counters["encrypted_insert_per_s"] = events / seconds(bare_time);
    state.counters["append_vs_plain_time"] = seconds(append_time) / seconds(plain_time);
    state.counters["append_vs_encrypted_insert_time"] = seconds(append_time) / seconds(bare_time);
}
BENCHMARK(BM_AppendSyncEvent)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DeriveDbKey(benchmark::State& state)
{
    auto salt = generate_salt();
    for (auto _ : state) {
        auto key = derive_db_key("correct horse battery staple", salt);
        if (!key)
            std::abort();
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_DeriveDbKey)->Unit(benchmark::kMillisecond)->Iterations(10);

// Opening an installed database: the engine's passphrase derivation, settings, version read.
void BM_InitDbExisting(benchmark::State& state)
{
    test::TempDir dir;
    {
        auto first = open_encrypted(dir);
    }
    for (auto _ : state) {
        auto connection = open_encrypted(dir);
        benchmark::DoNotOptimize(connection.handle());
    }
}
BENCHMARK(BM_InitDbExisting)->Unit(benchmark::kMillisecond)->Iterations(10);

// The first open of an installation: file creation and all twelve migration steps.
void BM_InitDbNew(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<test::TempDir>();
        state.ResumeTiming();
        {
            auto connection = open_encrypted(*dir);
            benchmark::DoNotOptimize(connection.handle());
        }
        state.PauseTiming();
        dir.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitDbNew)->Unit(benchmark::kMillisecond)->Iterations(10);

}

BENCHMARK_MAIN();
