// A device that takes in a received change with a high clock keeps numbering its own changes so
// that its peers take them in: the agent's writes go through the real application's commands, and
// what they log travels to a peer's intake in log order, as a session forwards it.
#include "database/change_log.h"
#include "in_process_app.h"
#include "received_events.h"
#include "sync/events.h"
#include "sync/intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnu::test {
namespace {

constexpr char const* ORG = "org-1";

class SyncCounters : public InProcessApp {
protected:
    void SetUp() override
    {
        InProcessApp::SetUp();
        sign_in(ORG);
        open_database();
    }

    IngestOutcome receive(EventRecord const& record)
    {
        auto outcome = with_db([&](Connection& db) { return ingest_event(db, ORG, record); });
        EXPECT_TRUE(outcome) << outcome.error();
        // A call that fails outright reads as Rejected here, which would satisfy a caller that
        // expects a refusal; the expectation above is what still fails the test in that case.
        return outcome.value_or(IngestOutcome::Rejected);
    }

    std::vector<EventRecord> change_log()
    {
        auto rows = with_db([](Connection& db) { return list_sync_events(db); });
        EXPECT_TRUE(rows) << rows.error();
        std::vector<EventRecord> records;
        for (auto const& row : rows.value_or(std::vector<SyncEvent> {})) {
            auto record = event_record_from_row(row);
            EXPECT_TRUE(record) << record.error();
            // A row that cannot be turned back into a record is reported and left out, so the
            // caller still gets the others in log order.
            if (record)
                records.push_back(std::move(*record));
        }
        return records;
    }
};

TEST_F(SyncCounters, after_a_high_received_clock_the_agents_next_changes_still_reach_a_peer)
{
    constexpr auto JUMP = std::uint64_t { 1 } << 32;
    Origin remote { 0x01 };
    auto first = insert_debtor();
    ASSERT_FALSE(first.empty());
    auto clock = with_db([](Connection& db) { return db.query_integer("SELECT logical_clock FROM sync_state"); });
    ASSERT_TRUE(clock) << clock.error();

    // A clock of 2^62 - 1 must be refused, while one exactly 2^32 above the agent's own must be
    // taken in. If the agent's clock stood at 1, the accepted one would be 4,294,967,297, and the
    // two changes made below are logged after it.
    EXPECT_EQ(receive(remote.debtor_created(uuid_v4(), (std::uint64_t { 1 } << 62) - 1)), IngestOutcome::Rejected);
    EXPECT_EQ(receive(remote.debtor_created(uuid_v4(), std::uint64_t(*clock) + JUMP)), IngestOutcome::Accepted);
    auto second = insert_debtor();
    ASSERT_FALSE(second.empty());
    value_of("update_debtor",
        { { "id", second },
            { "input",
                { { "name", "Bo" }, { "surname", "Lee" }, { "email", nullptr }, { "phone", nullptr },
                    { "data", nlohmann::json::object() } } } });

    TestDatabase peer;
    std::vector<std::string> refused;
    // Refusals are gathered instead of ending the loop, so one run names each refused clock and
    // sequence.
    for (auto const& record : change_log()) {
        auto outcome = ingest_event(peer.db(), ORG, record);
        ASSERT_TRUE(outcome) << outcome.error();
        if (*outcome != IngestOutcome::Accepted)
            refused.push_back(fmt::format("clock {} sequence {}", record.logical_clock, record.sequence));
    }
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
    // The name Bo comes from the update, so the peer must have applied the change made last.
    EXPECT_EQ(peer.query_text("SELECT name FROM debtors WHERE id = '" + second + "'"), "Bo");
    // The first debtor, the received one and the second: the change taken in from the remote
    // device is in the log as well, the refused one is not.
    EXPECT_EQ(peer.count_rows("debtors"), 3);
}

}
}
