// sync_hub_bench: an organization of N devices as real headless hosts signed in at a real fake
// organization server on loopback: one hub (--sync-listen, announcing an address nobody answers
// at), a third of the dialers relay-only (they find the hub through discovery, fail at the
// announced address and come in by the relay), the others dialing the hub's real address over
// TCP. Every device writes W debtors through its host at once (batches of 100 requests).
//
// Prints, for each N (3, 6 and 12 by default): the time from the last acknowledged write to every
// device holding every event, beside the hub's intake floor from the same run (a fresh hub taking
// as many debtors, (N - 1) x W, from one dialer with nobody else running; target: 6 devices x
// 2,000 writes converge within 2x that floor) and the time to store the hub's received events
// alone (ingest_events on a fresh device in batches of the engine's size), and the events each
// device held every 5 s from the start of the writing (whose count stands still shows where a
// burst waits: the hub's intake, its forwarding, one dialer); then, with the organization
// idle, single changes written on a relay-only dialer, a TCP dialer and the hub in turn, each
// timed until all N devices hold it (target: within 5 s at 12 devices), beside the time to store
// one event; and the devices' badges at the end.
//
// With --latency SECONDS: every device writes one debtor every 50 ms (20 changes/s) for that
// long, and each change is timed from its request until every other device holds it: the
// median, 90th and 99th percentiles and the longest (target: p99 under 50 ms for 2 devices on
// an idle machine), beside the floor of the same run, the time until the writing device's own
// file shows it to this process's poll.
//
// With --intake K: the hub's intake from K dialers at once, each holding W debtors written while
// its engine was stopped, against its intake from one dialer holding K x W (target: at least
// 0.8x), each timed from the dialers' start until the hub holds everything.
//
// With --dialer-files DIR, the dialers keep their files in DIR (a RAM disk, say /dev/shm), the
// hub its own in the temporary directory: as on separate machines, the dialers' disk syncs then
// do not slow the hub's on a disk they share with it. The floors are measured the same way.
//
// Usage: sync_hub_bench [--devices 3,6,12] [--writes 500] [--rounds 1] [--idle-changes 6]
//                       [--latency SECONDS] [--intake K] [--dialer-files DIR]
// The defaults keep a run to a few minutes; --writes 2000 is the size the targets name.
// Progress is read as max(rowid) of each device's log (never deleted from, so its count) on
// connections of this process, every 50 ms (every 5 ms for the idle changes).
#include "bench_support.h"
#include "child_process.h"
#include "event_rows.h"
#include "headless_client.h"
#include "reply_floor.h"
#include "sync/intake.h"
#include "sync_devices.h"
#include "temp_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnu;
using namespace std::chrono_literals;

namespace {

using bench::Clock;
using bench::die;
using bench::must;
using bench::numbers;
using bench::quietly;
using bench::seconds_since;

std::int64_t scalar(Connection& db, char const* sql)
{
    auto statement = must(db.prepare(sql), sql);
    if (!must(statement.step(), sql))
        return 0;
    return must(statement.integer(0), sql);
}

std::int64_t log_rows(Connection& db) { return scalar(db, "SELECT coalesce(max(rowid), 0) FROM sync_events"); }

enum class Role { Hub, Tcp, Relay };

char const* role_name(Role role) { return role == Role::Hub ? "hub" : role == Role::Tcp ? "TCP dialer" : "relay-only"; }

// Where the dialers keep their files, when not in the temporary directory.
std::optional<std::filesystem::path> dialer_files;

struct Device {
    explicit Device(std::optional<std::filesystem::path> const& parent)
        : homes(parent ? test::TempDir(*parent) : test::TempDir())
    {
    }

    Role role;
    test::TempDir homes;
    std::unique_ptr<test::HeadlessClient> client;
    std::optional<Connection> reader;  // this process's connection to the host's file
    Bytes device_id;

    std::filesystem::path stderr_path() const { return homes.path() / "stderr.txt"; }

    // The device's id, once its first write made one.
    Bytes const& id()
    {
        if (device_id.empty()) {
            auto statement = must(reader->prepare("SELECT device_id FROM sync_state LIMIT 1"), "device id");
            if (!must(statement.step(), "device id"))
                die("no device id");
            device_id = must(statement.blob(0), "device id");
        }
        return device_id;
    }

    nlohmann::json ok(std::string const& command, nlohmann::json args = nlohmann::json::object())
    {
        auto reply = must(client->call(command, std::move(args)), command);
        if (!reply.ok)
            die(command + ": " + reply.error);
        return reply.value;
    }
};

std::string read_listen_address(Device const& hub)
{
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        std::ifstream in(hub.stderr_path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("listening on ", 0) == 0)
                return line.substr(13);
        }
        std::this_thread::sleep_for(50ms);
    }
    die("the hub did not say where it listens");
}

// The events each device held, every few seconds from the start of the writing: where a burst
// stalls (the hub's intake, its forwarding, one dialer) shows in whose count stands still.
struct Timeline {
    Clock::time_point started { Clock::now() };
    Clock::time_point next { started };
    std::vector<std::pair<double, std::vector<std::int64_t>>> samples;

    void note(std::vector<std::int64_t> const& held)
    {
        if (Clock::now() < next)
            return;
        samples.emplace_back(seconds_since(started), held);
        next += 5s;
    }

    void print(std::int64_t total) const
    {
        fmt::print("  events held (hub first) of {}, by seconds since the writing began:\n", total);
        for (auto const& [at, held] : samples)
            fmt::print("    {:6.1f} s: {}\n", at, fmt::join(held, " "));
    }
};

struct Organization {
    test::FakeServerProcess server;
    test::TempDir files;
    std::vector<std::unique_ptr<Device>> devices;
    std::string hub_address;

    explicit Organization(int count)
        : server(must(test::start_fake_server(), "fake server"))
    {
        auto package = files.path() / "org.tarnu";
        must(test::write_server_package(package, "phrase"), "package");
        int const relay = count / 3;  // a third of the dialers, rounded up
        for (int i = 0; i < count; ++i) {
            auto device = std::make_unique<Device>(i == 0 ? std::nullopt : dialer_files);
            device->role = i == 0 ? Role::Hub : i <= relay ? Role::Relay : Role::Tcp;
            test::HeadlessOptions options;
            options.server_url = server.url;
            options.data_home = device->homes.path() / "data";
            options.config_home = device->homes.path() / "config";
            std::filesystem::create_directories(*options.data_home);
            std::filesystem::create_directories(*options.config_home);
            options.stderr_file = device->stderr_path();
            if (device->role == Role::Hub)
                options.arguments = { "--sync-listen", "127.0.0.1:0", "--sync-announce", "127.0.0.1:1" };
            device->client = must(test::HeadlessClient::start(options), "host");
            if (device->role == Role::Hub)
                hub_address = read_listen_address(*device);
            device->ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
            device->ok("unlock_database", { { "password", "pw" } });
            auto copy = files.path() / fmt::format("copy-{}.tarnu", i);
            std::filesystem::copy_file(package, copy);
            device->ok("import_enrollment_package", { { "passphrase", "phrase" }, { "filePath", copy.string() } });
            device->reader.emplace(quietly([&] { return must(test::open_host_database(*device->client, "pw"), "open"); }));
            devices.push_back(std::move(device));
        }
        // An enrollment does not start the engine (an unlock of an enrolled device does): the hub
        // listens, a relay-only dialer dials through discovery, a TCP dialer the hub's address.
        for (auto& device : devices) {
            device->ok("stop_sync_engine");
            if (device->role == Role::Tcp)
                device->ok("start_sync_engine", { { "manualOverride", hub_address } });
            else
                device->ok("start_sync_engine");
        }
    }

    // Kept out of line: inlined into an optional's reset, GCC 12 takes its strings for uninitialized.
    [[gnu::noinline]] ~Organization() { }

    Device& hub() { return *devices.front(); }

    // Every device's own events: what every device holds once the organization converged.
    std::int64_t total_events()
    {
        std::int64_t total = 0;
        for (auto& device : devices) {
            auto statement
                = must(device->reader->prepare("SELECT count(*) FROM sync_events WHERE device_id = ?1"), "own events");
            statement.bind_blob(1, device->id());
            if (must(statement.step(), "own events"))
                total += must(statement.integer(0), "own events");
        }
        return total;
    }

    // Seconds until every device's log holds `rows`, polling every `every`; dies after `limit`
    // without progress. Each poll goes on the timeline when one is given.
    double wait_all(std::int64_t rows, std::chrono::milliseconds every, std::chrono::seconds limit = 120s,
        struct Timeline* timeline = nullptr)
    {
        auto started = Clock::now();
        auto progressed = started;
        std::int64_t least_seen = -1;
        for (;;) {
            std::int64_t least = rows;
            std::vector<std::int64_t> held;
            for (auto& device : devices)
                least = std::min(least, held.emplace_back(log_rows(*device->reader)));
            if (timeline)
                timeline->note(held);
            if (least >= rows)
                return seconds_since(started);
            if (least != least_seen) {
                least_seen = least;
                progressed = Clock::now();
            } else if (Clock::now() - progressed > limit) {
                std::string counts;
                for (auto& device : devices)
                    counts += fmt::format(" {} {} events, status {};", role_name(device->role),
                        log_rows(*device->reader), device->ok("sync_engine_status").dump());
                die(fmt::format("no progress toward {} events for {} s:{}", rows, limit.count(), counts));
            }
            std::this_thread::sleep_for(every);
        }
    }
};

// W insert_debtor requests through the host, 100 sent before their replies are read.
void write_debtors(Device& device, int index, int writes)
{
    for (int start = 0; start < writes; start += 100) {
        std::vector<std::int64_t> ids;
        for (int i = start; i < std::min(writes, start + 100); ++i) {
            nlohmann::json input = { { "name", fmt::format("Name{}", i % 97) },
                { "surname", fmt::format("D{}-{}", index, i) }, { "email", fmt::format("d{}-{}@example.com", index, i) },
                { "data", { { "contacts", { { "phone1", fmt::format("+1 555 {:06}", i) } } } } } };
            ids.push_back(device.client->send("insert_debtor", { { "input", input } }));
        }
        for (auto id : ids) {
            auto reply = must(device.client->wait_reply(id), "insert_debtor");
            if (!reply.ok)
                die("insert_debtor: " + reply.error);
        }
    }
}

// Seconds for ingest_events of the events the hub took in from the others, on a fresh device.
double hub_intake_floor(Organization& organization)
{
    test::SyncDevice fresh;
    auto& source = *organization.hub().reader;
    double took = 0;
    std::int64_t after = 0;
    for (;;) {
        auto statement = must(source.prepare("SELECT rowid, id, device_id, sequence, logical_clock, event_type, "
                                             "entity_type, entity_id, payload, created_at FROM sync_events "
                                             "WHERE rowid > ?1 AND device_id != ?2 ORDER BY rowid LIMIT ?3"),
            "events");
        statement.bind(1, after)
            .bind_blob(2, organization.hub().id())
            .bind(3, static_cast<std::int64_t>(SyncLimits {}.batch_events));
        std::vector<EventRecord> records;
        while (must(statement.step(), "events")) {
            after = must(statement.integer(0), "rowid");
            records.push_back(bench::event_record_at(statement, 1));
        }
        if (records.empty())
            return took;
        auto started = Clock::now();
        must(ingest_events(fresh.database.db(), test::SYNC_ORG, records), "ingest_events");
        took += seconds_since(started);
    }
}

// Milliseconds to store one event: ingest_event of the hub's first events, one each, on a fresh
// device.
std::vector<double> store_one_ms(Organization& organization, int count)
{
    test::SyncDevice fresh;
    auto statement = must(organization.hub().reader->prepare(
                              "SELECT id, device_id, sequence, logical_clock, event_type, entity_type, entity_id, "
                              "payload, created_at FROM sync_events WHERE event_type = 'DEBTOR_CREATED' "
                              "ORDER BY rowid LIMIT ?1"),
        "events");
    statement.bind(1, count);
    std::vector<double> times;
    while (must(statement.step(), "events")) {
        auto record = bench::event_record_at(statement, 0);
        auto started = Clock::now();
        must(ingest_event(fresh.database.db(), test::SYNC_ORG, record), "ingest_event");
        times.push_back(1e3 * seconds_since(started));
    }
    return times;
}

// Seconds the hub of a fresh organization takes to hold everything from `dialers` dialers
// starting at once, each holding `writes` debtors written while its engine was stopped.
double hub_intake_seconds(int dialers, int writes)
{
    Organization organization(dialers + 1);
    for (std::size_t i = 1; i < organization.devices.size(); ++i)
        organization.devices[i]->ok("stop_sync_engine");
    std::vector<std::thread> writers;
    for (int i = 1; i <= dialers; ++i)
        writers.emplace_back([&, i] { write_debtors(*organization.devices[static_cast<std::size_t>(i)], i, writes); });
    for (auto& writer : writers)
        writer.join();
    auto total = organization.total_events();
    auto started = Clock::now();
    for (std::size_t i = 1; i < organization.devices.size(); ++i) {
        auto& device = *organization.devices[i];
        if (device.role == Role::Tcp)
            device.ok("start_sync_engine", { { "manualOverride", organization.hub_address } });
        else
            device.ok("start_sync_engine");
    }
    auto& hub = *organization.hub().reader;
    auto progressed = Clock::now();
    auto held = log_rows(hub);
    while (held < total) {
        std::this_thread::sleep_for(20ms);
        auto now_held = log_rows(hub);
        if (now_held != held)
            progressed = Clock::now();
        else if (Clock::now() - progressed > 120s)
            die(fmt::format("the hub took in nothing for 120 s ({} of {} events)", now_held, total));
        held = now_held;
    }
    return seconds_since(started);
}

void run(int count, int writes, int rounds, int idle_changes)
{
    int const relay = count / 3;
    fmt::print("{} devices through one hub ({} TCP dialers, {} relay-only), {} writes each, {} round(s)\n", count,
        count - 1 - relay, relay, writes, rounds);
    std::fflush(stdout);
    std::vector<double> converge, floor, store_floor;
    std::vector<double> idle_ms, store_ms;
    for (int round = 0; round < rounds; ++round) {
        // Static, so that a run that dies still ends its hosts and server on the way out.
        static std::optional<Organization> current;
        current.reset();
        auto& organization = current.emplace(count);
        // Let every dialer find the hub before the writing starts.
        auto deadline = Clock::now() + 60s;
        for (auto& device : organization.devices) {
            while (device->ok("sync_engine_status") != "synced" && Clock::now() < deadline)
                std::this_thread::sleep_for(100ms);
        }
        auto writing = Clock::now();
        Timeline timeline;
        std::atomic<int> writing_still { count };
        std::vector<std::thread> writers;
        for (int i = 0; i < count; ++i) {
            writers.emplace_back([&, i] {
                write_debtors(*organization.devices[i], i, writes);
                --writing_still;
            });
        }
        while (writing_still.load() > 0) {
            std::vector<std::int64_t> held;
            for (auto& device : organization.devices)
                held.push_back(log_rows(*device->reader));
            timeline.note(held);
            std::this_thread::sleep_for(50ms);
        }
        for (auto& writer : writers)
            writer.join();
        auto last_write = Clock::now();
        auto total = organization.total_events();
        organization.wait_all(total, 50ms, 120s, &timeline);
        converge.push_back(seconds_since(last_write));
        fmt::print("  round {}: {} events written in {:.1f} s; every device held all {} {:.2f} s after the last "
                   "write",
            round + 1, total, std::chrono::duration<double>(last_write - writing).count(), total, converge.back());
        std::fflush(stdout);
        store_floor.push_back(quietly([&] { return hub_intake_floor(organization); }));
        fmt::print("; storing them alone {:.2f} s\n", store_floor.back());
        std::fflush(stdout);
        timeline.print(total);
        std::fflush(stdout);

        // Idle organization: one change at a time, on a relay-only dialer, a TCP dialer, the hub.
        std::vector<Device*> writers_in_turn;
        for (Role role : { Role::Relay, Role::Tcp, Role::Hub }) {
            for (auto& device : organization.devices) {
                if (device->role == role) {
                    writers_in_turn.push_back(device.get());
                    break;
                }
            }
        }
        for (int change = 0; change < idle_changes; ++change) {
            std::this_thread::sleep_for(2s);
            Device& device = *writers_in_turn[change % writers_in_turn.size()];
            auto before = organization.total_events();
            nlohmann::json input
                = { { "name", "Idle" }, { "surname", fmt::format("Change{}", change) }, { "data", nlohmann::json::object() } };
            auto started = Clock::now();
            device.ok("insert_debtor", { { "input", input } });
            organization.wait_all(before + 1, 5ms, 60s);
            idle_ms.push_back(1e3 * seconds_since(started));
            fmt::print("  idle change {} on {}: all {} devices held it after {:.1f} ms\n", change + 1,
                role_name(device.role), count, idle_ms.back());
            std::fflush(stdout);
        }
        auto one = quietly([&] { return store_one_ms(organization, 100); });
        store_ms.insert(store_ms.end(), one.begin(), one.end());
        int synced = 0;
        for (auto& device : organization.devices)
            synced += device->ok("sync_engine_status") == "synced" ? 1 : 0;
        fmt::print("  badges at the end: {} of {} read \"synced\"\n", synced, count);
        // The floor: a fresh hub taking as many events from one dialer, with nobody else running.
        current.reset();
        floor.push_back(hub_intake_seconds(1, (count - 1) * writes));
        fmt::print("  the hub's intake floor: {:.2f} s for the same {} debtors from one dialer ({:.2f}x)\n",
            floor.back(), (count - 1) * writes, converge.back() / floor.back());
        std::fflush(stdout);
    }
    auto c = bench::spread(converge), f = bench::spread(floor), s = bench::spread(store_floor);
    fmt::print("  convergence after the last write: {} s; the hub's intake floor {} s; ratio of the medians "
               "{:.2f}x{}; storing the hub's received events alone {} s\n",
        bench::spread_text(c), bench::spread_text(f), c.median / f.median,
        count == 6 && writes == 2000 ? " (target 2x)" : "", bench::spread_text(s));
    if (!idle_ms.empty())
        fmt::print("  an idle change reaching every device: {} ms{}; store one event {} ms\n",
            bench::spread_text(bench::spread(idle_ms), 1), count == 12 ? " (target 5000 ms)" : "",
            bench::spread_text(bench::spread(store_ms), 3));
    std::fflush(stdout);
}

std::int64_t own_sequence(Connection& db, Bytes const& device)
{
    auto statement = must(db.prepare("SELECT coalesce(max(sequence), 0) FROM sync_events WHERE device_id = ?1"), "seq");
    statement.bind_blob(1, device);
    return must(statement.step(), "seq") ? must(statement.integer(0), "seq") : 0;
}

std::string percentiles(std::vector<double> values)
{
    if (values.empty())
        return "none";
    std::sort(values.begin(), values.end());
    auto at = [&](double share) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
    };
    return fmt::format("median {:.1f} ms, p90 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms ({} changes)", at(0.5), at(0.9),
        at(0.99), values.back(), values.size());
}

// Every device writes 20 changes/s for `seconds`; each change timed until all others hold it.
void run_latency(int count, int seconds)
{
    fmt::print("{} devices through one hub, each writing 20 changes/s for {} s\n", count, seconds);
    std::fflush(stdout);
    Organization organization(count);
    // A first change each, so that every device has its id, then the organization at rest.
    for (auto& device : organization.devices)
        device->ok(
            "insert_debtor", { { "input", { { "name", "First" }, { "surname", "Change" }, { "data", nullptr } } } });
    organization.wait_all(organization.total_events(), 50ms);
    auto deadline = Clock::now() + 60s;
    for (auto& device : organization.devices) {
        while (device->ok("sync_engine_status") != "synced" && Clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
    }

    struct Writes {
        std::mutex mutex;
        std::map<std::int64_t, Clock::time_point> requested;          // by sequence
        std::vector<std::map<std::int64_t, Clock::time_point>> held;  // per device, by sequence
    };
    // Each device's connection belongs to its watcher from here on: ids and sequences read first.
    std::vector<Bytes> ids;
    std::vector<std::int64_t> first_sequence;
    for (auto& device : organization.devices) {
        ids.push_back(device->id());
        first_sequence.push_back(own_sequence(*device->reader, device->id()));
    }
    std::vector<Writes> writes(static_cast<std::size_t>(count));
    for (auto& each : writes)
        each.held.resize(static_cast<std::size_t>(count));
    std::atomic<bool> writing { true };
    std::vector<std::thread> threads;
    for (int w = 0; w < count; ++w) {
        threads.emplace_back([&, w] {
            auto& device = *organization.devices[static_cast<std::size_t>(w)];
            auto next = Clock::now();
            auto end = next + std::chrono::seconds(seconds);
            for (int i = 0; next < end; ++i) {
                std::this_thread::sleep_until(next);
                next += 50ms;
                auto requested = Clock::now();
                device.ok("insert_debtor",
                    { { "input",
                        { { "name", "Pace" }, { "surname", fmt::format("D{}-{}", w, i) }, { "data", nullptr } } } });
                // Each write appends one event to the device's own log, numbered in turn.
                auto sequence = first_sequence[static_cast<std::size_t>(w)] + i + 1;
                std::lock_guard lock(writes[static_cast<std::size_t>(w)].mutex);
                writes[static_cast<std::size_t>(w)].requested[sequence] = requested;
            }
        });
    }
    // One watcher per device: a poll every millisecond of every origin's highest sequence.
    for (int d = 0; d < count; ++d) {
        threads.emplace_back([&, d] {
            auto& device = *organization.devices[static_cast<std::size_t>(d)];
            auto seen = first_sequence;  // every device held every change before the writing
            while (writing.load()) {
                for (int w = 0; w < count; ++w) {
                    auto now_held = own_sequence(*device.reader, ids[static_cast<std::size_t>(w)]);
                    auto now = Clock::now();
                    auto& slot = seen[static_cast<std::size_t>(w)];
                    if (now_held > slot) {
                        std::lock_guard lock(writes[static_cast<std::size_t>(w)].mutex);
                        for (auto sequence = slot + 1; sequence <= now_held; ++sequence)
                            writes[static_cast<std::size_t>(w)].held[static_cast<std::size_t>(d)][sequence] = now;
                        slot = now_held;
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (int w = 0; w < count; ++w)
        threads[static_cast<std::size_t>(w)].join();
    std::this_thread::sleep_for(5s);  // the last changes arrive
    writing = false;
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }

    std::vector<double> carried, floor;
    int lost = 0;
    for (int w = 0; w < count; ++w) {
        auto& each = writes[static_cast<std::size_t>(w)];
        std::vector<double> from_this;
        for (auto const& [sequence, requested] : each.requested) {
            auto ms = [&](Clock::time_point at) {
                return std::chrono::duration<double, std::milli>(at - requested).count();
            };
            if (auto own = each.held[static_cast<std::size_t>(w)].find(sequence);
                own != each.held[static_cast<std::size_t>(w)].end())
                floor.push_back(ms(own->second));
            std::optional<Clock::time_point> last;
            for (int d = 0; d < count; ++d) {
                if (d == w)
                    continue;
                auto found = each.held[static_cast<std::size_t>(d)].find(sequence);
                if (found == each.held[static_cast<std::size_t>(d)].end()) {
                    last.reset();
                    break;
                }
                last = std::max(last.value_or(found->second), found->second);
            }
            if (!last) {
                ++lost;
                continue;
            }
            from_this.push_back(ms(*last));
        }
        fmt::print("  from the {} ({}): {}\n", role_name(organization.devices[static_cast<std::size_t>(w)]->role), w,
            percentiles(from_this));
        carried.insert(carried.end(), from_this.begin(), from_this.end());
    }
    fmt::print("  a change reaching every other device: {}{}\n", percentiles(carried),
        count == 2 ? " (target p99 under 50 ms)" : "");
    fmt::print("  floor, a change showing in its own device's file: {}\n", percentiles(floor));
    if (lost > 0)
        fmt::print("  {} changes had not arrived 5 s after the last write\n", lost);
    std::fflush(stdout);
}

void run_intake(int dialers, int writes)
{
    fmt::print("the hub's intake: {} dialers at once with {} debtors each, against one with {}\n", dialers, writes,
        dialers * writes);
    std::fflush(stdout);
    auto rate = [&](int k) { return static_cast<double>(dialers * writes) / hub_intake_seconds(k, dialers * writes / k); };
    auto one = rate(1);
    fmt::print("  from one dialer: {:.0f} events/s\n", one);
    std::fflush(stdout);
    auto many = rate(dialers);
    fmt::print("  from {} at once: {:.0f} events/s together ({:.2f}x, target 0.8x)\n", dialers, many, many / one);
    std::fflush(stdout);
}

}

int main(int argc, char** argv)
{
    std::vector<int> counts { 3, 6, 12 };
    int writes = 500;
    int rounds = 1;
    int idle_changes = 6;
    int latency = 0;
    int intake = 0;
    bench::Options options(argc, argv);
    while (auto name = options.next()) {
        auto const& arg = *name;
        if (arg == "--devices")
            counts = numbers<int>(options.value());
        else if (arg == "--writes")
            writes = options.integer();
        else if (arg == "--rounds")
            rounds = options.integer();
        else if (arg == "--idle-changes")
            idle_changes = options.integer();
        else if (arg == "--latency")
            latency = options.integer();
        else if (arg == "--intake")
            intake = options.integer();
        else if (arg == "--dialer-files")
            dialer_files = std::filesystem::path(options.value());
        else
            die("usage: sync_hub_bench [--devices 3,6,12] [--writes 500] [--rounds 1] [--idle-changes 6] "
                "[--latency SECONDS] [--intake K] [--dialer-files DIR]");
    }
    if (intake > 0) {
        run_intake(intake, writes);
        return 0;
    }
    for (int count : counts) {
        if (latency > 0)
            run_latency(count, latency);
        else
            run(count, writes, rounds, idle_changes);
    }
    return 0;
}
