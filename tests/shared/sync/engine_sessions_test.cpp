// Real engines on loopback with their own encrypted databases, in the situations that used to
// hold a session or a stop: large batches written on both sides at once (TCP and the relay),
// stops at every wait, and peers that keep a listener from the others.
#include "sync/engine.h"

#include "child_process.h"
#include "fake_sign_in.h"
#include "raw_socket.h"
#include "silent_server.h"
#include "sync/wire/handshake.h"
#include "sync/wire/relay.h"
#include "sync/wire/tcp_transport.h"
#include "sync_devices.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

#include <functional>
#include <thread>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::sign_in;
using test::SyncDevice;

std::int64_t debtors(SyncDevice& device) { return device.database.count_rows("debtors"); }

// About 60 KB of notes, different for every debtor.
Json large_notes(std::string const& name)
{
    std::string notes;
    while (notes.size() < 60000)
        notes += fmt::format("{} call {}: promised to pay by the end of the month. ", name, notes.size());
    return Json { { "notes", notes } };
}

void write_large_debtors(SyncDevice& device, std::string const& prefix, int count)
{
    for (int i = 0; i < count; ++i) {
        auto name = prefix + std::to_string(i);
        device.add_debtor(name, large_notes(name));
    }
}

// Both write while their engines run, so each side's batches meet the other's on the wire.
TEST(SyncSessions, large_batches_written_on_both_sides_at_once_flow_over_tcp)
{
    SyncDevice listening, dialing;
    listening.limits = dialing.limits = SyncLimits {};  // the production write limit
    dialing.dial(listening.listen());
    ASSERT_TRUE(eventually([&] { return listening.status() == "synced" && dialing.status() == "synced"; }));

    std::thread other([&] { write_large_debtors(listening, "L", 100); });
    write_large_debtors(dialing, "D", 100);
    other.join();
    EXPECT_TRUE(eventually([&] { return debtors(listening) == 200 && debtors(dialing) == 200; }, 60s))
        << debtors(listening) << " and " << debtors(dialing);
    EXPECT_TRUE(eventually([&] { return listening.status() == "synced" && dialing.status() == "synced"; }));
}

// The receiver offers every event it took in back to the sender while the sender writes its
// next batch.
TEST(SyncSessions, a_one_sided_backlog_of_large_records_arrives_whole_over_tcp)
{
    SyncDevice listening, dialing;
    listening.limits = dialing.limits = SyncLimits {};
    write_large_debtors(dialing, "D", 300);
    dialing.dial(listening.listen());
    EXPECT_TRUE(eventually([&] { return debtors(listening) == 300; }, 60s)) << debtors(listening);
    EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; })) << dialing.status();
}

// Two session loops paired at the fake server's relay, each on its own engine connection.
TEST(SyncSessions, large_batches_written_on_both_sides_at_once_flow_through_the_relay)
{
    auto server = test::start_fake_server();
    ASSERT_TRUE(server) << server.error();
    SyncDevice left, right;
    auto left_id = device_id_hex(left.device_id);
    auto right_id = device_id_hex(right.device_id);
    wire::WireContext context;  // production limits, no stop: the loops end through their own flag

    auto waiter = wire::RelayPairingWaiter::register_listener(
        server->url, sign_in(server->url, "demo@tarnu.example", "demo"), left_id, context);
    ASSERT_TRUE(waiter) << waiter.error();
    Result<std::unique_ptr<wire::RelayFrameTransport>> dialed = fail("not dialed");
    std::thread dialer([&] {
        dialed = wire::open_relay(
            server->url, sign_in(server->url, "colleague@tarnu.example", "colleague"), right_id, left_id, context);
    });
    std::unique_ptr<wire::RelayFrameTransport> listened;
    eventually([&] {
        auto paired = waiter->poll();
        if (paired && *paired)
            listened = std::move(*paired);
        return listened != nullptr || !paired;
    });
    dialer.join();
    ASSERT_TRUE(listened);
    ASSERT_TRUE(dialed) << dialed.error();

    wire::SessionKey key;
    key.fill(0x5a);
    PeerSession left_session { Bytes(right.device_id.begin(), right.device_id.end()), std::move(listened), key };
    PeerSession right_session { Bytes(left.device_id.begin(), left.device_id.end()), std::move(*dialed), key };
    auto left_db = left.database.open_second_connection();
    auto right_db = right.database.open_second_connection();
    std::atomic<bool> stop { false };
    SyncStatusCell left_status, right_status;
    Result<SessionEnd> left_end = fail("not run"), right_end = fail("not run");
    std::thread left_loop([&] {
        left_end = exchange_events(left_db, left_session, test::SYNC_ORG, left.device_id, stop, left_status, {});
    });
    std::thread right_loop([&] {
        right_end = exchange_events(right_db, right_session, test::SYNC_ORG, right.device_id, stop, right_status, {});
    });

    std::thread other([&] { write_large_debtors(left, "L", 100); });
    write_large_debtors(right, "R", 100);
    other.join();
    EXPECT_TRUE(eventually([&] { return debtors(left) == 200 && debtors(right) == 200; }, 60s))
        << debtors(left) << " and " << debtors(right);
    stop = true;
    left_loop.join();
    right_loop.join();
    EXPECT_TRUE(left_end) << left_end.error();
    EXPECT_TRUE(right_end) << right_end.error();
}

struct StopCase {
    char const* situation;
    std::function<void(SyncDevice&)> arrange;  // starts the engine and brings it to the wait
};

// Production limits everywhere: each of these waits used to run to its time limit.
TEST(SyncSessions, stop_returns_promptly_in_every_engine_situation)
{
    test::SilentServer silent;
    std::optional<test::RawSocket> silent_client;
    SyncDevice peer;
    StopCase const cases[] = {
        { "discovery at an organization server that accepts and never answers",
            [&](SyncDevice& d) {
                d.start(DialMode { "token", device_id_hex(d.device_id), silent.url(), std::nullopt });
                auto before = silent.accepted();
                silent.wait_accepted(before + 1, std::chrono::seconds(5));
            } },
        { "listening with a connected client that says nothing",
            [&](SyncDevice& d) {
                auto address = d.listen();
                silent_client.emplace(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
            } },
        { "listening with the relay at a server that never answers",
            [&](SyncDevice& d) {
                auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
                ASSERT_TRUE(listener) << listener.error();
                d.start(ListenMode { "token", "127.0.0.1:1", silent.url(), device_id_hex(d.device_id),
                    std::make_shared<wire::TcpListener>(std::move(*listener)) });
            } },
        { "in a session with a peer",
            [&](SyncDevice& d) {
                d.add_debtor("Ann");
                peer.stop();
                peer.limits = SyncLimits {};
                peer.dial(d.listen());
                eventually([&] { return d.status() == "synced"; });
            } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.situation);
        SyncDevice device;
        device.limits = SyncLimits {};
        entry.arrange(device);
        std::this_thread::sleep_for(500ms);  // well into the wait
        auto started = Clock::now();
        device.stop();
        auto took = Clock::now() - started;
        // A second or so; the faults held the stop for the 15 or 30 s of a time limit.
        EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        silent_client.reset();
    }
}

// A listener that two dialers share serves both at once; sessions that end idle are dialed
// again, and every record reaches every device.
TEST(SyncSessions, three_devices_sharing_one_listener_all_receive_every_record)
{
    SyncDevice listening, first, second;
    for (auto* device : { &listening, &first, &second })
        device->limits.dial_idle_end = device->limits.listen_idle_end = 1500ms;
    listening.add_debtor("FromListener");
    first.add_debtor("FromFirst");
    second.add_debtor("FromSecond");
    auto address = listening.listen();
    first.dial(address);
    ASSERT_TRUE(eventually([&] { return debtors(first) == 2; }));
    second.dial(address);
    EXPECT_TRUE(
        eventually([&] { return debtors(listening) == 3 && debtors(first) == 3 && debtors(second) == 3; }, 30s))
        << debtors(listening) << ", " << debtors(first) << ", " << debtors(second);
}

// Idle sessions end and are dialed again, but a device with nothing left to exchange keeps
// showing "synced" throughout: the badge does not flicker to "connecting".
TEST(SyncSessions, an_idle_device_stays_synced_across_the_idle_ends_of_its_sessions)
{
    SyncDevice listening, dialing;
    // As in production, the dialer ends its idle sessions long before the listener would.
    for (auto* device : { &listening, &dialing }) {
        device->limits.dial_idle_end = 1s;
        device->limits.listen_idle_end = 120s;
    }
    listening.add_debtor("Ann");
    dialing.dial(listening.listen());
    ASSERT_TRUE(test::eventually([&] { return debtors(dialing) == 1 && dialing.status() == "synced"; }));
    std::set<std::string> seen;
    auto until = Clock::now() + 4s;  // several idle ends and new sessions
    while (Clock::now() < until) {
        seen.insert(dialing.status());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(seen, std::set<std::string> { "synced" });
}

// A peer that completes the handshake and then freezes: it neither reads nor answers.
TEST(SyncSessions, a_frozen_peer_holding_the_listener_is_dropped_and_the_next_dialer_is_served)
{
    SyncDevice listening, dialing;
    listening.add_debtor("Ann");
    auto address = listening.listen();
    auto frozen = wire::TcpFrameTransport::connect(address, {});
    ASSERT_TRUE(frozen) << frozen.error();
    DeviceId frozen_id {};
    frozen_id.fill(0x66);
    auto session = wire::run_initiator_handshake(**frozen, { test::SYNC_ORG, frozen_id, test::sync_test_key() });
    ASSERT_TRUE(session) << session.error();

    dialing.dial(address);
    EXPECT_TRUE(eventually([&] { return debtors(dialing) == 1; }, 20s));
}

// Connections that fail the handshake (a port scan needs no key) come before a real dialer;
// production limits on both sides, so the dialer gives up on a connection after 15 s.
TEST(SyncSessions, failed_handshakes_on_the_listening_port_do_not_keep_a_dialer_out)
{
    SyncDevice listening, dialing;
    listening.limits = dialing.limits = SyncLimits {};
    listening.add_debtor("Ann");
    auto address = listening.listen();
    auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    for (int i = 0; i < 5; ++i)
        test::RawSocket scan(port);  // connects and closes at once
    dialing.dial(address);
    EXPECT_TRUE(eventually([&] { return debtors(dialing) == 1; }, 25s));
}

}
}
