// sync_bench: the synchronization engine between in-process devices (real engines, real
// encrypted databases, loopback TCP, handshake included), each measurement beside its floor from
// the same run, floor and product alternating round by round; medians with their spread.
//
//   backlog   a device dials another and hands it a backlog of debtor creations (2,000 and 20,000
//             by default): events/s against the intake floor (exactly the rows the intake writes
//             for a creation, one transaction per event, by hand-written SQL) and the receiver's
//             ingest_events alone (the same events, no network). Target 0.8x the intake floor.
//   latency   two devices each writing 20 changes/s (20 s by default): the time from a change's
//             commit on one device to its row in the other's log (median, p99, max), against the
//             time to store one event (ingest_event of one record, one transaction). Target p99
//             under 50 ms.
//   catchup   a new device dials a device holding an organization's log (50,000 events by default,
//             700,000 with --large; debtors created and updated by six origins, written by direct
//             SQL into the sender's log) and takes it in: events/s against the intake floor
//             (ingest_events of the same events on a fresh device, in batches of the engine's
//             size); meanwhile a command (insert_debtor on each device's application connection)
//             every 100 ms, its worst and p99 latency. Targets 0.8x the floor, no command over 1 s.
//
// The engines run with the production limits.
// Usage: sync_bench [--only backlog|latency|catchup] [--rounds N] [--backlog N,N...]
//                   [--latency-seconds S] [--catchup N,N...] [--large]
// The progress polls read max(rowid) of the receiver's log (its rows are never deleted, so it is
// their count) every 50 ms on a connection of their own; a run ends when nothing arrived for 120 s.
#include "base/uuid.h"
#include "bench_support.h"
#include "database/change_payloads.h"
#include "database/commit_signal.h"
#include "event_rows.h"
#include "records/debtors.h"
#include "reference_payloads.h"
#include "reply_floor.h"
#include "sync/intake.h"
#include "sync_devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnu;
using namespace std::chrono_literals;

namespace {

using tarnu::test::encode_debtor_created_payload;

using bench::Clock;
using bench::die;
using bench::must;
using bench::numbers;
using bench::quietly;
using bench::seconds_since;

// A device whose engine runs with the production limits, not the tests' shortened ones.
struct BenchDevice : test::SyncDevice {
    BenchDevice() { limits = SyncLimits {}; }
};

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The rows of a log: max(rowid), since the log never loses a row.
std::int64_t log_rows(Connection& db)
{
    auto statement = must(db.prepare("SELECT coalesce(max(rowid), 0) FROM sync_events"), "prepare max(rowid)");
    if (!must(statement.step(), "max(rowid)"))
        return 0;
    return must(statement.integer(0), "max(rowid)");
}

// Waits until the log holds `rows()` rows, polling every 50 ms; dies once nothing arrived for 120 s.
template <typename Rows> void wait_for_rows_until(Connection& reader, Rows rows, char const* what)
{
    std::int64_t seen = -1;
    auto progressed = Clock::now();
    for (;;) {
        auto now_rows = log_rows(reader);
        if (now_rows >= rows())
            return;
        if (now_rows != seen) {
            seen = now_rows;
            progressed = Clock::now();
        } else if (Clock::now() - progressed > 120s) {
            die(fmt::format("{}: stalled at {} of {} events", what, now_rows, rows()));
        }
        std::this_thread::sleep_for(50ms);
    }
}

void wait_for_rows(Connection& reader, std::int64_t rows, char const* what)
{
    wait_for_rows_until(reader, [rows] { return rows; }, what);
}

// Every event of a log in rowid order, `chunk` at a time, as the records a peer sends.
template <typename Sink> void read_records(Connection& db, std::size_t chunk, Sink&& sink)
{
    std::int64_t after = 0;
    for (;;) {
        auto statement = must(db.prepare("SELECT rowid, id, device_id, sequence, logical_clock, event_type, "
                                          "entity_type, entity_id, payload, created_at FROM sync_events "
                                          "WHERE rowid > ?1 ORDER BY rowid LIMIT ?2"),
            "prepare events");
        statement.bind(1, after).bind(2, static_cast<std::int64_t>(chunk));
        std::vector<EventRecord> records;
        while (must(statement.step(), "events")) {
            after = must(statement.integer(0), "rowid");
            records.push_back(bench::event_record_at(statement, 1));
        }
        if (records.empty())
            return;
        sink(records);
    }
}

// Seconds that ingest_events takes for the events of `source` on a fresh device, in batches of
// the engine's size: exactly what the receiving side of a session does, without the network.
double intake_seconds(Connection& source)
{
    test::SyncDevice fresh;
    double took = 0;
    read_records(source, SyncLimits {}.batch_events, [&](std::vector<EventRecord> const& records) {
        auto started = Clock::now();
        must(ingest_events(fresh.database.db(), test::SYNC_ORG, records), "ingest_events");
        took += seconds_since(started);
    });
    return took;
}

// ---------------------------------------------------------------------------------------------
// backlog

// Seconds for `events` debtor creations: per event, in one transaction, what the intake writes
// for a received creation with statements prepared once: the clock, the log row, the debtor,
// its five registers.
double intake_floor_seconds(int events)
{
    test::TestDatabase database;
    auto& db = database.db();
    must(ensure_device_id(db, test::SYNC_ORG), "device id");
    Bytes device(16, 0x01);
    auto payload = encode_debtor_created_payload("Name", "Lee", std::nullopt, std::nullopt, "{}");
    auto now = "2025-03-04T09:15:02.512+00:00";
    constexpr std::array<char const*, 5> FIELDS { "name", "surname", "email", "phone", "data_json" };
    auto started = Clock::now();
    for (int i = 1; i <= events; ++i) {
        auto transaction = must(Transaction::begin(db, TransactionKind::Immediate), "begin");
        auto clock = must(db.prepare("UPDATE sync_state SET logical_clock = ?1, updated_at = ?2"), "clock");
        auto event = must(db.prepare("INSERT INTO sync_events (id, organization_id, device_id, event_type, "
                                     "entity_type, entity_id, payload, sequence, logical_clock, created_at, "
                                     "local_received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
            "event");
        auto debtor = must(db.prepare("INSERT INTO debtors (id, organization_id, name, surname, email, phone, data, "
                                      "role, deleted, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                      "'DEBTOR', 'false', ?8, ?8)"),
            "debtor");
        auto event_id = uuid_v7();
        auto debtor_id = uuid_v4();
        clock.bind(1, i + 1).bind(2, now);
        event.bind(1, event_id)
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
        debtor.bind(1, debtor_id)
            .bind(2, test::SYNC_ORG)
            .bind(3, "Name")
            .bind(4, "Lee")
            .bind_null(5)
            .bind_null(6)
            .bind(7, "{}")
            .bind(8, now);
        must(clock.run(), "clock");
        must(event.run(), "event");
        must(debtor.run(), "debtor");
        for (auto const* field : FIELDS) {
            auto upsert = must(
                db.prepare("INSERT INTO entity_field_state (entity_type, entity_id, field_name, winning_event_id, "
                           "winning_logical_clock, winning_device_id, winning_sequence, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                           "ON CONFLICT (entity_type, entity_id, field_name) DO UPDATE SET "
                           "winning_event_id = excluded.winning_event_id, "
                           "winning_logical_clock = excluded.winning_logical_clock, "
                           "winning_device_id = excluded.winning_device_id, "
                           "winning_sequence = excluded.winning_sequence, updated_at = excluded.updated_at"),
                "register");
            upsert.bind(1, "debtor")
                .bind(2, debtor_id)
                .bind(3, field)
                .bind(4, event_id)
                .bind(5, i)
                .bind_blob(6, device)
                .bind(7, i)
                .bind(8, now);
            must(upsert.run(), "register");
        }
        must(transaction.commit(), "commit");
    }
    return seconds_since(started);
}

// Seconds from the engines' start until a fresh listening device holds the origin's backlog.
double sync_seconds(test::SyncDevice& origin, std::int64_t events)
{
    BenchDevice listening;
    auto reader = listening.database.open_second_connection();
    auto started = Clock::now();
    origin.dial(listening.listen());
    wait_for_rows(reader, events, "backlog");
    auto took = seconds_since(started);
    listening.stop();
    origin.stop();
    return took;
}

void backlog(std::vector<int> const& sizes, int rounds)
{
    for (int events : sizes) {
        auto origin = quietly([] { return std::make_unique<BenchDevice>(); });
        for (int i = 0; i < events; ++i)
            origin->add_debtor("D" + std::to_string(i));
        std::vector<double> floor, intake, synced;
        for (int round = 0; round < rounds; ++round) {
            floor.push_back(events / quietly([&] { return intake_floor_seconds(events); }));
            intake.push_back(events / quietly([&] { return intake_seconds(origin->database.db()); }));
            synced.push_back(events / quietly([&] { return sync_seconds(*origin, events); }));
        }
        auto f = bench::spread(floor), in = bench::spread(intake), s = bench::spread(synced);
        fmt::print("backlog of {} debtor creations, {} rounds interleaved, events/s median (min to max)\n", events,
            rounds);
        fmt::print("  intake floor, the intake's rows by hand, one transaction per event: {}\n",
            bench::spread_text(f, 0));
        fmt::print("  receiver's ingest_events alone, no network: {} ({:.2f}x the floor)\n", bench::spread_text(in, 0),
            in.median / f.median);
        fmt::print("  synchronization, device to device over loopback: {}\n", bench::spread_text(s, 0));
        fmt::print("  ratio to the intake floor {:.2f}x, to ingest_events {:.2f}x (target 0.8x the floor)\n",
            s.median / f.median, s.median / in.median);
        std::fflush(stdout);
    }
}

// ---------------------------------------------------------------------------------------------
// latency

// Milliseconds to store one received creation: ingest_event of one record on a fresh device.
std::vector<double> store_one_ms(int events)
{
    test::SyncDevice origin, fresh;
    for (int i = 0; i < events; ++i)
        origin.add_debtor("S" + std::to_string(i));
    std::vector<double> times;
    read_records(origin.database.db(), 1, [&](std::vector<EventRecord> const& records) {
        auto started = Clock::now();
        must(ingest_event(fresh.database.db(), test::SYNC_ORG, records.front()), "ingest_event");
        times.push_back(1e3 * seconds_since(started));
    });
    return times;
}

// Commit times of one device's writes and their arrival times on the other, by the debtor's id.
struct Flow {
    std::mutex mutex;
    std::map<std::string, Clock::time_point> written;
    std::map<std::string, Clock::time_point> arrived;
};

std::vector<double> latency_run(double run_seconds)
{
    BenchDevice a, b;
    b.dial(a.listen());
    // The first session's handshake is not what is measured: wait for one change to cross.
    b.add_debtor("warm-up");
    auto warm = a.database.open_second_connection();
    wait_for_rows(warm, 1, "warm-up");
    std::atomic<bool> stop { false };
    std::atomic<bool> stop_writing { false };
    Flow a_to_b, b_to_a;

    // Each watcher reads the rows its device's log gained, woken by every commit of the process.
    std::mutex wake_mutex;
    std::condition_variable wake;
    std::uint64_t commits = 0;
    auto subscription = subscribe_to_commits([&] {
        {
            std::lock_guard lock(wake_mutex);
            ++commits;
        }
        wake.notify_all();
    });
    auto reader_a = a.database.open_second_connection();
    auto reader_b = b.database.open_second_connection();
    std::int64_t const start_a = log_rows(reader_a), start_b = log_rows(reader_b);
    auto watch = [&](Connection& reader, std::int64_t after, Flow& flow) {
        std::uint64_t seen_commits = 0;
        while (!stop) {
            {
                std::unique_lock lock(wake_mutex);
                wake.wait_for(lock, 5ms, [&] { return commits != seen_commits || stop; });
                seen_commits = commits;
            }
            auto statement = must(reader.prepare("SELECT rowid, entity_id FROM sync_events WHERE rowid > ?1 AND "
                                                 "event_type = 'DEBTOR_CREATED' ORDER BY rowid"),
                "prepare watch");
            statement.bind(1, after);
            while (must(statement.step(), "watch")) {
                after = must(statement.integer(0), "rowid");
                auto id = must(statement.text(1), "entity_id");
                auto arrived = Clock::now();
                std::lock_guard lock(flow.mutex);
                flow.arrived.emplace(std::move(id), arrived);
            }
        }
    };
    auto write = [&](test::SyncDevice& device, Flow& flow, char const* prefix) {
        auto next = Clock::now();
        int i = 0;
        while (!stop_writing) {
            next += 50ms;
            std::this_thread::sleep_until(next);
            DebtorInput input { .name = prefix + std::to_string(i++), .surname = "Lee", .data = nullptr };
            auto debtor = must(insert_debtor(device.database.db(), test::SYNC_ORG, std::move(input)), "insert_debtor");
            auto committed = Clock::now();
            std::lock_guard lock(flow.mutex);
            flow.written.emplace(debtor.id, committed);
        }
    };
    // A writer notes a commit's time once insert_debtor returned (a few microseconds after the
    // commit), so a change's figure is at most that much short.
    std::thread watch_a([&] { watch(reader_a, start_a, b_to_a); });
    std::thread watch_b([&] { watch(reader_b, start_b, a_to_b); });
    std::thread write_a([&] { write(a, a_to_b, "A"); });
    std::thread write_b([&] { write(b, b_to_a, "B"); });
    std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
    stop_writing = true;
    write_a.join();
    write_b.join();
    // The last changes are let arrive.
    std::this_thread::sleep_for(3s);
    stop = true;
    wake.notify_all();
    watch_a.join();
    watch_b.join();
    b.stop();
    a.stop();
    std::vector<double> all;
    std::size_t late = 0, lost = 0;
    for (auto [flow, reader] : { std::pair { &a_to_b, &reader_b }, std::pair { &b_to_a, &reader_a } }) {
        for (auto const& [id, committed] : flow->written) {
            if (auto found = flow->arrived.find(id); found != flow->arrived.end()) {
                all.push_back(std::chrono::duration<double, std::milli>(found->second - committed).count());
                continue;
            }
            auto held = must(reader->prepare("SELECT count(*) FROM sync_events WHERE entity_id = ?1"), "held");
            held.bind(1, id);
            bool there = must(held.step(), "held") && must(held.integer(0), "held") > 0;
            ++(there ? late : lost);
        }
    }
    // A change the watcher never saw counts as the slowest.
    for (std::size_t i = 0; i < late + lost; ++i)
        all.push_back(std::numeric_limits<double>::infinity());
    std::fprintf(stderr, "  %zu of %zu changes seen arriving; %zu more arrived unseen, %zu never\n",
        all.size() - late - lost, a_to_b.written.size() + b_to_a.written.size(), late, lost);
    return all;
}

void latency(double run_seconds, int rounds)
{
    fmt::print("latency of a change, two devices each writing 20 changes/s for {:.0f} s, {} rounds interleaved\n",
        run_seconds, rounds);
    std::vector<double> floor, medians, p99s, highs;
    for (int round = 0; round < rounds; ++round) {
        auto one = quietly([] { return store_one_ms(200); });
        floor.push_back(percentile(one, 0.5));
        auto all = quietly([&] { return latency_run(run_seconds); });
        medians.push_back(percentile(all, 0.5));
        p99s.push_back(percentile(all, 0.99));
        highs.push_back(percentile(all, 1.0));
        fmt::print("  round {}: median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms; store one event {:.3f} ms\n", round + 1,
            medians.back(), p99s.back(), highs.back(), floor.back());
        std::fflush(stdout);
    }
    fmt::print("  store one event (floor), median of 200, over the rounds: {} ms\n",
        bench::spread_text(bench::spread(floor), 3));
    fmt::print("  change latency median over the rounds: {} ms\n", bench::spread_text(bench::spread(medians)));
    fmt::print("  change latency p99 over the rounds: {} ms (target under 50 ms)\n",
        bench::spread_text(bench::spread(p99s)));
    fmt::print("  worst change: {:.2f} ms\n", bench::spread(highs).high);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// catchup

// The sender's log: debtors created, then each updated six times, by six origin devices, in
// one transaction of direct inserts. Returns the number of events.
std::int64_t seed_log(Connection& db, std::int64_t events)
{
    constexpr int ORIGINS = 6;
    constexpr int EVENTS_PER_DEBTOR = 7;
    std::array<Bytes, ORIGINS> origins;
    std::array<std::int64_t, ORIGINS> sequences {};
    for (int k = 0; k < ORIGINS; ++k)
        origins[k] = Bytes(16, static_cast<std::uint8_t>(0xa0 + k));
    auto transaction = must(Transaction::begin(db, TransactionKind::Immediate), "begin");
    auto insert = [&](std::int64_t clock, int origin, char const* type, std::string const& entity,
                      Payload const& payload) {
        auto statement = must(db.prepare("INSERT INTO sync_events (id, organization_id, device_id, event_type, "
                                         "entity_type, entity_id, payload, sequence, logical_clock, created_at, "
                                         "local_received_at) VALUES (?1, ?2, ?3, ?4, 'debtor', ?5, ?6, ?7, ?8, "
                                         "'2025-03-04T09:15:02.512+00:00', '2025-03-04T09:15:02.512+00:00')"),
            "prepare seed");
        statement.bind(1, uuid_v7())
            .bind(2, test::SYNC_ORG)
            .bind_blob(3, origins[origin])
            .bind(4, type)
            .bind(5, entity)
            .bind_blob(6, payload)
            .bind(7, ++sequences[origin])
            .bind(8, clock);
        must(statement.run(), "seed");
    };
    std::int64_t written = 0;
    for (std::int64_t d = 0; written < events; ++d) {
        auto id = uuid_v4();
        int origin = static_cast<int>(d % ORIGINS);
        auto data = fmt::format(R"({{"contacts":{{"phone1":"+1 555 {:06}","email1":"alt{}@example.com"}},)"
                                R"("address":{{"street":"{} Main Street","city":"Springfield"}},"score":{}}})",
            d, d, d, d % 100);
        insert(++written, origin, "DEBTOR_CREATED", id,
            encode_debtor_created_payload(fmt::format("Name{}", d % 97), fmt::format("Surname{}", d),
                fmt::format("user{}@example.com", d), fmt::format("+1 555 1{:06}", d), data));
        for (int u = 1; u < EVENTS_PER_DEBTOR && written < events; ++u) {
            int by = (origin + u) % ORIGINS;
            insert(++written, by, "ENTITY_UPDATED", id,
                encode_entity_update_payload({ { "phone", fmt::format("+1 555 {}{:06}", u, d) } }));
        }
    }
    must(transaction.commit(), "commit");
    return written;
}

struct CommandTimes {
    std::vector<double> ms;
    std::atomic<std::int64_t> done { 0 };
};

// insert_debtor on a device's application connection every 100 ms until stopped.
void commands(test::SyncDevice& device, std::atomic<bool> const& stop, CommandTimes& times, char const* prefix)
{
    int i = 0;
    while (!stop) {
        auto started = Clock::now();
        must(insert_debtor(device.database.db(), test::SYNC_ORG,
                 DebtorInput { .name = prefix + std::to_string(i++), .surname = "Lee", .data = nullptr }),
            "insert_debtor");
        times.ms.push_back(1e3 * seconds_since(started));
        ++times.done;
        std::this_thread::sleep_for(100ms);
    }
}

struct Catchup {
    double seconds { 0 };
    CommandTimes receiver, sender;
};

// A fresh device dials the sender and takes its log in, both devices' agents giving commands.
void catch_up(test::SyncDevice& sender, std::int64_t events, Catchup& result)
{
    BenchDevice joining;
    auto reader = joining.database.open_second_connection();
    std::atomic<bool> stop { false };
    auto started = Clock::now();
    joining.dial(sender.listen());
    std::thread on_receiver([&] { commands(joining, stop, result.receiver, "R"); });
    std::thread on_sender([&] { commands(sender, stop, result.sender, "S"); });
    // The receiver's own commands add rows of their own.
    wait_for_rows_until(reader, [&] { return events + result.receiver.done.load(); }, "catch-up");
    result.seconds = seconds_since(started);
    stop = true;
    on_receiver.join();
    on_sender.join();
    joining.stop();
    sender.stop();
}

void catchup(std::vector<std::int64_t> const& sizes, int rounds)
{
    for (auto size : sizes) {
        auto sender = quietly([] { return std::make_unique<BenchDevice>(); });
        auto seeding = Clock::now();
        auto events = seed_log(sender->database.db(), size);
        auto seeded_in = seconds_since(seeding);
        fmt::print("catch-up of {} events (prepared by direct SQL in {:.1f} s), {} rounds interleaved\n", events,
            seeded_in, rounds);
        std::fflush(stdout);
        std::vector<double> floor, synced;
        std::vector<double> receiver_ms, sender_ms;
        for (int round = 0; round < rounds; ++round) {
            floor.push_back(events / quietly([&] { return intake_seconds(sender->database.db()); }));
            fmt::print("  round {}: intake floor {:.0f} events/s", round + 1, floor.back());
            std::fflush(stdout);
            // The sender's log gains the commands' own events; a fresh receiver needs them all.
            auto expected = log_rows(sender->database.db());
            Catchup run;
            quietly([&] {
                catch_up(*sender, expected, run);
                return 0;
            });
            synced.push_back(events / run.seconds);
            receiver_ms.insert(receiver_ms.end(), run.receiver.ms.begin(), run.receiver.ms.end());
            sender_ms.insert(sender_ms.end(), run.sender.ms.begin(), run.sender.ms.end());
            fmt::print(", catch-up {:.0f} events/s ({:.2f}x); worst command {:.0f} ms on the receiver, {:.0f} ms on "
                       "the sender\n",
                synced.back(), synced.back() / floor.back(), percentile(run.receiver.ms, 1.0),
                percentile(run.sender.ms, 1.0));
            std::fflush(stdout);
        }
        auto f = bench::spread(floor), s = bench::spread(synced);
        fmt::print("  intake floor, ingest_events on a fresh device in batches of {}: {} events/s\n",
            SyncLimits {}.batch_events, bench::spread_text(f, 0));
        fmt::print("  catch-up over loopback: {} events/s, {:.2f}x the floor (target 0.8x)\n", bench::spread_text(s, 0),
            s.median / f.median);
        fmt::print("  insert_debtor meanwhile on the receiver: {} commands, median {:.1f} ms, p99 {:.1f} ms, worst "
                   "{:.1f} ms (target: none over 1000 ms)\n",
            receiver_ms.size(), percentile(receiver_ms, 0.5), percentile(receiver_ms, 0.99),
            percentile(receiver_ms, 1.0));
        fmt::print("  insert_debtor meanwhile on the sender: {} commands, median {:.1f} ms, p99 {:.1f} ms, worst "
                   "{:.1f} ms\n",
            sender_ms.size(), percentile(sender_ms, 0.5), percentile(sender_ms, 0.99), percentile(sender_ms, 1.0));
        std::fflush(stdout);
    }
}

}

int main(int argc, char** argv)
{
    std::string only;
    int rounds = 0;
    std::vector<int> backlogs { 2000, 20000 };
    double latency_seconds = 20;
    std::vector<std::int64_t> catchups { 50000 };
    bench::Options options(argc, argv);
    while (auto name = options.next()) {
        auto const& arg = *name;
        if (arg == "--only")
            only = options.value();
        else if (arg == "--rounds")
            rounds = options.integer();
        else if (arg == "--backlog")
            backlogs = numbers<int>(options.value());
        else if (arg == "--latency-seconds")
            latency_seconds = std::atof(options.value().c_str());
        else if (arg == "--catchup")
            catchups = numbers<std::int64_t>(options.value());
        else if (arg == "--large")
            catchups = { 50000, 700000 };
        else
            die("usage: sync_bench [--only backlog|latency|catchup] [--rounds N] [--backlog N,N] "
                "[--latency-seconds S] [--catchup N,N] [--large]");
    }
    if (only.empty() || only == "backlog")
        backlog(backlogs, rounds > 0 ? rounds : 3);
    if (only.empty() || only == "latency")
        latency(latency_seconds, rounds > 0 ? rounds : 3);
    if (only.empty() || only == "catchup")
        catchup(catchups, rounds > 0 ? rounds : 1);
    return 0;
}
