// Commits reported to the process's waiters, and the write-lock waits of the agent's commands
// that the engine's writers step aside for. Real encrypted databases.
#include "database/commit_signal.h"
#include "database/sqlite.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tarnu {
namespace {

using namespace std::chrono_literals;

TEST(CommitSignal, a_commit_is_reported_once_its_write_lock_is_free_and_never_after_unsubscribing)
{
    test::TestDatabase database;
    ASSERT_TRUE(database.db().exec("CREATE TABLE notes (text TEXT)"));
    Connection writer = database.open_second_connection();
    Connection prober = database.open_second_connection();
    set_busy_wait(prober, 0);

    int reports = 0;
    bool lock_was_free = false;
    {
        auto subscription = subscribe_to_commits([&] {
            ++reports;
            // Another connection can take the write lock at once: the commit is over.
            lock_was_free = prober.exec("BEGIN IMMEDIATE").has_value();
            if (lock_was_free)
                (void)prober.exec("ROLLBACK");
        });
        ASSERT_TRUE(writer.exec("INSERT INTO notes VALUES ('one')"));
        EXPECT_EQ(reports, 1);
        EXPECT_TRUE(lock_was_free);
        // Reads and rolled-back writes commit nothing.
        ASSERT_TRUE(writer.query_integer("SELECT count(*) FROM notes"));
        ASSERT_TRUE(writer.exec("BEGIN; INSERT INTO notes VALUES ('two'); ROLLBACK"));
        EXPECT_EQ(reports, 1);
    }
    ASSERT_TRUE(writer.exec("INSERT INTO notes VALUES ('three')"));
    EXPECT_EQ(reports, 1);
}

// The reporting hook takes the place of SQLite's automatic checkpoint: the log must still be
// checkpointed, or it would grow with every write for as long as the application runs.
TEST(CommitSignal, the_write_ahead_log_stays_bounded_under_many_commits)
{
    test::TestDatabase database;
    ASSERT_TRUE(database.db().exec("CREATE TABLE notes (text TEXT)"));
    std::string const row(4000, 'x');
    for (int i = 0; i < 6000; ++i) {
        auto statement = database.db().prepare("INSERT INTO notes VALUES (?1)");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind(1, row).run());
    }
    auto wal = std::filesystem::path(database.paths().base_dir) / "data" / "tarnu-agent.db-wal";
    ASSERT_TRUE(std::filesystem::exists(wal)) << wal;
    // About 24 MB were written; a checkpoint every 1000 pages keeps the log near 4 MB.
    EXPECT_LT(std::filesystem::file_size(wal), 12u * 1024 * 1024);
}

TEST(BusyWait, a_command_waiting_for_the_write_lock_is_announced_and_an_engine_wait_is_not)
{
    test::TestDatabase database;
    ASSERT_TRUE(database.db().exec("CREATE TABLE notes (text TEXT)"));
    Connection holder = database.open_second_connection();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));

    struct Case {
        char const* waiter;
        WritePriority priority;
        bool announced;
    };
    for (auto const& entry : { Case { "a command's connection", WritePriority::Foreground, true },
             Case { "the engine's connection", WritePriority::Background, false } }) {
        SCOPED_TRACE(entry.waiter);
        Connection waiting = database.open_second_connection();
        set_busy_wait(waiting, 400, entry.priority);
        std::atomic<bool> seen { false };
        std::atomic<bool> done { false };
        std::thread watcher([&] {
            while (!done) {
                seen = seen || foreground_writer_waiting();
                std::this_thread::sleep_for(1ms);
            }
        });
        auto waited = waiting.exec("INSERT INTO notes VALUES ('blocked')");
        done = true;
        watcher.join();
        EXPECT_FALSE(waited) << "the lock was held throughout";
        EXPECT_EQ(seen.load(), entry.announced);
        std::this_thread::sleep_for(100ms);  // the announcement fades
    }
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    EXPECT_FALSE(foreground_writer_waiting());
}

}
}
