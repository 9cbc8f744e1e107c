// sync_bench: events per second from one device to another over loopback TCP (two real engines,
// two encrypted databases, handshake included) for a backlog of thousands of debtor creations,
// beside the raw floor in the same run: one change-log row inserted per transaction into an
// encrypted file opened the way the application opens it. Prints both rates and their ratio
// (target: synchronization at least half the raw rate).
#include "base/uuid.h"
#include "database/change_payloads.h"
#include "sync/intake.h"
#include "sync_devices.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace tarnu;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// init_db prints its progress lines; keep them out of the report.
template<typename Body>
auto quietly(Body&& body)
{
    std::fflush(stdout);
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    auto result = body();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(null);
    ::close(saved);
    return result;
}

// Rows per second: one debtor-creation row per transaction into sync_events.
double raw_insert_rate(int events)
{
    test::TestDatabase database;
    auto& db = database.db();
    Bytes device(16, 0x01);
    auto payload = encode_debtor_created_payload("Name", "Lee", std::nullopt, std::nullopt, "{}");
    auto now = "2025-03-04T09:15:02.512+00:00";
    auto started = Clock::now();
    for (int i = 1; i <= events; ++i) {
        auto transaction = Transaction::begin(db, TransactionKind::Immediate);
        auto statement = db.prepare(
            "INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, entity_id, payload, "
            "sequence, logical_clock, created_at, local_received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        if (!transaction || !statement)
            std::abort();
        statement->bind(1, uuid_v7()).bind(2, test::SYNC_ORG).bind_blob(3, device).bind(4, "DEBTOR_CREATED")
            .bind(5, "debtor").bind(6, uuid_v4()).bind_blob(7, payload).bind(8, i).bind(9, i).bind(10, now)
            .bind(11, now);
        if (!statement->run() || !transaction->commit())
            std::abort();
    }
    return events / std::chrono::duration<double>(Clock::now() - started).count();
}

// Events per second through the receiver's intake alone (store, apply, one transaction each),
// no network: what the receiving side of a session costs.
double intake_rate(int events)
{
    test::SyncDevice origin, receiver;
    for (int i = 0; i < events; ++i)
        origin.add_debtor("D" + std::to_string(i));
    std::vector<EventRecord> records;
    auto rows = list_sync_events(origin.database.db());
    if (!rows)
        std::abort();
    for (auto const& row : *rows)
        records.push_back(event_record_from_row(row).value());
    auto started = Clock::now();
    if (!ingest_events(receiver.database.db(), test::SYNC_ORG, records))
        std::abort();
    return events / std::chrono::duration<double>(Clock::now() - started).count();
}

// Events per second from the engines' start until the receiver holds the whole backlog.
double sync_rate(int events)
{
    test::SyncDevice listening, dialing;
    for (int i = 0; i < events; ++i)
        dialing.add_debtor("D" + std::to_string(i));
    auto started = Clock::now();
    dialing.dial(listening.listen());
    bool done = test::sync_eventually([&] { return listening.database.count_rows("sync_events") == events; }, 300s);
    auto took = std::chrono::duration<double>(Clock::now() - started).count();
    if (!done) {
        std::fprintf(stderr, "the backlog did not arrive\n");
        std::abort();
    }
    listening.stop();
    dialing.stop();
    return events / took;
}

}

int main(int argc, char** argv)
{
    int events = argc > 1 ? std::atoi(argv[1]) : 3000;
    auto raw = quietly([&] { return raw_insert_rate(events); });
    auto intake = quietly([&] { return intake_rate(events); });
    auto synced = quietly([&] { return sync_rate(events); });
    fmt::print("raw insert, one transaction per event, encrypted file: {:.0f} events/s\n", raw);
    fmt::print("receiver's intake alone (store and apply, one transaction per event): {:.0f} events/s ({:.2f}x raw)\n",
        intake, intake / raw);
    fmt::print("synchronization of {} events, device to device over loopback: {:.0f} events/s\n", events, synced);
    fmt::print("ratio {:.2f}x (target 0.5x)\n", synced / raw);
    return 0;
}
