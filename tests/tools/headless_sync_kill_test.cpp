// Two real headless hosts of one organization synchronize a backlog; one of them is killed with
// SIGKILL while the backlog flows, restarted on the same data directory, and the two converge.
// Both change logs are then read straight from the encrypted files: every event arrived once and
// was applied once.
#include "sync_hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

using Device = SyncHostDevice;

class SyncUnderKill : public SyncHostsSuite {
protected:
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
        ASSERT_TRUE(eventually(
            [&] {
                seen = listening.debtor_count();
                return seen > 0 && seen % 100 != 0;
            },
            40s))
            << seen;
        ASSERT_LT(seen, BACKLOG) << "the backlog was through before the kill";
        Device& victim = kill_receiver ? listening : dialing;
        victim.kill_hard();

        ASSERT_NO_FATAL_FAILURE(launch(victim));
        start_engine(victim, listening);
        EXPECT_TRUE(eventually([&] { return listening.debtor_count() == BACKLOG; })) << listening.debtor_count();
        EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; })) << dialing.status();

        // The restarted device goes on with its own numbering: one more record still travels.
        auto late = dialing.ok(
            "insert_debtor", { { "input", { { "name", "Late" }, { "surname", "Lee" }, { "data", nullptr } } } });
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
};

TEST_F(SyncUnderKill, killing_the_receiving_host_mid_backlog_loses_nothing_and_applies_nothing_twice) { run(true); }

TEST_F(SyncUnderKill, killing_the_sending_host_mid_backlog_loses_nothing_and_applies_nothing_twice) { run(false); }

}
}
