// Two real headless hosts of one organization write while their engines run, and the engine of
// one is stopped and started again over a backlog. Every command of that host keeps answering,
// an outside program may read its live database meanwhile (as a backup tool would), and after
// the hosts have ended both files read whole, with the same change log.
#include "sync_hosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int EACH = 200;
constexpr int RENAMED = 20;
constexpr int BACKLOG = 2000;

// What the stock sqlcipher shell prints for these statements on the file, keyed like the host.
std::string stock_shell(std::filesystem::path const& file, DbKey const& key, std::string const& statements)
{
    auto script = file.parent_path().parent_path() / "stock-shell.sql";
    {
        std::FILE* out = std::fopen(script.c_str(), "w");
        std::fprintf(out, "PRAGMA key = '%s';\n%s\n", key.c_str(), statements.c_str());
        std::fclose(out);
    }
    std::string command = "/usr/bin/sqlcipher '" + file.string() + "' < '" + script.string() + "' 2>&1";
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(script);
    return output;
}

class SyncHostFiles : public SyncHostsSuite {
protected:
    // Requests go out in one stream; the last reply says they all were taken.
    static std::vector<std::string> write_debtors(
        SyncHostDevice& device, std::string const& prefix, int count, bool with_debt)
    {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(device.client->send("insert_debtor",
                { { "input",
                    { { "name", prefix + std::to_string(i) }, { "surname", "Lee" }, { "data", nullptr } } } }));
        }
        std::vector<std::string> debtors;
        for (auto id : ids) {
            auto reply = device.client->wait_reply(id);
            EXPECT_TRUE(reply && reply->ok) << (reply ? reply->error : reply.error());
            if (reply && reply->ok)
                debtors.push_back(reply->value["id"].get<std::string>());
        }
        if (with_debt) {
            std::int64_t last = 0;
            for (auto const& debtor : debtors)
                last = device.client->send(
                    "insert_debt", { { "input", { { "debtor_id", debtor }, { "amount", 500 } } } });
            auto reply = device.client->wait_reply(last);
            EXPECT_TRUE(reply && reply->ok) << (reply ? reply->error : reply.error());
        }
        return debtors;
    }

    static std::string surnames(SyncHostDevice& device, std::vector<std::string> const& ids)
    {
        std::string text;
        for (auto const& id : ids) {
            auto reply = device.client->call("get_debtor", { { "id", id } });
            text += (reply && reply->ok) ? reply->value["surname"].get<std::string>() : "?";
            text += ',';
        }
        return text;
    }
};

TEST_F(SyncHostFiles, a_sync_start_over_a_backlog_keeps_the_database_whole_for_the_host_and_an_outside_reader)
{
    SyncHostDevice a { "demo@tarnu.example", "demo", true };
    SyncHostDevice b { "colleague@tarnu.example", "colleague", false };
    ASSERT_NO_FATAL_FAILURE(launch(a));
    ASSERT_NO_FATAL_FAILURE(launch(b));
    enroll(a);
    enroll(b);
    start_engine(a, a);
    start_engine(b, a);

    auto from_a = write_debtors(a, "A", EACH, true);
    auto from_b = write_debtors(b, "B", EACH, true);
    ASSERT_EQ(from_a.size(), std::size_t(EACH));
    EXPECT_TRUE(eventually([&] { return a.debtor_count() == 2 * EACH && b.debtor_count() == 2 * EACH; }))
        << a.debtor_count() << " / " << b.debtor_count();

    // The same surnames changed on both devices at once: both settle on one value per field.
    std::vector<std::string> renamed(from_a.begin(), from_a.begin() + RENAMED);
    std::vector<std::int64_t> pending_a, pending_b;
    for (int i = 0; i < RENAMED; ++i) {
        auto input = [&](std::string surname) {
            return json { { "id", renamed[i] },
                { "input", { { "name", "A" + std::to_string(i) }, { "surname", surname }, { "data", nullptr } } } };
        };
        pending_a.push_back(a.client->send("update_debtor", input("FromA" + std::to_string(i))));
        pending_b.push_back(b.client->send("update_debtor", input("FromB" + std::to_string(i))));
    }
    for (auto id : pending_a)
        EXPECT_TRUE(a.client->wait_reply(id).value_or(HeadlessReply {}).ok);
    for (auto id : pending_b)
        EXPECT_TRUE(b.client->wait_reply(id).value_or(HeadlessReply {}).ok);
    EXPECT_TRUE(eventually([&] { return surnames(a, renamed) == surnames(b, renamed); }));

    b.ok("stop_sync_engine");
    write_debtors(a, "Late", BACKLOG, false);
    b.ok("start_sync_engine", { { "manualOverride", a.listen_address } });

    // Every command answers while the backlog comes in, and an outside read of the live file
    // changes nothing for the host.
    std::vector<std::string> failures;
    bool outside_read = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::int64_t count = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = b.client->call("get_debtor_count");
        if (!reply || !reply->ok) {
            failures.push_back(reply ? reply->error : reply.error());
            if (failures.size() > 5)
                break;
        } else {
            count = reply->value.get<std::int64_t>();
        }
        if (!outside_read && count > 2 * EACH) {
            auto printed = stock_shell(b.database_file(), b.key(), "SELECT count(*) > 0 FROM debtors;");
            EXPECT_EQ(printed, "ok\n1\n");
            outside_read = true;
        }
        if (count == 2 * EACH + BACKLOG)
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(outside_read);
    EXPECT_EQ(count, 2 * EACH + BACKLOG);
    EXPECT_TRUE(std::filesystem::exists(b.database_file().string() + "-wal"))
        << "the live write-ahead log is gone while the host runs";

    // What the host wrote after the outside read survives its restart.
    auto after
        = b.ok("insert_debtor", { { "input", { { "name", "After" }, { "surname", "Read" }, { "data", nullptr } } } });
    EXPECT_TRUE(eventually([&] { return a.debtor_count() == 2 * EACH + BACKLOG + 1; })) << a.debtor_count();
    ASSERT_TRUE(b.client->finish());
    b.client.reset();
    ASSERT_NO_FATAL_FAILURE(launch(b));
    EXPECT_EQ(b.debtor_count(), 2 * EACH + BACKLOG + 1);
    ASSERT_TRUE(b.client->finish());
    ASSERT_TRUE(a.client->finish());
    b.client.reset();
    a.client.reset();

    // Both files, read after the hosts ended, are whole and hold the same records, the debts of
    // both devices among them (they travel in their debtors' data).
    auto log = "SELECT count(*), count(DISTINCT id) FROM debtors; SELECT count(*) FROM debts;";
    for (auto* device : { &a, &b }) {
        EXPECT_EQ(stock_shell(device->database_file(), device->key(), "PRAGMA integrity_check;"), "ok\nok\n");
    }
    auto on_b = stock_shell(b.database_file(), b.key(), log);
    EXPECT_EQ(on_b,
        "ok\n" + std::to_string(2 * EACH + BACKLOG + 1) + "|" + std::to_string(2 * EACH + BACKLOG + 1) + "\n"
            + std::to_string(2 * EACH) + "\n");
    auto events = [](Connection& db) {
        return db
            .query_text("SELECT count(*) || ':' || group_concat(id, ',') FROM (SELECT id FROM sync_events ORDER BY id)")
            .value_or("unreadable");
    };
    auto reopened = b.open_database();
    auto on_a_file = a.open_database();
    EXPECT_EQ(events(reopened), events(on_a_file)) << "both change logs hold the same events";
    auto found = reopened.prepare("SELECT surname FROM debtors WHERE id = ?1");
    ASSERT_TRUE(found);
    found->bind(1, after["id"].get<std::string>());
    ASSERT_TRUE(found->step().value_or(false));
    EXPECT_EQ(found->text(0).value_or(""), "Read");
}

}
}

namespace tarnu::test {
namespace {

// Devices write while one of them is killed with SIGKILL every few seconds and started again on
// its files. Once the killing stops they converge, and the files, read after every host has
// ended, hold the same change log and the same field registers, with every acknowledged write.
class SyncSoak : public SyncHostFiles {
protected:
    struct Written {
        std::set<std::string> acknowledged;  // debtor ids whose insert was answered ok
    };

    // Sends a burst of inserts without waiting; the ids of the requests.
    static std::vector<std::int64_t> burst(SyncHostDevice& device, int round, int count)
    {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(device.client->send("insert_debtor",
                { { "input",
                    { { "name", device.email.substr(0, 4) + std::to_string(round) + "-" + std::to_string(i) },
                        { "surname", "Soak" }, { "data", nullptr } } } }));
        }
        return ids;
    }

    static void harvest(
        SyncHostDevice& device, std::vector<std::int64_t> const& ids, Written& written, std::chrono::milliseconds wait)
    {
        for (auto id : ids) {
            auto reply = device.client->wait_reply(id, wait);
            if (reply && reply->ok)
                written.acknowledged.insert(reply->value["id"].get<std::string>());
        }
    }

    void soak(std::vector<SyncHostDevice*> devices, int rounds)
    {
        SyncHostDevice& hub = *devices.front();
        for (auto* device : devices) {
            ASSERT_NO_FATAL_FAILURE(launch(*device));
            enroll(*device);
        }
        for (auto* device : devices)
            start_engine(*device, hub);

        Written written;
        for (int round = 0; round < rounds; ++round) {
            SyncHostDevice& victim = *devices[round % devices.size()];
            std::vector<std::vector<std::int64_t>> sent;
            for (auto* device : devices)
                sent.push_back(burst(*device, round, 40));
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + 400 * (round % 4)));
            ::kill(victim.client->pid(), SIGKILL);
            ASSERT_TRUE(victim.client->wait_exit());
            for (std::size_t i = 0; i < devices.size(); ++i)
                harvest(*devices[i], sent[i], written, devices[i] == &victim ? 0ms : HEADLESS_WAIT);
            victim.client.reset();
            ASSERT_NO_FATAL_FAILURE(launch(victim));
            start_engine(victim, hub);
            std::this_thread::sleep_for(1500ms);
        }

        auto counts = [&] {
            std::vector<std::int64_t> seen;
            for (auto* device : devices)
                seen.push_back(device->debtor_count());
            return seen;
        };
        EXPECT_TRUE(eventually(
            [&] {
                auto seen = counts();
                return std::all_of(seen.begin(), seen.end(), [&](auto n) { return n == seen.front() && n > 0; });
            },
            300s))  // a hang guard for a loaded 2-core machine, not a speed check
            << ::testing::PrintToString(counts());
        for (auto* device : devices) {
            ASSERT_TRUE(device->client->finish());
            device->client.reset();
        }

        auto read = [](Connection& db, std::string_view sql) { return db.query_text(sql).value_or("unreadable"); };
        std::vector<Connection> files;
        for (auto* device : devices)
            files.push_back(device->open_database());
        constexpr std::string_view LOG = "SELECT count(*) || ':' || group_concat(id || '/' || sequence || '/' || "
                                         "logical_clock, ',') FROM (SELECT * FROM sync_events ORDER BY id)";
        constexpr std::string_view REGISTERS
            = "SELECT count(*) || ':' || group_concat(entity_id || '/' || field_name "
              "|| '/' || winning_event_id, ',') FROM (SELECT * FROM entity_field_state "
              "ORDER BY entity_id, field_name)";
        for (std::size_t i = 1; i < files.size(); ++i) {
            EXPECT_EQ(read(files[i], LOG), read(files[0], LOG)) << devices[i]->email;
            EXPECT_EQ(read(files[i], REGISTERS), read(files[0], REGISTERS)) << devices[i]->email;
            EXPECT_EQ(read(files[i], "PRAGMA integrity_check"), "ok");
        }
        std::set<std::string> stored;
        auto ids = files[0].prepare("SELECT id FROM debtors");
        ASSERT_TRUE(ids);
        while (ids->step().value_or(false))
            stored.insert(ids->text(0).value_or(""));
        std::size_t lost = 0;
        for (auto const& id : written.acknowledged)
            lost += stored.contains(id) ? 0 : 1;
        EXPECT_EQ(lost, 0u) << "of " << written.acknowledged.size() << " acknowledged inserts";
        EXPECT_GT(written.acknowledged.size(), std::size_t(rounds) * 40);
    }
};

TEST_F(SyncSoak, two_devices_killed_in_turn_while_both_write_end_with_one_change_log)
{
    SyncHostDevice a { "demo@tarnu.example", "demo", true };
    SyncHostDevice b { "colleague@tarnu.example", "colleague", false };
    soak({ &a, &b }, 6);
}

TEST_F(SyncSoak, three_devices_through_one_hub_killed_in_turn_end_with_one_change_log)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    SyncHostDevice b { "colleague@tarnu.example", "colleague", false };
    SyncHostDevice c { "careful@tarnu.example", "pw-Xq7-never-written-9Kd", false };
    soak({ &hub, &b, &c }, 6);
}

}
}
