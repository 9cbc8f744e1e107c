// sync_bench: events per second from one device to another over loopback TCP (two real engines,
// two encrypted databases, handshake included) for backlogs of debtor creations (2,000 and
// 20,000 unless named on the command line), beside two floors of the same run, each one
// transaction per event into an encrypted file opened the way the application opens it: the raw
// floor inserts the change-log row alone; the intake floor writes exactly the rows the intake
// writes for a creation (log row, debtor, its five field registers, the clock). Prints the
// rates and both ratios (target: at least 0.8x the intake floor).
#include "base/uuid.h"
#include "database/change_payloads.h"
#include "sync/intake.h"
#include "sync_devices.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarnu;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// init_db prints its progress lines; keep them out of the report.
template <typename Body> auto quietly(Body&& body)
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
            "sequence, logical_clock, created_at, local_received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11)");
        if (!transaction || !statement)
            std::abort();
        statement->bind(1, uuid_v7())
            .bind(2, test::SYNC_ORG)
            .bind_blob(3, device)
            .bind(4, "DEBTOR_CREATED")
            .bind(5, "debtor")
            .bind(6, uuid_v4())
            .bind_blob(7, payload)
            .bind(8, i)
            .bind(9, i)
            .bind(10, now)
            .bind(11, now);
        if (!statement->run() || !transaction->commit())
            std::abort();
    }
    return events / std::chrono::duration<double>(Clock::now() - started).count();
}

// Rows per second: per event, in one transaction, what the intake writes for a received
// creation, with statements prepared once: the clock, the log row, the debtor, its registers.
double intake_floor_rate(int events)
{
    test::TestDatabase database;
    auto& db = database.db();
    if (!ensure_device_id(db, test::SYNC_ORG))
        std::abort();
    Bytes device(16, 0x01);
    auto payload = encode_debtor_created_payload("Name", "Lee", std::nullopt, std::nullopt, "{}");
    auto now = "2025-03-04T09:15:02.512+00:00";
    constexpr std::array<char const*, 5> FIELDS { "name", "surname", "email", "phone", "data_json" };
    auto started = Clock::now();
    for (int i = 1; i <= events; ++i) {
        auto transaction = Transaction::begin(db, TransactionKind::Immediate);
        auto clock = db.prepare("UPDATE sync_state SET logical_clock = ?1, updated_at = ?2");
        auto event = db.prepare(
            "INSERT INTO sync_events (id, organization_id, device_id, event_type, entity_type, entity_id, payload, "
            "sequence, logical_clock, created_at, local_received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11)");
        auto debtor = db.prepare("INSERT INTO debtors (id, organization_id, name, surname, email, phone, data, role, "
                                 "deleted, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'DEBTOR', "
                                 "'false', ?8, ?8)");
        if (!transaction || !clock || !event || !debtor)
            std::abort();
        auto event_id = uuid_v7();
        auto debtor_id = uuid_v4();
        clock->bind(1, i + 1).bind(2, now);
        event->bind(1, event_id)
            .bind(2, test::SYNC_ORG)
            .bind_blob(3, device)
            .bind(4, "DEBTOR_CREATED")
            .bind(5, "debtor")
            .bind(6, debtor_id)
            .bind_blob(7, payload)
            .bind(8, i)
            .bind(9, i)
            .bind(10, now)
            .bind(11, now);
        debtor->bind(1, debtor_id)
            .bind(2, test::SYNC_ORG)
            .bind(3, "Name")
            .bind(4, "Lee")
            .bind_null(5)
            .bind_null(6)
            .bind(7, "{}")
            .bind(8, now);
        if (!clock->run() || !event->run() || !debtor->run())
            std::abort();
        for (auto const* field : FIELDS) {
            auto upsert = db.prepare(
                "INSERT INTO entity_field_state (entity_type, entity_id, field_name, winning_event_id, "
                "winning_logical_clock, winning_device_id, winning_sequence, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                "ON CONFLICT (entity_type, entity_id, field_name) DO UPDATE SET "
                "winning_event_id = excluded.winning_event_id, winning_logical_clock = excluded.winning_logical_clock, "
                "winning_device_id = excluded.winning_device_id, winning_sequence = excluded.winning_sequence, "
                "updated_at = excluded.updated_at");
            if (!upsert)
                std::abort();
            upsert->bind(1, "debtor")
                .bind(2, debtor_id)
                .bind(3, field)
                .bind(4, event_id)
                .bind(5, i)
                .bind_blob(6, device)
                .bind(7, i)
                .bind(8, now);
            if (!upsert->run())
                std::abort();
        }
        if (!transaction->commit())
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
    std::vector<int> backlogs;
    for (int i = 1; i < argc; ++i)
        backlogs.push_back(std::atoi(argv[i]));
    if (backlogs.empty())
        backlogs = { 2000, 20000 };
    for (int events : backlogs) {
        auto raw = quietly([&] { return raw_insert_rate(events); });
        auto floor = quietly([&] { return intake_floor_rate(events); });
        auto intake = quietly([&] { return intake_rate(events); });
        auto synced = quietly([&] { return sync_rate(events); });
        fmt::print("backlog of {} events\n", events);
        fmt::print("  raw floor, the log row alone, one transaction per event: {:.0f} events/s\n", raw);
        fmt::print("  intake floor, the intake's rows, one transaction per event: {:.0f} events/s\n", floor);
        fmt::print("  receiver's intake alone, no network: {:.0f} events/s ({:.2f}x the intake floor)\n", intake,
            intake / floor);
        fmt::print("  synchronization, device to device over loopback: {:.0f} events/s\n", synced);
        fmt::print("  ratio to the raw floor {:.2f}x; to the intake floor {:.2f}x (target 0.8x)\n", synced / raw,
            synced / floor);
        std::fflush(stdout);
    }
    return 0;
}
