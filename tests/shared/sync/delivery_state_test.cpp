// What a device records of its deliveries to a peer, and the batches it collects from that record:
// an acknowledgement recorded whole gives the state it gives outcome by outcome, and a batch
// collected beside batches still on their way leaves out what they carry. A real encrypted
// database holding received events of two origins.
#include "received_events.h"
#include "sync/delivery_state.h"
#include "sync_devices.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace tarnu {
namespace {

using test::SyncDevice;

Bytes const PEER(16, 0x77);

// A device holding the events 1 to `count` of two origins, as received from elsewhere.
struct Holder {
    SyncDevice device;
    test::Origin first { 0x41 }, second { 0x42 };
    std::vector<EventRecord> first_events, second_events;

    explicit Holder(int count)
    {
        for (int i = 0; i < count; ++i) {
            first_events.push_back(first.debtor_created(uuid_v4(), 1));
            second_events.push_back(second.debtor_created(uuid_v4(), 1));
            device.store_as_received(first_events.back());
            device.store_as_received(second_events.back());
        }
    }

    // A second holder of the very same events.
    explicit Holder(Holder const& other)
        : first_events(other.first_events)
        , second_events(other.second_events)
    {
        for (auto const& events : { &first_events, &second_events }) {
            for (auto const& event : *events)
                device.store_as_received(event);
        }
    }

    Connection& db() { return device.database.db(); }
    ByteView local() const { return device.device_id; }

    // The peer's word on (origin 0 or 1, sequence) pairs, all in one acknowledgement.
    Result<void> acknowledge(std::vector<std::pair<int, std::uint64_t>> const& which)
    {
        std::vector<AckOutcome> outcomes;
        for (auto [origin, sequence] : which) {
            auto const& events = origin == 0 ? first_events : second_events;
            outcomes.push_back({ events.at(sequence - 1).event_id, IngestOutcome::Accepted });
        }
        return record_acknowledgements(db(), local(), PEER, outcomes);
    }

    std::pair<std::int64_t, std::set<std::int64_t>> state(int origin)
    {
        auto const& device_id = origin == 0 ? first.device_id : second.device_id;
        return { read_watermark(db(), local(), PEER, device_id), read_gap_set(db(), local(), PEER, device_id) };
    }
};

TEST(SyncDeliveryState, an_acknowledgement_recorded_whole_leaves_the_state_it_leaves_outcome_by_outcome)
{
    using Acks = std::vector<std::pair<int, std::uint64_t>>;
    struct Case {
        char const* order;
        Acks before;  // recorded first, one acknowledgement
        Acks acks;
    };
    Case const cases[] = {
        { "in order, one origin", {}, { { 0, 1 }, { 0, 2 }, { 0, 3 } } },
        { "the example's 5, 3, 4 over watermark 2", { { 0, 1 }, { 0, 2 } }, { { 0, 5 }, { 0, 3 }, { 0, 4 } } },
        { "backwards with holes left", {}, { { 0, 7 }, { 0, 5 }, { 0, 2 }, { 0, 1 } } },
        { "two origins interleaved", {}, { { 1, 2 }, { 0, 1 }, { 1, 1 }, { 0, 3 }, { 1, 4 }, { 0, 2 } } },
        { "repeats and sequences at or below the watermark", { { 0, 1 }, { 0, 2 }, { 0, 3 } },
            { { 0, 2 }, { 0, 5 }, { 0, 5 }, { 0, 1 }, { 0, 4 } } },
        { "filling the holes of an earlier one", { { 0, 2 }, { 0, 4 }, { 1, 3 } },
            { { 0, 3 }, { 1, 1 }, { 0, 1 }, { 1, 2 }, { 0, 6 } } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.order);
        Holder whole(8);
        Holder by_one(whole);
        ASSERT_TRUE(whole.acknowledge(entry.before));
        ASSERT_TRUE(by_one.acknowledge(entry.before));
        ASSERT_TRUE(whole.acknowledge(entry.acks));
        for (auto const& ack : entry.acks)
            ASSERT_TRUE(by_one.acknowledge({ ack }));
        for (int origin : { 0, 1 })
            EXPECT_EQ(whole.state(origin), by_one.state(origin)) << "origin " << origin;
    }
    // The example, spelled out: watermark 2, then 5, 3 and 4 leave watermark 5 and no holes.
    Holder holder(8);
    ASSERT_TRUE(holder.acknowledge({ { 0, 1 }, { 0, 2 } }));
    ASSERT_TRUE(holder.acknowledge({ { 0, 5 }, { 0, 3 } }));
    EXPECT_EQ(holder.state(0), (std::pair<std::int64_t, std::set<std::int64_t>> { 3, { 5 } }));
    ASSERT_TRUE(holder.acknowledge({ { 0, 4 } }));
    EXPECT_EQ(holder.state(0), (std::pair<std::int64_t, std::set<std::int64_t>> { 5, {} }));
}

std::set<std::int64_t> sequences_of(Batch const& batch, Bytes const& origin)
{
    auto found = batch.sequences.find(origin);
    return found == batch.sequences.end() ? std::set<std::int64_t> {} : found->second;
}

TEST(SyncDeliveryState, a_batch_collected_beside_batches_on_their_way_leaves_out_what_they_carry)
{
    Holder holder(12);
    auto const& first = holder.first.device_id;
    auto const& second = holder.second.device_id;
    BatchBudget room { 10, 1 << 20 };
    // The peer holds 3 of the first origin already.
    ASSERT_TRUE(holder.acknowledge({ { 0, 3 } }));

    auto one = collect_batch(holder.db(), holder.local(), PEER, room);
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one->records.size(), 10u);
    SentSequences in_flight = one->sequences;
    auto two = collect_batch(holder.db(), holder.local(), PEER, room, in_flight, true);
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->records.size(), 10u);
    for (auto const& [origin, sequences] : two->sequences) {
        for (auto sequence : sequences)
            EXPECT_FALSE(in_flight[origin].contains(sequence)) << "sequence " << sequence << " sent twice";
        in_flight[origin].insert(sequences.begin(), sequences.end());
    }
    auto three = collect_batch(holder.db(), holder.local(), PEER, { 100, 1 << 20 }, in_flight, true);
    ASSERT_TRUE(three) << three.error();
    for (auto const& [origin, sequences] : three->sequences)
        in_flight[origin].insert(sequences.begin(), sequences.end());
    // Together: everything the peer lacks, once, and nothing it holds.
    std::set<std::int64_t> all_but_3 { 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    std::set<std::int64_t> all { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    EXPECT_EQ(in_flight[first], all_but_3);
    EXPECT_EQ(in_flight[second], all);
    EXPECT_EQ(one->records.size() + two->records.size() + three->records.size(), 23u);
    auto none = collect_batch(holder.db(), holder.local(), PEER, room, in_flight, true);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->records.empty());

    // Beside others a batch keeps to the bytes they leave; alone, a first event larger goes all the same.
    BatchBudget tiny { 10, 8 };
    auto beside = collect_batch(holder.db(), holder.local(), PEER, tiny, {}, true);
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_TRUE(beside->records.empty());
    auto alone = collect_batch(holder.db(), holder.local(), PEER, tiny);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->records.size(), 1u);
    EXPECT_EQ(alone->bytes, alone->records.front().size());
    EXPECT_EQ(sequences_of(*alone, first).size() + sequences_of(*alone, second).size(), 1u);
}

}
}
