// Forwarding through a chain of devices: A's events reach C through B, whatever sequences of A's
// origin B lacks. Real engines over loopback TCP, each device with its own encrypted database.
#include "database/change_payloads.h"
#include "reference_payloads.h"
#include "sync_devices.h"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

using test::encode_debtor_created_payload;

using namespace std::chrono_literals;

std::int64_t events_of(test::SyncDevice& device, test::SyncDevice const& origin)
{
    auto statement = device.database.db().prepare("SELECT count(*) FROM sync_events WHERE device_id = ?1");
    if (!statement)
        throw std::runtime_error(statement.error());
    statement->bind_blob(1, origin.device_id);
    if (!statement->step().value_or(false))
        throw std::runtime_error("count failed");
    return statement->integer(0).value_or(-1);
}

// One session between two devices, until `done` holds; then both engines stop.
void run_session(test::SyncDevice& listening, test::SyncDevice& dialing, std::function<bool()> done)
{
    dialing.dial(listening.listen());
    bool finished = test::eventually(done, 30s);
    listening.stop();
    dialing.stop();
    ASSERT_TRUE(finished);
}

TEST(Forwarding, a_refused_event_does_not_stop_the_later_events_of_its_origin)
{
    constexpr int EVENTS = 149;
    test::SyncDevice a, b, c;
    for (int i = 0; i < EVENTS; ++i)
        a.add_debtor("D" + std::to_string(i));
    // Event 5 of A's origin carries a creation without a name: B refuses it and never holds it.
    auto refused = encode_debtor_created_payload("", "Lee", std::nullopt, std::nullopt, "{}");
    auto statement = a.database.db().prepare("UPDATE sync_events SET payload = ?1 WHERE sequence = 5");
    ASSERT_TRUE(statement);
    statement->bind_blob(1, refused);
    ASSERT_TRUE(statement->run());

    run_session(b, a, [&] { return events_of(b, a) == EVENTS - 1 && a.status() == "synced"; });
    ASSERT_EQ(events_of(b, a), EVENTS - 1);

    // B forwards to C every event of A's origin it holds, the hole at 5 notwithstanding.
    run_session(c, b, [&] { return events_of(c, a) == EVENTS - 1 && b.status() == "synced"; });
    EXPECT_EQ(events_of(c, a), EVENTS - 1);
    EXPECT_EQ(c.database.count_rows("debtors"), EVENTS - 1);
}

}
}
