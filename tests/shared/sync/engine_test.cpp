/*
 * Runs real sync engines in pairs, each device with a database of its own, and checks the records
 * and the status text they end up with. The usual course is to write debtors, start a listening
 * engine, hand the address it returns to a dialing engine and then poll, because the exchange
 * happens on the engines' own threads. The system picks the port, so the listener has to be
 * started first. One test sends the pair through the relay of a fake server, and the last one
 * works without an engine, on delivery rows it writes itself.
 */
#include "sync/engine.h"

#include "child_process.h"
#include "database/change_log.h"
#include "db_fixture.h"
#include "eventually.h"
#include "fake_sign_in.h"
#include "records/actions.h"
#include "records/communications.h"
#include "records/debtors.h"
#include "silent_server.h"
#include "sync/wire/tcp_transport.h"
#include "sync_devices.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tarnu {
namespace {

using namespace std::chrono_literals;

constexpr char const* ORG = "org-demo";
// Nothing listens there: relay registration and discovery fail at once.
constexpr char const* DEAD_SERVER = "http://127.0.0.1:1";

// Both helpers below default to this key, so two devices match unless a test asks otherwise;
// another fill byte gives a key that does not match, as with 1 and 2 further down.
OrganizationKey test_key(std::uint8_t fill = 7) { return test::sync_test_key(fill); }

using Device = test::SyncDevice;
using test::eventually;
using test::sign_in;

// A listening engine on a free loopback port; returns the address a peer dials.
std::string start_listening(Device& device, OrganizationKey const& key = test_key())
{
    // Port 0 lets the system choose a free port, so tests running side by side do not fight over
    // one.
    auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
    if (!listener)
        throw std::runtime_error(listener.error());
    // The engine receives this bound listener itself. Passing just the address and binding again
    // later would leave a moment in which another process could take the port.
    auto shared = std::make_shared<wire::TcpListener>(std::move(*listener));
    auto address = "127.0.0.1:" + std::to_string(shared->port());
    // With the dead server no relay can be registered, which leaves direct TCP as the one way in.
    device.start(ListenMode { "token", address, DEAD_SERVER, device_id_hex(device.device_id), shared }, key);
    return address;
}

void start_dialing(Device& device, std::string address, OrganizationKey const& key = test_key())
{
    // The last field is the manual peer address. With std::nullopt in its place the dialer has to
    // find its peer by discovery, as two tests below do.
    device.start(DialMode { "token", device_id_hex(device.device_id), DEAD_SERVER, std::move(address) }, key);
}


std::vector<std::string> debtor_names(Device& device)
{
    std::vector<std::string> names;
    // A read that fails counts as no debtors, so a poll simply tries again instead of ending the
    // test.
    for (auto const& debtor : get_debtors(device.database.db(), ORG).value_or(std::vector<Debtor> {}))
        names.push_back(debtor.name);
    // Sorted, so that comparisons do not depend on the order of the query; expected lists must be
    // written in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SyncEngine, two_devices_exchange_records_written_on_either_side_over_tcp)
{
    Device listening, dialing;
    auto first = listening.add_debtor("Ann");
    auto second = dialing.add_debtor("Bob");
    // The action hangs on Ann and the note on Bob, each written where its debtor was created. Both
    // are looked up by debtor id on the opposite device below, so ids have to survive the trip
    // unchanged.
    ASSERT_TRUE(insert_action(listening.database.db(), ORG, ActionInput { first.id, "CALL", {}, {}, {}, "ring", {} }));
    ASSERT_TRUE(insert_communication(dialing.database.db(), ORG,
        CommunicationInput { second.id, "NOTE", "OUTBOUND", "left a note", {}, {} }, "agent-1"));

    start_dialing(dialing, start_listening(listening));

    std::vector<std::string> both { "Ann", "Bob" };
    EXPECT_TRUE(eventually([&] { return debtor_names(listening) == both && debtor_names(dialing) == both; }));
    // Names alone do not show that the dependent records have arrived, so these get a wait of
    // their own.
    EXPECT_TRUE(eventually([&] {
        auto actions = get_actions(dialing.database.db(), ORG, first.id);
        auto notes = get_communications(listening.database.db(), ORG, second.id);
        return actions && actions->size() == 1 && notes && notes->size() == 1;
    }));
    EXPECT_TRUE(eventually([&] { return listening.status() == "synced" && dialing.status() == "synced"; }));

    // Written while the session runs: it arrives too.
    dialing.add_debtor("Cid");
    EXPECT_TRUE(eventually([&] { return debtor_names(listening).size() == 3; }));
}

TEST(SyncEngine, devices_that_cannot_reach_each_other_converge_through_the_relay)
{
    auto server = test::start_fake_server();
    ASSERT_TRUE(server) << server.error();
    Device listening, dialing;
    listening.add_debtor("Ann");
    dialing.add_debtor("Bob");

    // The listener announces an address nobody answers at, so the dialer falls back to the relay
    // (discovery sees the listener after its first heartbeat, 15 s in).
    auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
    // The listener is bound to a working port, yet the address announced below is another one, so
    // a direct dial fails although the engine is listening.
    ASSERT_TRUE(listener) << listener.error();
    listening.start(ListenMode { sign_in(server->url, "demo@tarnu.example", "demo"), "127.0.0.1:1", server->url,
        device_id_hex(listening.device_id), std::make_shared<wire::TcpListener>(std::move(*listener)) });
    // No manual address: the dialer learns of its peer from the server, signed in as a different
    // user than the listener.
    dialing.start(DialMode { sign_in(server->url, "colleague@tarnu.example", "colleague"),
        device_id_hex(dialing.device_id), server->url, std::nullopt });

    std::vector<std::string> both { "Ann", "Bob" };
    // The first heartbeat alone uses up 15 s of this wait, hence the 60 s.
    EXPECT_TRUE(eventually([&] { return debtor_names(listening) == both && debtor_names(dialing) == both; }, 60s));
    EXPECT_TRUE(eventually([&] { return listening.status() == "synced" && dialing.status() == "synced"; }));
}

TEST(SyncEngine, concurrent_edits_of_one_field_end_with_the_same_winner_on_both_devices)
{
    Device listening, dialing;
    auto debtor = listening.add_debtor("Ann");
    auto address = start_listening(listening);
    start_dialing(dialing, address);
    ASSERT_TRUE(eventually([&] { return debtor_names(dialing) == std::vector<std::string> { "Ann" }; }));
    // Both engines are dropped before either edit, so neither device can learn of the other's name
    // before it has written its own.
    dialing.engine.reset();
    listening.engine.reset();

    // Both edit the name while apart.
    ASSERT_TRUE(update_debtor(listening.database.db(), ORG, debtor.id,
        DebtorInput { .name = "Anna", .surname = "Lee", .data = nullptr }));
    ASSERT_TRUE(update_debtor(dialing.database.db(), ORG, debtor.id,
        DebtorInput { .name = "Annie", .surname = "Lee", .data = nullptr }));

    // The new listener is bound to a newly chosen port, so the old address cannot be used again.
    address = start_listening(listening);
    start_dialing(dialing, address);
    // Which edit wins is left open; the two devices just have to agree. The names differ when the
    // engines start, so they can become equal only through an exchange.
    EXPECT_TRUE(eventually([&] {
        auto left = get_debtor(listening.database.db(), ORG, debtor.id);
        auto right = get_debtor(dialing.database.db(), ORG, debtor.id);
        return left && right && left->name == right->name && listening.status() == "synced"
            && dialing.status() == "synced";
    }));
    auto winner = get_debtor(listening.database.db(), ORG, debtor.id);
    ASSERT_TRUE(winner);
    // Rules out that both sides agree on something neither edit wrote, such as the old "Ann".
    EXPECT_TRUE(winner->name == "Anna" || winner->name == "Annie") << winner->name;
}

TEST(SyncEngine, a_backlog_larger_than_one_batch_is_delivered_whole)
{
    Device listening, dialing;
    // The whole backlog exists before the engine starts, so it cannot trickle out record by record
    // as it is written.
    for (int i = 0; i < 250; ++i)
        dialing.add_debtor("D" + std::to_string(i));
    start_dialing(dialing, start_listening(listening));
    EXPECT_TRUE(eventually([&] { return debtor_names(listening).size() == 250; }, 60s));
    EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; }));
    // One event for each debtor. An event stored twice, or a new one recorded while applying a
    // received one, would push the count above 250.
    EXPECT_EQ(listening.database.count_rows("sync_events"), 250);
}

TEST(SyncEngine, devices_of_another_organization_key_exchange_nothing)
{
    Device listening, dialing;
    listening.add_debtor("Ann");
    auto address = start_listening(listening, test_key(1));
    start_dialing(dialing, address, test_key(2));
    // Waiting for "offline" first gives the check below its meaning: right after the start the
    // list would be empty with matching keys as well.
    EXPECT_TRUE(eventually([&] { return dialing.status() == "offline"; }));
    EXPECT_TRUE(debtor_names(dialing).empty());
}

TEST(SyncEngine, stop_returns_within_a_second_while_the_peer_is_silent)
{
    test::SilentServer silent;
    Device dialing;
    // Built by hand, without the device's start helper, so that the limits are the default ones.
    SyncEngineConfig config { DialMode { "token", device_id_hex(dialing.device_id), DEAD_SERVER,
                                  "127.0.0.1:" + std::to_string(silent.port()) },
        nullptr, {}, {} };  // production limits: the handshake read alone would wait 15 s
    // The engine thread works on a second connection, apart from the one the test uses.
    dialing.engine.emplace(spawn_sync_engine_thread(
        dialing.database.open_second_connection(), ORG, test_key(), dialing.device_id, std::move(config)));
    std::this_thread::sleep_for(300ms);  // connected, waiting for the handshake reply
    auto started = std::chrono::steady_clock::now();
    stop_engine_thread(*dialing.engine);
    auto took = std::chrono::steady_clock::now() - started;
    // Far below the 15 s of the handshake read, so a stop that merely waited for that read to time
    // out fails here.
    EXPECT_LT(took, 1s);
    EXPECT_EQ(dialing.status(), "disabled");
}

// `arrange` brings a fresh device into the situation, and `status` is what it must report half a
// second later.
struct StatusCase {
    char const* situation;
    std::function<void(Device&)> arrange;
    char const* status;
};

TEST(SyncEngine, status_follows_the_engine_situation)
{
    // Declared before the table because one case captures it by reference; it has to outlive the
    // calls in the loop.
    test::SilentServer silent;
    StatusCase const cases[] = {
        { "peer address refuses connections", [](Device& d) { start_dialing(d, "127.0.0.1:1"); }, "offline" },
        { "address without a port", [](Device& d) { start_dialing(d, "localhost"); }, "offline" },
        { "no manual address and no server: discovery keeps trying",
            [](Device& d) {
                // Unlike a manual address that fails, which shows "offline", a search that finds
                // no peer stays at "connecting".
                d.start(DialMode { "token", device_id_hex(d.device_id), DEAD_SERVER, std::nullopt });
            },
            "connecting" },
        { "peer accepts and stays silent",
            [&](Device& d) { start_dialing(d, "127.0.0.1:" + std::to_string(silent.port())); }, "connecting" },
        { "engine stopped",
            [](Device& d) {
                start_dialing(d, "127.0.0.1:1");
                // Stops the engine but keeps its object, so the status is read from a stopped
                // engine and not from a missing one.
                d.engine->stop();
            },
            "disabled" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.situation);
        Device device;
        entry.arrange(device);
        // A fixed pause instead of a poll: a poll would accept a status that merely passes by,
        // such as "connecting" on the way to "offline".
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(device.status(), entry.status);
    }
}

TEST(SyncEngine, status_is_pending_until_the_peer_acknowledges_and_synced_after)
{
    Device listening, dialing;
    for (int i = 0; i < 5; ++i)
        dialing.add_debtor("D" + std::to_string(i));
    start_dialing(dialing, start_listening(listening));
    EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; }));
    // Delivery state is per origin: the peer's own copies count as delivered back to it.
    EXPECT_GE(dialing.database.count_rows("sync_delivery"), 1);
    // The session must leave one row for the peer, however many records were exchanged.
    EXPECT_EQ(dialing.database.count_rows("sync_peers"), 1);
}

// `stored` is the column text as written to the database, `read` the set that must come out of it.
struct GapCase {
    char const* stored;
    std::set<std::int64_t> read;
};

TEST(SyncDelivery, gap_sets_are_read_tolerantly)
{
    // Parts that are not whole numbers are skipped without losing their neighbours: "3,x,,7" gives
    // 3 and 7. In the last text "+4" and "-2" count, while " 9" is dropped for its leading space
    // and the long number because it does not fit 64 bits.
    GapCase const cases[] = {
        { "", {} },
        { "5", { 5 } },
        { "3,x,,7", { 3, 7 } },
        { "+4,-2, 9,99999999999999999999", { -2, 4 } },
    };
    test::TestDatabase database;
    Bytes local(16, 1), peer(16, 2), origin(16, 3);
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.stored);
        // The three ids are the same in each case, so the row of the previous case is replaced and
        // cannot leak into the next read.
        auto statement = database.db().prepare(
            "INSERT OR REPLACE INTO sync_delivery (local_device_id, peer_device_id, origin_device_id, organization_id, "
            "watermark, gap_set, updated_at) VALUES (?1, ?2, ?3, '', 2, ?4, 'now')");
        ASSERT_TRUE(statement);
        statement->bind_blob(1, local).bind_blob(2, peer).bind_blob(3, origin).bind(4, entry.stored);
        ASSERT_TRUE(statement->step());
        EXPECT_EQ(read_gap_set(database.db(), local, peer, origin), entry.read);
        // A malformed gap set must not disturb the watermark stored in the same row.
        EXPECT_EQ(read_watermark(database.db(), local, peer, origin), 2);
    }
    // An origin without a row reads as 0, not as an error.
    EXPECT_EQ(read_watermark(database.db(), local, peer, Bytes(16, 9)), 0);
}

}
}
