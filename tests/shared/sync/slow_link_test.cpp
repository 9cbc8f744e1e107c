// A link that moves bytes slowly still carries every record: a frame that takes longer than the
// write limit goes through as long as bytes keep moving, and a large backlog arrives whole.
// Real engines on both ends of a rate-limited loopback forwarder (100 KB/s each way).
#include "sync_devices.h"
#include "throttled_proxy.h"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t RATE = 100 * 1000;

std::uint16_t port_of(std::string const& address)
{
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::int64_t debtor_count(test::SyncDevice& device)
{
    return count(device.database.db(), "SELECT count(*) FROM debtors").value_or(-1);
}

TEST(SlowLink, three_hundred_records_of_30_kb_and_one_of_8_mb_arrive_at_100_kb_per_second)
{
    test::SyncDevice listening, dialing;
    // Production limits: the 30 s write limit is what cut every batch on such a link.
    listening.limits = dialing.limits = SyncLimits {};
    std::string const note(30 * 1000, 'n');
    for (int i = 0; i < 300; ++i)
        dialing.add_debtor("Slow" + std::to_string(i), Json { { "note", note } });
    dialing.add_debtor("Huge", Json { { "note", std::string(8 * 1000 * 1000, 'h') } });

    test::ThrottledProxy link(port_of(listening.listen()), RATE);
    dialing.dial(link.address());
    // About 17 MB at 100 KB/s: three minutes on the link alone; the limit only guards a hang.
    EXPECT_TRUE(test::eventually([&] { return debtor_count(listening) == 301; }, 900s))
        << debtor_count(listening) << " of 301 after " << link.forwarded_bytes() << " bytes on "
        << link.connections() << " connections";
    auto huge = count(listening.database.db(), "SELECT count(*) FROM debtors WHERE name = 'Huge' AND length(data) > 8000000");
    EXPECT_EQ(huge.value_or(-1), 1);
    dialing.stop();
    listening.stop();
}

}
}
