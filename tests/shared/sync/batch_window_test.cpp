// A session keeps several batches on their way at once, each carrying other events than the
// batches before it, and sends again exactly what the peer has not acknowledged once it hears
// nothing for the resend time; answers that come while it takes a long batch in make room for
// the next batch at once. A real engine dials; the test plays the listening peer on
// loopback, reading the engine's batches and answering them as it chooses.
#include "played_peer.h"
#include "received_events.h"
#include "sync/wire/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::accept_engine;
using test::PlayedPeer;
using test::SyncDevice;

struct SentBatch {
    WireId id {};
    std::vector<std::uint64_t> sequences;
    std::vector<WireId> event_ids;
};

// The batches the engine sends until they hold `events` events together.
std::vector<SentBatch> batches_until(PlayedPeer& peer, std::size_t events)
{
    std::vector<SentBatch> batches;
    std::size_t seen = 0;
    test::eventually(
        [&] {
            for (auto const& frame : test::frames_from_engine(peer)) {
                if (wire::message_type(frame) != static_cast<std::uint16_t>(wire::SyncMessageType::SyncMessage))
                    continue;
                auto body = wire::open_sync_message(peer.key, frame);
                auto message = body ? wire::parse_sync_message(*body) : fail(body.error());
                EXPECT_TRUE(message) << message.error();
                if (!message || message->events.empty())
                    continue;
                SentBatch& batch = batches.emplace_back();
                batch.id = message->message_id;
                for (auto const& event : message->events) {
                    batch.sequences.push_back(event.sequence);
                    batch.event_ids.push_back(event.event_id);
                }
                seen += message->events.size();
            }
            return seen >= events;
        },
        60s);
    return batches;
}

std::multiset<std::uint64_t> sequences_of(std::vector<SentBatch> const& batches)
{
    std::multiset<std::uint64_t> sequences;
    for (auto const& batch : batches)
        sequences.insert(batch.sequences.begin(), batch.sequences.end());
    return sequences;
}

std::multiset<std::uint64_t> range(std::uint64_t first, std::uint64_t last)
{
    std::multiset<std::uint64_t> sequences;
    for (auto sequence = first; sequence <= last; ++sequence)
        sequences.insert(sequence);
    return sequences;
}

void answer(PlayedPeer& peer, SentBatch const& batch)
{
    std::vector<AckOutcome> outcomes;
    for (auto const& id : batch.event_ids)
        outcomes.push_back({ id, IngestOutcome::Accepted });
    auto ack = wire::encode_sync_ack(peer.key, wire::random_nonce(), batch.id, outcomes);
    ASSERT_TRUE(ack) << ack.error();
    ASSERT_TRUE(peer.transport->write_frame(*ack));
}

// A device holding `events` changes of its own, dialing the test's port in batches of ten.
struct Dialing {
    SyncDevice device;
    std::optional<wire::TcpListener> listener;
    PlayedPeer peer;

    Dialing(int events, std::chrono::milliseconds resend_after)
    {
        device.limits.batch_events = 10;
        device.limits.resend_after = resend_after;
        device.limits.ack_wait = 600s;  // the peer's silence here is the test's, not a fault
        device.limits.dial_idle_end = 600s;
        for (int i = 0; i < events; ++i)
            device.add_debtor("Window" + std::to_string(i));
        auto bound = wire::TcpListener::bind("127.0.0.1:0", {});
        EXPECT_TRUE(bound) << bound.error();
        listener.emplace(std::move(*bound));
        device.dial("127.0.0.1:" + std::to_string(listener->port()));
        peer = accept_engine(*listener);
    }

    ~Dialing() { device.stop(); }
};

TEST(SyncBatchWindow, batches_on_their_way_together_carry_different_events_and_an_answered_one_never_comes_again)
{
    Dialing dialing(25, 600s);
    ASSERT_TRUE(dialing.peer.transport);

    // Nothing answered yet: every event is on its way once, in three batches.
    auto first = batches_until(dialing.peer, 25);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(sequences_of(first), range(1, 25));

    for (auto const& batch : first)
        answer(dialing.peer, batch);
    EXPECT_TRUE(test::eventually([&] { return dialing.device.status() == "synced"; })) << dialing.device.status();
    dialing.device.add_debtor("After");
    dialing.device.add_debtor("After too");
    EXPECT_EQ(sequences_of(batches_until(dialing.peer, 2)), range(26, 27));
}

TEST(SyncBatchWindow, unanswered_batches_go_out_again_smaller_carrying_exactly_what_was_not_acknowledged)
{
    Dialing dialing(25, 3000ms);
    ASSERT_TRUE(dialing.peer.transport);
    auto first = batches_until(dialing.peer, 25);
    ASSERT_EQ(first.size(), 3u);

    // Nothing heard for the resend time: what was in flight goes out again, five at a time, as
    // many batches as may be on their way at once.
    auto again = batches_until(dialing.peer, 20);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(sequences_of(again), range(1, 20));

    // A late answer of the first batch: its events are held and never sent again; the rest go
    // out again once the resend time passes without another word.
    answer(dialing.peer, first.front());
    auto rest = batches_until(dialing.peer, 15);
    EXPECT_EQ(sequences_of(rest), range(11, 25));
}

// The engine's frames in the order it sent them, until `done` says enough came.
std::vector<Bytes> frames_until(PlayedPeer& peer, std::function<bool(std::vector<Bytes> const&)> const& done)
{
    std::vector<Bytes> frames;
    test::eventually(
        [&] {
            for (auto& frame : test::frames_from_engine(peer))
                frames.push_back(std::move(frame));
            return done(frames);
        },
        60s);
    return frames;
}

TEST(SyncBatchWindow, an_answer_arriving_while_a_long_batch_is_taken_in_brings_the_next_batch_before_its_end)
{
    Dialing dialing(50, 600s);
    ASSERT_TRUE(dialing.peer.transport);
    auto first = batches_until(dialing.peer, 40);  // the window is full: ten events wait for an answer
    ASSERT_EQ(first.size(), 4u);

    // A batch that takes a while to take in, and the answer to the engine's first batch behind it.
    test::Origin origin(0x42);
    std::vector<Bytes> records;
    for (int i = 0; i < 400; ++i)
        records.push_back(wire::encode_event_record(origin.debtor_created(uuid_v4(), 1, "Long" + std::to_string(i))));
    auto long_id = test::fresh_event_id();
    auto long_batch = wire::seal_sync_message(dialing.peer.key, wire::random_nonce(), long_id, records);
    ASSERT_TRUE(long_batch) << long_batch.error();
    ASSERT_TRUE(dialing.peer.transport->write_frame(*long_batch));
    answer(dialing.peer, first.front());

    // In the order sent: the batch the answer made room for, then the long batch's answer.
    std::optional<std::size_t> next_at, long_answer_at;
    frames_until(dialing.peer, [&](std::vector<Bytes> const& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto type = wire::message_type(frames[i]);
            if (type == static_cast<std::uint16_t>(wire::SyncMessageType::SyncAck)) {
                auto ack = wire::decode_sync_ack(dialing.peer.key, frames[i]);
                if (ack && ack->acknowledged_message_id == long_id && !long_answer_at)
                    long_answer_at = i;
            } else if (auto body = wire::open_sync_message(dialing.peer.key, frames[i])) {
                auto message = wire::parse_sync_message(*body);
                if (message && !message->events.empty() && message->events.front().sequence == 41 && !next_at)
                    next_at = i;
            }
        }
        return next_at && long_answer_at;
    });
    ASSERT_TRUE(next_at && long_answer_at) << "the next batch or the long batch's answer never came";
    EXPECT_LT(*next_at, *long_answer_at) << "the next batch waited for the long batch's end";
}

}
}
