/*
 * Pins the conversions between a stored event row, the record that carries it to a peer, and the
 * texts of its id and time, together with the order that decides between two events. The cases
 * work on values built by hand, with no database or connection. Times go both ways:
 * event_record_from_row turns a row's text into milliseconds and event_time_text turns
 * milliseconds back into text, so the two have to agree on the years 0000 to 9999.
 */
#include "sync/events.h"

#include "base/timestamps.h"
#include "database/change_log.h"
#include "sync/wire/frame.h"
#include "sync/wire/messages.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnu {
namespace {

// The largest change the log takes in still travels: alone in a sealed SYNC_MESSAGE it fits one frame.
TEST(SyncEvents, the_largest_local_change_fits_one_peer_frame)
{
    std::string const entity_id = "0190a4b2-7c3e-7d41-9a55-1f2e3d4c5b6a";
    EventRecord record;
    record.device_id = Bytes(16, 0x11);
    // Both counters are large yet below 2^62, the value from which the intake refuses a counter.
    record.sequence = std::uint64_t { 1 } << 61;
    record.logical_clock = std::uint64_t { 1 } << 61;
    record.event_type = 2;
    record.entity_type = 1;
    record.entity_id = Bytes(entity_id.begin(), entity_id.end());
    record.created_at = 1'700'000'000'123;
    // The entity id and the payload share one limit, so the 36 characters of the id come off the
    // payload and the two add up to exactly MAX_CHANGE_BYTES.
    record.payload = Bytes(MAX_CHANGE_BYTES - entity_id.size(), 0x61);
    auto frame = wire::seal_sync_message(
        wire::SessionKey {}, wire::Nonce {}, WireId {}, { wire::encode_event_record(record) });
    ASSERT_TRUE(frame.has_value()) << frame.error();
    // The limit holds for the value alone, so the header's bytes are taken off the frame's size
    // first.
    EXPECT_LE(frame->size() - wire::FRAME_HEADER_SIZE, wire::MAX_FRAME_VALUE);
}

TEST(SyncEvents, event_time_reads_the_milliseconds_as_signed)
{
    // The record's field is unsigned but carries a signed count in the same bits, so 2^64 - 1 has
    // to come out as the last millisecond of 1969.
    struct Case {
        std::uint64_t ms;
        char const* text;
    };
    Case const cases[] {
        { 0, "1970-01-01T00:00:00+00:00" },
        { 1, "1970-01-01T00:00:00.001+00:00" },
        { 1'700'000'000'123, "2023-11-14T22:13:20.123+00:00" },
        { 951'782'400'000, "2000-02-29T00:00:00+00:00" },
        { std::numeric_limits<std::uint64_t>::max(), "1969-12-31T23:59:59.999+00:00" },  // -1 ms
        { std::uint64_t(-62'167'219'200'000), "0000-01-01T00:00:00+00:00" },
        { 10'413'792'000'000, "2300-01-01T00:00:00+00:00" },
        { 253'402'300'799'999, "9999-12-31T23:59:59.999+00:00" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(event_time_text(c.ms), c.text);
    }
    // Beyond the year 9999 (and before 0000) the current time stands in: a text of those years
    // would not read back when the event is carried on.
    for (std::int64_t ms : { std::int64_t(253'402'300'800'000), std::int64_t(-62'167'219'200'001),
             std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min() }) {
        SCOPED_TRACE(ms);
        auto text = event_time_text(std::uint64_t(ms));
        // The current time cannot be pinned to a value, so only the century is checked.
        EXPECT_TRUE(text.starts_with("20")) << text;
    }
}

TEST(SyncEvents, event_ids_round_trip_through_their_text)
{
    WireId id { 0x01, 0x8f, 0x3a, 0x00, 0xff, 0x10, 0x7a, 0xbc, 0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc };
    EXPECT_EQ(event_id_text(id), "018f3a00-ff10-7abc-8000-123456789abc");
    // Upper-case digits are read as well, although event_id_text writes lower case.
    EXPECT_EQ(wire_id_from_text("018F3A00-FF10-7ABC-8000-123456789ABC"), id);
    // In turn: no hyphens, one digit too few, a letter that is no hex digit, and a plus sign in
    // place of the last hyphen.
    for (auto const* bad : { "018f3a00ff107abc8000123456789abc", "018f3a00-ff10-7abc-8000-123456789ab",
             "018f3a00-ff10-7abc-8000-123456789abg", "018f3a00-ff10-7abc-8000+123456789abc" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(wire_id_from_text(bad), std::nullopt);
    }
}

TEST(SyncEvents, winner_order_compares_clock_then_device_bytes_then_sequence)
{
    EventOrder base { 5, { 0x01, 0x02 }, 9 };
    // The fields that come later point the other way, so only the deciding one explains the
    // result: clock 6 wins although its device bytes and its sequence are the smaller ones.
    EXPECT_GT((EventOrder { 6, { 0x00 }, 0 }), base);
    EXPECT_GT((EventOrder { 5, { 0x02, 0x00 }, 0 }), base);
    EXPECT_LT((EventOrder { 5, { 0x01 }, 99 }), base);  // a proper prefix sorts first
    EXPECT_GT((EventOrder { 5, { 0x01, 0x02, 0x00 }, 0 }), base);
    EXPECT_GT((EventOrder { 5, { 0x01, 0x02 }, 10 }), base);
    EXPECT_FALSE((EventOrder { 5, { 0x01, 0x02 }, 9 }) > base);                   // equal: the stored winner stays
    EXPECT_GT((EventOrder { 5, { 0x81 }, 0 }), (EventOrder { 5, { 0x7f }, 0 }));  // bytes are unsigned
}

TEST(SyncEvents, a_stored_row_becomes_the_record_that_carries_it)
{
    SyncEvent row;
    row.id = "018f3a00-ff10-7abc-8000-123456789abc";
    row.device_id = Bytes(16, 7);
    row.event_type = "COMMUNICATION_LOGGED";
    row.entity_type = "communication";
    row.entity_id = "c-1";
    row.payload = { 1, 2, 3 };
    row.sequence = 4;
    row.logical_clock = 11;
    // Finer than the record can carry: of the nine decimals the first three remain, which gives
    // 123 ms.
    row.created_at = "2023-11-14T22:13:20.123456789+00:00";
    auto record = event_record_from_row(row);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(event_id_text(record->event_id), row.id);
    EXPECT_EQ(record->event_type, 4);
    EXPECT_EQ(record->entity_type, 4);
    EXPECT_EQ(record->entity_id, (Bytes { 'c', '-', '1' }));
    EXPECT_EQ(record->created_at, 1'700'000'000'123u);
    EXPECT_EQ(record->sequence, 4u);
    EXPECT_EQ(record->logical_clock, 11u);

    // The stored text's instant, in whole milliseconds rounded down, for every year the texts show.
    struct Case {
        char const* text;
        std::int64_t ms;
    };
    // Down means towards the past, also before 1970: half a millisecond before the epoch is -0.5
    // ms and becomes -1, not 0. The 1677 time lies one nanosecond before the earliest that a
    // signed 64-bit count of nanoseconds can hold, so a conversion by way of such a count would
    // overflow.
    Case const times[] {
        { "1969-12-31T23:59:59.9995+00:00", -1 },
        { "0000-01-01T00:00:00+00:00", -62'167'219'200'000 },
        { "1677-09-21T00:12:43.145224191+00:00", -9'223'372'036'855 },
        { "2262-04-12T00:00:00+00:00", 9'223'372'800'000 },
        { "2300-01-01T00:00:00+00:00", 10'413'792'000'000 },
        { "9999-12-31T23:59:59.999999999+00:00", 253'402'300'799'999 },
    };
    for (auto const& c : times) {
        SCOPED_TRACE(c.text);
        row.created_at = c.text;
        EXPECT_EQ(event_record_from_row(row)->created_at, static_cast<std::uint64_t>(c.ms));
        EXPECT_EQ(event_time_text(static_cast<std::uint64_t>(c.ms)), format_rfc3339(from_unix_milliseconds(c.ms)));
    }
    row.created_at = "+10000-01-01T00:00:00+00:00";
    EXPECT_EQ(event_record_from_row(row).error(), "invalid date-time: +10000-01-01T00:00:00+00:00");
    // The row still has the unreadable time, yet the error names the entity type: the type is
    // checked before the time.
    row.entity_type = "person";
    EXPECT_EQ(event_record_from_row(row).error(), "unknown stored entity type: person");
}

}
}
