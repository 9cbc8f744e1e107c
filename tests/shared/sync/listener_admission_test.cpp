// A listening engine against peers that never prove the organization key: their handshakes take
// no session place, the oldest of them makes room for a newcomer, and none outlives the deadline,
// over TCP and through the relay. Real engines on loopback, the fake organization server for the
// relay; strangers are raw sockets and relay pairings that never finish their handshake.
#include "sync/engine.h"

#include "child_process.h"
#include "fake_sign_in.h"
#include "raw_socket.h"
#include "sync/wire/relay.h"
#include "sync_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RawSocket;
using test::SyncDevice;

std::int64_t debtors(SyncDevice& device) { return device.database.count_rows("debtors"); }

bool closed_by_peer(RawSocket& socket)
{
    std::uint8_t byte = 0;
    auto n = ::recv(socket.fd(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::uint16_t port_of(std::string const& address)
{
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Strangers connect and say nothing, from the hosts given (127.0.0.<n>), before a real dialer
// from 127.0.0.1 comes; the reads would wait a minute.
TEST(ListenerAdmission, strangers_over_tcp_hold_no_session_place_and_make_room_for_a_newcomer)
{
    struct Case {
        char const* name;
        std::size_t max_sessions, max_handshakes, per_source;
        std::vector<std::uint8_t> strangers;  // the last byte of each one's address, in order
        std::vector<bool> dropped;            // which of them the listener closed for the dialer
    };
    Case const cases[] = {
        { "a handshake in progress holds no session place", 1, 8, 4, { 2 }, { false } },
        { "a full listener drops the oldest handshake, not the newcomer", 8, 2, 2, { 2, 3 }, { true, false } },
        { "a full source gives up its own oldest, not another source's", 8, 8, 1, { 1, 2 }, { true, false } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice listening, dialing;
        listening.limits.wire.read = 60s;
        listening.limits.handshake_deadline = 60s;
        listening.limits.max_sessions = c.max_sessions;
        listening.limits.max_handshakes = c.max_handshakes;
        listening.limits.max_handshakes_per_source = c.per_source;
        listening.add_debtor("Ann");
        auto address = listening.listen();
        std::vector<std::unique_ptr<RawSocket>> strangers;
        for (auto host : c.strangers)
            strangers.push_back(std::make_unique<RawSocket>(port_of(address), (127u << 24) | host));

        dialing.dial(address);
        EXPECT_TRUE(eventually([&] { return debtors(dialing) == 1; }, 30s));
        for (std::size_t i = 0; i < strangers.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.dropped[i])
                EXPECT_TRUE(eventually([&] { return closed_by_peer(*strangers[i]); }, 10s));
            else
                EXPECT_FALSE(closed_by_peer(*strangers[i]));
        }
        dialing.stop();
        listening.stop();
    }
}

TEST(ListenerAdmission, a_handshake_that_keeps_dribbling_ends_at_the_deadline_not_at_each_reads_limit)
{
    SyncDevice listening;
    listening.limits.wire.read = 60s;
    listening.limits.handshake_deadline = 1s;
    auto address = listening.listen();
    RawSocket stranger(port_of(address));
    // A byte every 200 ms of a frame announced at 64 KiB: it keeps coming, it never completes.
    std::uint8_t const header[] = { 0, 1, 0, 1, 0, 0 };
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        std::uint8_t const byte = i < 6 ? header[i] : 0x5a;
        ::send(stranger.fd(), &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
        closed = closed_by_peer(stranger);
    }
    // Closed after about a second; the reads alone would have kept it a minute.
    EXPECT_TRUE(closed);
}

// A signed-in stranger pairs with the listener through the relay and says nothing.
TEST(ListenerAdmission, relay_pairings_that_prove_nothing_give_way_to_newer_ones_and_end_at_the_deadline)
{
    auto server = test::start_fake_server();
    ASSERT_TRUE(server) << server.error();
    auto token = test::sign_in(server->url, "colleague@tarnu.example", "colleague");
    std::atomic<bool> stop { false };
    SyncDevice listening;
    auto own = device_id_hex(listening.device_id);
    // Paired with the listener once its waiter is registered again after the last pairing.
    auto pair = [&](char const* stranger) {
        std::unique_ptr<wire::RelayFrameTransport> paired;
        eventually([&] {
            auto relay = wire::open_relay(server->url, token, stranger, own, { {}, &stop });
            if (relay)
                paired = std::move(*relay);
            return paired != nullptr;
        });
        return paired;
    };
    // Open while a read only times out; ended once the relay closes it with the listener's side.
    auto ended = [](wire::RelayFrameTransport& relay) { return !relay.read_frame(); };

    auto start = [&](std::chrono::milliseconds deadline, std::size_t bound) {
        listening.stop();
        listening.limits.wire.read = 60s;
        listening.limits.handshake_deadline = deadline;
        listening.limits.max_relay_handshakes = bound;
        auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
        ASSERT_TRUE(listener) << listener.error();
        listening.start(ListenMode {
            token, "127.0.0.1:1", server->url, own, std::make_shared<wire::TcpListener>(std::move(*listener)) });
    };
    {
        SCOPED_TRACE("a newer pairing drops the oldest");
        ASSERT_NO_FATAL_FAILURE(start(60s, 1));
        auto first = pair("5a5a5a5a5a5a5a5a5a5a5a5a5a5a0001");
        ASSERT_TRUE(first);
        auto second = pair("5a5a5a5a5a5a5a5a5a5a5a5a5a5a0002");
        ASSERT_TRUE(second);
        EXPECT_TRUE(eventually([&] { return ended(*first); }, 10s));
        EXPECT_FALSE(ended(*second));
    }
    {
        SCOPED_TRACE("a pairing ends at the deadline");
        ASSERT_NO_FATAL_FAILURE(start(1s, 8));
        auto silent = pair("5a5a5a5a5a5a5a5a5a5a5a5a5a5a0003");
        ASSERT_TRUE(silent);
        // After about a second; its reads alone would have waited a minute.
        EXPECT_TRUE(eventually([&] { return ended(*silent); }, 20s));
    }
    listening.stop();
}

}
}
