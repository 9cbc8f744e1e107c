// A frame that arrives slowly keeps its session, however long it takes while bytes keep coming,
// and its sender hears meanwhile that it arrives; a frame whose bytes stop is the peer gone
// silent. A real engine dials; the test plays the listening peer on loopback and sends one
// frame a slice at a time.
#include "played_peer.h"
#include "received_events.h"
#include "sync/wire/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::accept_engine;
using test::frames_from_engine;
using test::SyncDevice;
using Clock = std::chrono::steady_clock;

// One batch holding a debtor with a large note: a frame of about `size` bytes.
Bytes large_batch(wire::SessionKey const& key, std::size_t size)
{
    test::Origin origin(0x42);
    std::string data = "{\"note\":\"" + std::string(size, 'n') + "\"}";
    std::vector<Bytes> batch { wire::encode_event_record(origin.debtor_created(uuid_v4(), 1, "Slow", data)) };
    auto frame = wire::seal_sync_message(key, wire::random_nonce(), test::fresh_event_id(), batch);
    EXPECT_TRUE(frame) << frame.error();
    return frame ? *frame : Bytes {};
}

TEST(SyncEngineReads, a_frame_arriving_for_longer_than_every_limit_is_taken_in_and_its_sender_hears_meanwhile)
{
    SyncDevice dialing;
    dialing.limits.dial_idle_end = 1000ms;  // the frame takes several times as long
    dialing.limits.wire.read = 1000ms;
    auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
    ASSERT_TRUE(listener) << listener.error();
    dialing.dial("127.0.0.1:" + std::to_string(listener->port()));
    auto peer = accept_engine(*listener);
    ASSERT_TRUE(peer.transport);

    auto frame = large_batch(peer.key, 200 * 1000);
    std::size_t const slices = 30;  // one every 200 ms: 6 s in all
    std::size_t words = 0;
    for (std::size_t i = 0; i < slices; ++i) {
        auto begin = frame.size() * i / slices, end = frame.size() * (i + 1) / slices;
        // A bare slice goes out as it is: only the engine's reader puts the frame together.
        ASSERT_TRUE(peer.transport->write_frame(ByteView(frame).subspan(begin, end - begin)))
            << "the engine closed the connection after " << i << " slices";
        std::this_thread::sleep_for(200ms);
        for (auto const& sent : frames_from_engine(peer)) {
            if (wire::message_type(sent) == static_cast<std::uint16_t>(wire::SyncMessageType::SyncAck))
                continue;  // the answer to the whole frame
            auto body = wire::open_sync_message(peer.key, sent);
            ASSERT_TRUE(body) << body.error();
            auto message = wire::parse_sync_message(*body);
            ASSERT_TRUE(message) << message.error();
            EXPECT_TRUE(message->events.empty());
            ++words;
        }
    }
    // Word goes back every 2 s while the frame arrives.
    EXPECT_GE(words, 2u) << "the sender heard nothing while its frame arrived";
    EXPECT_TRUE(test::eventually(
        [&] {
            return count(dialing.database.db(), "SELECT count(*) FROM debtors WHERE name = 'Slow'").value_or(0) == 1;
        },
        10s));
    dialing.stop();
}

TEST(SyncEngineReads, a_frame_whose_bytes_stop_ends_the_session_after_the_read_limit)
{
    SyncDevice dialing;
    dialing.limits.dial_idle_end = 60000ms;  // not what ends it
    dialing.limits.wire.read = 1000ms;
    auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
    ASSERT_TRUE(listener) << listener.error();
    dialing.dial("127.0.0.1:" + std::to_string(listener->port()));
    auto peer = accept_engine(*listener);
    ASSERT_TRUE(peer.transport);

    auto frame = large_batch(peer.key, 10 * 1000);
    ASSERT_TRUE(peer.transport->write_frame(ByteView(frame).first(frame.size() / 2)));
    auto sent_at = Clock::now();
    // The engine drops the silent peer: its end of the connection closes.
    bool closed = test::eventually(
        [&] {
            auto read = peer.transport->read_frame();
            return !read;
        },
        20s);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - sent_at).count(), 15)
        << "the session waited for its idle end";
    dialing.stop();
}

}
}
