// A large record held by the listening hub reaches a dialer over a slow link: a frame that takes
// longer than any of the session's limits arrives whole, on one connection and without copies, as
// long as its bytes keep coming. The link is a rate-limited forwarder (100 KB/s each way) between
// the dialer and the hub, or between the dialer and the organization server whose relay carries
// the session. Real headless hosts with their production limits, the fake organization server.
#include "sync_hosts.h"
#include "throttled_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t RATE = 100 * 1000;
// About 35 s on the link: longer than the idle end, the answer wait and the read limit.
constexpr std::size_t LARGE = 3500 * 1000;

std::uint16_t port_of(std::string const& address)
{
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

class SyncSlowLink : public SyncHostsSuite {
protected:
    static void add_large(SyncHostDevice& device, std::string const& name)
    {
        device.ok("insert_debtor",
            { { "input",
                { { "name", name }, { "surname", "Lee" }, { "data", { { "note", std::string(LARGE, 'h') } } } } } });
    }

    // Whether the device's file holds the whole record, read beside the running host.
    static bool holds_large(SyncHostDevice const& device, std::string const& name)
    {
        auto db = device.open_database();
        return count(db, "SELECT count(*) FROM debtors WHERE name = ?1 AND length(data) > ?2", name,
                   static_cast<std::int64_t>(LARGE))
                   .value_or(0)
            == 1;
    }
};

TEST_F(SyncSlowLink, the_hubs_large_record_reaches_a_tcp_dialer)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    SyncHostDevice dialer { "colleague@tarnu.example", "colleague", false };
    for (auto* device : { &hub, &dialer }) {
        ASSERT_NO_FATAL_FAILURE(launch(*device));
        enroll(*device);
    }
    add_large(hub, "HubHuge");
    ThrottledProxy link(port_of(hub.listen_address), RATE);
    start_engine(hub, hub);
    dialer.ok("stop_sync_engine");
    dialer.ok("start_sync_engine", { { "manualOverride", link.address() } });

    // A hang guard for a loaded machine: cut at each limit, the record never arrived at all.
    EXPECT_TRUE(eventually([&] { return holds_large(dialer, "HubHuge"); }, 240s))
        << link.forwarded_bytes() << " bytes on " << link.connections() << " connections";
    EXPECT_EQ(link.connections(), 1u) << "the session was cut and dialed again";
    EXPECT_LT(link.forwarded_bytes(), LARGE * 3 / 2) << "copies of the batch went out";
    for (auto* device : { &hub, &dialer })
        ASSERT_TRUE(device->client->finish());
}

TEST_F(SyncSlowLink, the_hubs_large_record_reaches_a_dialer_through_the_relay)
{
    SyncHostDevice hub { "demo@tarnu.example", "demo", true };
    // Nobody answers at the announced address: the dialer that finds the hub comes in by the relay.
    hub.arguments = { "--sync-announce", "127.0.0.1:1" };
    SyncHostDevice dialer { "demo@tarnu.example", "demo", false };
    dialer.discovers = true;
    ThrottledProxy link(port_of(s_url), RATE);
    dialer.server_url = link.url();
    ASSERT_NO_FATAL_FAILURE(launch(hub));
    enroll(hub);
    add_large(hub, "HubHuge");
    ASSERT_NO_FATAL_FAILURE(launch(dialer));
    enroll(dialer);
    start_engine(hub, hub);
    start_engine(dialer, hub);

    EXPECT_TRUE(eventually([&] { return holds_large(dialer, "HubHuge"); }, 240s))
        << link.forwarded_bytes() << " bytes on " << link.connections() << " connections";
    // Sign-in, discovery and the relay share the link: only the record is large.
    EXPECT_LT(link.forwarded_bytes(), LARGE * 3 / 2) << "copies of the batch went out";
    for (auto* device : { &hub, &dialer })
        ASSERT_TRUE(device->client->finish());
}

}
}
