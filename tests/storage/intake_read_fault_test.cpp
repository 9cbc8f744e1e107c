// The sync intake meets a disk that cannot read the page it needs to know whether an event's
// debtor is present: the I/O fault shim (preloaded into this test by CTest) fails exactly the
// read of that page. A look-up that failed must not be taken for "absent": the event would be
// parked and acknowledged, and never applied.
#include "sync/intake.h"

#include "db_fixture.h"
#include "failing_disk.h"
#include "received_events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace tarnu {
namespace {

constexpr char const* ORG = "org-demo";

bool shim_loaded()
{
    char const* preload = std::getenv("LD_PRELOAD");
    return preload && std::string_view(preload).find("io_fault_shim") != std::string_view::npos;
}

TEST(IntakeOnFailingDisk, a_look_up_that_fails_to_read_fails_the_event_instead_of_parking_it)
{
    if (!shim_loaded())
        GTEST_SKIP() << "runs with the I/O fault shim preloaded (CTest does that)";
    test::TestDatabase database;
    test::Origin remote { 0x01 };
    auto const debtor = database.seed_debtor(ORG);
    // Everything in the main file, so a fresh connection reads the debtor's index page from there.
    database.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    auto const page_size = std::stoll(database.query_text("PRAGMA cipher_page_size"));
    auto const index_page = database.query_integer(
        "SELECT rootpage FROM sqlite_master WHERE tbl_name = 'debtors' AND name LIKE 'sqlite_autoindex_debtors%'");
    ASSERT_GT(index_page, 1);
    auto const event = remote.communication_logged(uuid_v4(), debtor, 5);

    test::TempDir rules_dir;
    auto const rules = rules_dir.path() / "rules";
    {
        std::ofstream(rules) << fmt::format(
            "read EIO /{}$ offset={} count=1\n", database.paths().db_file_name, (index_page - 1) * page_size);
    }
    ::setenv("TARNU_IO_FAULTS", rules.c_str(), 1);
    {
        auto engine_connection = database.open_second_connection();
        auto outcome = ingest_event(engine_connection, ORG, event);
        ::unsetenv("TARNU_IO_FAULTS");
        ASSERT_FALSE(outcome) << "the event was answered " << static_cast<int>(*outcome);
    }
    EXPECT_EQ(database.count_rows("pending_events"), 0);
    EXPECT_EQ(database.count_rows("sync_events"), 0);

    // Once the disk reads again the same event is taken in and applied.
    auto engine_connection = database.open_second_connection();
    auto again = ingest_event(engine_connection, ORG, event);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, IngestOutcome::Accepted);
    EXPECT_EQ(database.count_rows("communications"), 1);
    EXPECT_EQ(database.count_rows("pending_events"), 0);
}

}
}
