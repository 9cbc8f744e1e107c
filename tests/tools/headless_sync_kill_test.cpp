// Two real headless hosts of one organization synchronize a backlog; one of them is killed with
// SIGKILL while the backlog flows, restarted on the same data directory, and the two converge.
// Both change logs are then read straight from the encrypted files: every event arrived once and
// was applied once.
#include "child_process.h"
#include "database/open.h"
#include "headless_client.h"
#include "headless_session.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Big enough for several batches, so the kill lands inside the backlog.
constexpr int BACKLOG = 600;

bool eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 40s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// One device: its homes outlive the processes that run on them.
struct Device {
    Device(std::string email, std::string password, bool listens)
        : email(std::move(email)), password(std::move(password)), listens(listens)
    {
    }

    std::string email;
    std::string password;
    bool listens;
    TempDir data_home;
    TempDir config_home;
    std::string listen_address { "127.0.0.1:0" };
    std::unique_ptr<HeadlessClient> client;
    std::vector<std::uint8_t> salt;
    int runs { 0 };

    json ok(std::string const& command, json args = json::object())
    {
        auto reply = client->call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        if (!reply)
            return nullptr;
        EXPECT_TRUE(reply->ok) << command << " failed: " << reply->error;
        return reply->value;
    }
    std::int64_t debtor_count()
    {
        auto reply = client->call("get_debtor_count");
        return reply && reply->ok ? reply->value.get<std::int64_t>() : -1;
    }
    std::string status()
    {
        auto reply = client->call("sync_engine_status");
        return reply && reply->ok ? reply->value.get<std::string>() : "";
    }
    std::filesystem::path stderr_path() const { return config_home.path() / ("stderr-" + std::to_string(runs) + ".txt"); }

    // The address from the first run's "listening on HOST:PORT" line; later runs bind it again.
    std::string read_listen_address()
    {
        std::string found;
        eventually([&] {
            std::ifstream in(stderr_path());
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("listening on ", 0) == 0) {
                    found = line.substr(13);
                    return true;
                }
            }
            return false;
        }, 10s);
        return found;
    }

    void kill_hard()
    {
        ::kill(client->pid(), SIGKILL);
        auto ended = client->wait_exit();
        EXPECT_TRUE(ended && *ended == -1) << "not ended by the signal";
        client.reset();
    }

    // The device's database, opened beside the running host with the key the host derives.
    Connection open_database()
    {
        auto key = derive_db_key("pw", salt);
        if (!key)
            throw std::runtime_error(key.error());
        StoragePaths paths;
        paths.base_dir = data_home.path() / "com.tarnu.agent";
        auto connection = init_db(paths, *key);
        if (!connection)
            throw std::runtime_error(connection.error());
        return std::move(*connection);
    }
};

class SyncUnderKill : public HeadlessSuite {
protected:
    void launch(Device& device)
    {
        ++device.runs;
        HeadlessOptions options;
        options.server_url = s_url;
        options.data_home = device.data_home.path();
        options.config_home = device.config_home.path();
        options.stderr_file = device.stderr_path();
        if (device.listens)
            options.arguments = { "--sync-listen", device.listen_address };
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        device.client = std::move(*client);
        if (device.listens && device.listen_address.ends_with(":0"))
            device.listen_address = device.read_listen_address();
        device.ok("login", { { "email", device.email }, { "password", device.password } });
        device.ok("unlock_database", { { "password", "pw" } });
    }

    void enroll(Device& device)
    {
        auto copy = m_files.path() / ("copy-" + device.email + ".tarnu");
        std::filesystem::copy_file(package(), copy);
        device.ok("import_enrollment_package", { { "passphrase", "phrase" }, { "filePath", copy.string() } });
        for (auto const& byte : device.ok("get_salt"))
            device.salt.push_back(byte.get<std::uint8_t>());
    }

    // An unlocked, enrolled host restarted on its data directory runs its engine again; the
    // dialing one is pointed at the listening one.
    void start_engine(Device& device, Device const& listening)
    {
        if (device.listens) {
            if (device.status() == "disabled")
                device.ok("start_sync_engine");
            return;
        }
        device.ok("stop_sync_engine");
        device.ok("start_sync_engine", { { "manualOverride", listening.listen_address } });
    }

    std::filesystem::path package()
    {
        auto path = m_files.path() / "org.tarnu";
        if (!std::filesystem::exists(path)) {
            auto written = write_server_package(path, "phrase");
            EXPECT_TRUE(written) << written.error();
        }
        return path;
    }

    // Writes the backlog in one stream of requests, then waits for the last reply.
    static void write_backlog(Device& device)
    {
        std::int64_t last = 0;
        for (int i = 0; i < BACKLOG; ++i) {
            last = device.client->send("insert_debtor",
                { { "input", { { "name", "D" + std::to_string(i) }, { "surname", "Lee" }, { "data", nullptr } } } });
        }
        auto reply = device.client->wait_reply(last);
        ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : reply.error());
    }

    void run(bool kill_receiver)
    {
        Device listening { "demo@tarnu.example", "demo", true };
        Device dialing { "colleague@tarnu.example", "colleague", false };
        ASSERT_NO_FATAL_FAILURE(launch(listening));
        ASSERT_NO_FATAL_FAILURE(launch(dialing));
        enroll(listening);
        enroll(dialing);
        ASSERT_NO_FATAL_FAILURE(write_backlog(dialing));

        start_engine(listening, listening);
        start_engine(dialing, listening);
        // Kill while a batch is being taken in: some events of the backlog are stored, not all,
        // and not a whole number of batches.
        std::int64_t seen = 0;
        ASSERT_TRUE(eventually([&] {
            seen = listening.debtor_count();
            return seen > 0 && seen % 100 != 0;
        }, 40s)) << seen;
        ASSERT_LT(seen, BACKLOG) << "the backlog was through before the kill";
        Device& victim = kill_receiver ? listening : dialing;
        victim.kill_hard();

        ASSERT_NO_FATAL_FAILURE(launch(victim));
        start_engine(victim, listening);
        EXPECT_TRUE(eventually([&] { return listening.debtor_count() == BACKLOG; })) << listening.debtor_count();
        EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; })) << dialing.status();

        // The restarted device goes on with its own numbering: one more record still travels.
        auto late = dialing.ok("insert_debtor", { { "input", { { "name", "Late" }, { "surname", "Lee" }, { "data", nullptr } } } });
        EXPECT_TRUE(eventually([&] { return listening.debtor_count() == BACKLOG + 1; })) << listening.debtor_count();
        EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; })) << dialing.status();

        auto sender = dialing.open_database();
        auto receiver = listening.open_database();
        auto log_of = [](Connection& db) {
            return db.query_text("SELECT group_concat(id || '/' || sequence, ',') FROM "
                                 "(SELECT id, sequence FROM sync_events ORDER BY sequence)");
        };
        auto sent_log = log_of(sender);
        ASSERT_TRUE(sent_log) << sent_log.error();
        EXPECT_EQ(log_of(receiver), sent_log) << "both change logs hold the same events";
        auto number = [](Connection& db, std::string_view sql) { return db.query_integer(sql).value_or(-1); };
        EXPECT_EQ(number(sender, "SELECT count(*) FROM sync_events"), BACKLOG + 1);
        EXPECT_EQ(number(sender, "SELECT max(sequence) FROM sync_events"), BACKLOG + 1);
        for (auto* db : { &sender, &receiver }) {
            EXPECT_EQ(number(*db, "SELECT count(*) FROM debtors"), BACKLOG + 1);
            EXPECT_EQ(number(*db, "SELECT count(DISTINCT name) FROM debtors"), BACKLOG + 1);
        }
        // An event applied a second time would lose against its own register and leave a conflict.
        EXPECT_EQ(number(receiver, "SELECT count(*) FROM history_records"), 0);
        EXPECT_EQ(number(receiver, "SELECT count(*) FROM pending_events"), 0);
        EXPECT_EQ(number(receiver, "SELECT count(*) FROM entity_field_state"), 5 * (BACKLOG + 1));
        auto arrived = receiver.prepare("SELECT name FROM debtors WHERE id = ?1");
        ASSERT_TRUE(arrived);
        arrived->bind(1, late["id"].get<std::string>());
        ASSERT_TRUE(arrived->step().value_or(false));
        EXPECT_EQ(arrived->text(0).value_or(""), "Late");
    }

    TempDir m_files;
};

TEST_F(SyncUnderKill, killing_the_receiving_host_mid_backlog_loses_nothing_and_applies_nothing_twice)
{
    run(true);
}

TEST_F(SyncUnderKill, killing_the_sending_host_mid_backlog_loses_nothing_and_applies_nothing_twice)
{
    run(false);
}

}
}
