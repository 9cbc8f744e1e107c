// An organization reaches its devices through one listening hub: some dial it over TCP, some
// can only come in through the organization server's relay, and one agent writes all the time.
// Every device still receives every other device's change while that agent writes. Real
// headless hosts and the fake organization server on loopback.
#include "sync_hosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

class SyncHub : public SyncHostsSuite { };

// How many of the named debtors the device's file holds, read beside the running host.
std::int64_t holding(SyncHostDevice const& device, std::vector<std::string> const& names)
{
    auto db = device.open_database();
    std::int64_t found = 0;
    for (auto const& name : names)
        found += count(db, "SELECT count(*) FROM debtors WHERE name = ?1", name).value_or(0);
    return found;
}

TEST_F(SyncHub, every_device_receives_a_change_while_a_busy_agent_keeps_writing)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    // The hub announces an address nobody answers at: whoever finds it through discovery comes
    // in by the relay; the TCP dialers are given its real address.
    hub.arguments = { "--sync-announce", "127.0.0.1:1" };
    SyncHostDevice busy { "colleague@tarnu.example", "colleague", false };
    SyncHostDevice quiet { "careful@tarnu.example", "pw-Xq7-never-written-9Kd", false };
    SyncHostDevice relayed { "demo@tarnu.example", "demo", false };
    relayed.discovers = true;
    std::vector<SyncHostDevice*> devices { &hub, &busy, &quiet, &relayed };
    for (auto* device : devices) {
        ASSERT_NO_FATAL_FAILURE(launch(*device));
        enroll(*device);
    }
    for (auto* device : devices)
        start_engine(*device, hub);

    std::atomic<bool> writing { true };
    std::atomic<int> written { 0 };
    std::thread agent([&] {
        while (writing) {
            auto reply = busy.client->call("insert_debtor",
                { { "input", { { "name", "Busy" + std::to_string(written.load()) }, { "surname", "Lee" },
                                 { "data", nullptr } } } });
            if (reply && reply->ok)
                ++written;
            std::this_thread::sleep_for(200ms);
        }
    });

    std::vector<std::string> const changes { "FromHub", "FromQuiet", "FromRelayed" };
    hub.ok("insert_debtor", { { "input", { { "name", "FromHub" }, { "surname", "Lee" }, { "data", nullptr } } } });
    quiet.ok("insert_debtor", { { "input", { { "name", "FromQuiet" }, { "surname", "Lee" }, { "data", nullptr } } } });
    relayed.ok(
        "insert_debtor", { { "input", { { "name", "FromRelayed" }, { "surname", "Lee" }, { "data", nullptr } } } });

    // A hang guard for a loaded machine, not a speed check: served in turn, the busy agent kept
    // the others out for as long as it wrote.
    bool served = eventually(
        [&] {
            return holding(hub, changes) == 3 && holding(quiet, changes) == 3 && holding(relayed, changes) == 3
                && holding(busy, changes) == 3;
        },
        240s);
    bool still_writing = writing.load();
    writing = false;
    agent.join();
    EXPECT_TRUE(served) << "hub " << holding(hub, changes) << ", quiet " << holding(quiet, changes) << ", relayed "
                        << holding(relayed, changes) << ", busy " << holding(busy, changes) << " of 3";
    EXPECT_TRUE(still_writing);
    EXPECT_GT(written.load(), 0);

    // The busy agent's writes reach everyone once it stops.
    auto total = [](SyncHostDevice& device) { return device.debtor_count(); };
    EXPECT_TRUE(eventually(
        [&] {
            auto expected = total(busy);
            return total(hub) == expected && total(quiet) == expected && total(relayed) == expected;
        },
        240s))
        << total(hub) << ", " << total(busy) << ", " << total(quiet) << ", " << total(relayed);
    for (auto* device : devices)
        ASSERT_TRUE(device->client->finish());
}

}
}
