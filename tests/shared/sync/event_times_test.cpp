// Event times carried on from device to device: a device takes in events of another origin
// through its intake, then hands them to a peer over two real engines on loopback; the peer must
// store the times the origin wrote.
#include "sync/engine.h"

#include "base/timestamps.h"
#include "received_events.h"
#include "sync/intake.h"
#include "sync_devices.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace tarnu {
namespace {

using test::eventually;
using test::SYNC_ORG;
using test::SyncDevice;

std::string event_time(SyncDevice& device, std::string const& event_id)
{
    return device.database.query_text("SELECT created_at FROM sync_events WHERE id = '" + event_id + "'");
}

TEST(SyncEventTimes, a_relayed_event_keeps_its_milliseconds_for_every_year_the_texts_can_show)
{
    struct Case {
        std::int64_t ms;
        char const* text;  // nullptr: beyond the texts' years, the receiving device's clock stands in
    };
    Case const cases[] = {
        { -62'167'219'200'000, "0000-01-01T00:00:00+00:00" },
        { -11'670'912'000'001, "1600-02-29T23:59:59.999+00:00" },
        { -1, "1969-12-31T23:59:59.999+00:00" },
        { 0, "1970-01-01T00:00:00+00:00" },
        { 1'700'000'000'123, "2023-11-14T22:13:20.123+00:00" },
        { 9'223'372'800'000, "2262-04-12T00:00:00+00:00" },
        { 10'413'792'000'000, "2300-01-01T00:00:00+00:00" },
        { 253'402'300'799'999, "9999-12-31T23:59:59.999+00:00" },
        { 253'402'300'800'000, nullptr },  // the year 10000
        { -62'167'219'200'001, nullptr },  // the last millisecond of the year -1
        { std::numeric_limits<std::int64_t>::max(), nullptr },
    };
    SyncDevice receiver, carrier;
    test::Origin other(0x42);
    std::vector<EventRecord> records;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto record = other.debtor_created(
            fmt::format("00000000-0000-4000-8000-{:012}", i + 1), i + 3, "Year" + std::to_string(i));
        record.created_at = static_cast<std::uint64_t>(cases[i].ms);
        records.push_back(record);
    }
    auto outcomes = ingest_events(carrier.database.db(), SYNC_ORG, records);
    ASSERT_TRUE(outcomes) << outcomes.error();
    for (auto const& outcome : *outcomes)
        ASSERT_EQ(outcome.outcome, IngestOutcome::Accepted);

    carrier.dial(receiver.listen());
    ASSERT_TRUE(eventually([&] {
        return receiver.database.count_rows("sync_events", "device_id = x'42111111111111111111111111111111'")
            == static_cast<std::int64_t>(std::size(cases));
    }));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.ms);
        auto id = event_id_text(records[i].event_id);
        auto carried = event_time(carrier, id);
        if (c.text) {
            EXPECT_EQ(carried, c.text);
        } else {
            // Written in the form the texts use, so it travels on unchanged.
            auto parsed = parse_rfc3339(carried);
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(format_rfc3339(*parsed), carried);
        }
        EXPECT_EQ(event_time(receiver, id), carried);
        EXPECT_EQ(receiver.database.query_text("SELECT created_at FROM debtors WHERE id = '"
                      + std::string(records[i].entity_id.begin(), records[i].entity_id.end()) + "'"),
            carried);
    }
}

}
}
