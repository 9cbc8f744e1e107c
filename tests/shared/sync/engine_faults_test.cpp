// Two real engines on loopback with their own encrypted databases: what a peer refuses inside a
// batch, and events that wait for a record which arrives in a later batch.
#include "sync/engine.h"

#include "database/change_payloads.h"
#include "received_events.h"
#include "records/actions.h"
#include "records/communications.h"
#include "sync/wire/handshake.h"
#include "sync/wire/messages.h"
#include "sync/wire/tcp_transport.h"
#include "sync_devices.h"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::SYNC_ORG;
using test::SyncDevice;

std::int64_t count(SyncDevice& device, std::string_view table, std::string_view where = {})
{
    return device.database.count_rows(table, where);
}

TEST(SyncEngineFaults, a_batch_holding_refused_events_delivers_every_other_event)
{
    SyncDevice listening, dialing;
    for (int i = 0; i < 3; ++i)
        dialing.add_debtor("Own" + std::to_string(i));

    // Events of a third device that the dialing one carries on; the refused ones sit between
    // accepted ones of the same origin, so the delivery state must step over them.
    test::Origin other(0x42);
    auto kept_first = other.debtor_created("00000000-0000-4000-8000-000000000001", 3, "Kept1");
    auto malformed = other.event(SyncEventType::DebtorCreated, SyncEntityType::Debtor,
        "00000000-0000-4000-8000-000000000002", Bytes { 0x01 }, 4);
    auto unknown_field = other.updated(SyncEntityType::Debtor, "00000000-0000-4000-8000-000000000001",
        { FieldChange { "opt_out", std::string("true") } }, 5);
    auto bad_status = other.action_created(
        "00000000-0000-4000-8000-0000000000a1", "00000000-0000-4000-8000-000000000001", 6, "LOST");
    auto credential = other.event(SyncEventType::ConnectorCredentialReplaced, SyncEntityType::Connector, "resend-email",
        test::connector_text(payload_tag::CONNECTOR_CODE, "resend-email"), 7);
    auto kept_last = other.debtor_created("00000000-0000-4000-8000-000000000003", 8, "Kept2");
    std::vector<EventRecord> carried { kept_first, malformed, unknown_field, bad_status, credential, kept_last };
    for (auto const& record : carried)
        dialing.store_as_received(record);

    dialing.dial(listening.listen());
    EXPECT_TRUE(eventually([&] { return count(listening, "debtors") == 5; })) << count(listening, "debtors");
    // Refused events count as answered: nothing stays undelivered.
    EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; })) << dialing.status();

    EXPECT_EQ(count(listening, "sync_events"), 5);
    for (auto const* refused : { &malformed, &unknown_field, &bad_status, &credential }) {
        SCOPED_TRACE(event_id_text(refused->event_id));
        EXPECT_EQ(count(listening, "sync_events", "id = '" + event_id_text(refused->event_id) + "'"), 0);
    }
    EXPECT_EQ(count(listening, "actions"), 0);
    EXPECT_EQ(count(listening, "pending_events"), 0);
    EXPECT_EQ(count(listening, "debtors", "name IN ('Kept1', 'Kept2')"), 2);
    // Both watermarks of the third origin reached its last event: nothing is sent again.
    EXPECT_EQ(dialing.database.query_integer("SELECT max(watermark) FROM sync_delivery WHERE origin_device_id = X'"
                  + device_id_hex(other.device_id) + "'"),
        6);
}

TEST(SyncEngineFaults, events_parked_for_a_missing_debtor_are_applied_when_it_arrives_in_a_later_batch)
{
    SyncDevice listening, dialing;
    test::Origin other(0x42);
    std::string const debtor_id = "00000000-0000-4000-8000-0000000000d1";
    std::string const action_id = "00000000-0000-4000-8000-0000000000a1";
    std::string const note_id = "00000000-0000-4000-8000-0000000000c1";

    // The creation is made first (low clock) but reaches the dialing device only later.
    auto creation = other.debtor_created(debtor_id, 1, "Ann");
    auto rename = other.updated(SyncEntityType::Debtor, debtor_id, { FieldChange { "name", std::string("Anna") } }, 9);
    auto action = other.action_created(action_id, debtor_id, 3);
    auto close_action
        = other.updated(SyncEntityType::Action, action_id, { FieldChange { "status", std::string("COMPLETED") } }, 4);
    auto note = other.communication_logged(note_id, debtor_id, 5, "+15");
    for (auto const* record : { &rename, &action, &close_action, &note })
        dialing.store_as_received(*record);

    dialing.dial(listening.listen());
    ASSERT_TRUE(eventually([&] { return count(listening, "pending_events") == 4; }))
        << count(listening, "pending_events");
    EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; }));
    EXPECT_EQ(count(listening, "debtors"), 0);
    EXPECT_EQ(count(listening, "actions"), 0);

    // The creation follows in a batch of its own while the session runs.
    dialing.store_as_received(creation);
    ASSERT_TRUE(eventually([&] { return count(listening, "pending_events") == 0; }))
        << count(listening, "pending_events");
    EXPECT_TRUE(eventually([&] { return dialing.status() == "synced"; }));

    auto& db = listening.database;
    EXPECT_EQ(db.query_text("SELECT name FROM debtors WHERE id = '" + debtor_id + "'"), "Anna");
    EXPECT_EQ(db.query_text("SELECT status FROM actions WHERE id = '" + action_id + "'"), "COMPLETED");
    EXPECT_EQ(db.query_integer("SELECT duration FROM communications WHERE id = '" + note_id + "'"), 15);
    EXPECT_EQ(count(listening, "sync_events"), 5);
    // Each event was applied once, in winner order after its creation: the later changes won and
    // the values they replaced are the only conflicts kept.
    EXPECT_EQ(db.query_text("SELECT winning_event_id FROM entity_field_state WHERE entity_type = 'debtor' AND "
                            "field_name = 'name'"),
        event_id_text(rename.event_id));
    EXPECT_EQ(db.query_text("SELECT group_concat(entity_type || '.' || field_name || '=' || losing_value, ' ') FROM "
                            "(SELECT * FROM history_records ORDER BY entity_type)"),
        "action.status=PENDING debtor.name=Ann");
}

// The test plays the peer: it takes the engine's first batch and holds its acknowledgement.
TEST(SyncEngineFaults, an_unanswered_batch_is_not_repeated_every_cycle_and_its_acknowledgement_brings_the_next)
{
    SyncDevice dialing;
    dialing.limits.ack_wait = 5000ms;  // the test holds its answer for 2 s; a longer silence drops the peer
    dialing.limits.batches_in_flight = 1;  // one on its way at a time: the next waits for this answer
    for (int i = 0; i < 150; ++i)
        dialing.add_debtor("D" + std::to_string(i));
    auto listener = wire::TcpListener::bind("127.0.0.1:0", {});
    ASSERT_TRUE(listener) << listener.error();
    dialing.dial("127.0.0.1:" + std::to_string(listener->port()));

    std::unique_ptr<wire::TcpFrameTransport> peer;
    ASSERT_TRUE(eventually([&] {
        auto accepted = listener->accept();
        if (accepted && *accepted)
            peer = std::move(*accepted);
        return peer != nullptr;
    }));
    Bytes const peer_id(16, 0x77);
    auto key = test::sync_test_key();
    auto session = wire::run_responder_handshake(*peer, { SYNC_ORG, peer_id, key });
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(peer->set_read_timeout(100ms));

    // Batches read within `window`, until `enough` have come.
    auto batches_within = [&](std::chrono::milliseconds window, std::size_t enough) {
        std::vector<wire::SyncMessage> batches;
        auto deadline = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < deadline && batches.size() < enough) {
            auto frame = peer->read_frame();
            EXPECT_TRUE(frame) << frame.error();
            if (!frame || !*frame)
                continue;
            auto body = wire::open_sync_message(session->session_key, **frame);
            EXPECT_TRUE(body) << body.error();
            auto message = body ? wire::parse_sync_message(*body) : Result<wire::SyncMessage>(fail("not opened"));
            if (message)
                batches.push_back(std::move(*message));
        }
        return batches;
    };

    // Several of the engine's 500 ms cycles pass: the first batch is not queued again meanwhile.
    auto first = batches_within(2000ms, 10);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].events.size(), 100u);

    std::vector<AckOutcome> outcomes;
    for (auto const& event : first[0].events)
        outcomes.push_back({ event.event_id, IngestOutcome::Accepted });
    auto ack = wire::encode_sync_ack(session->session_key, wire::random_nonce(), first[0].message_id, outcomes);
    ASSERT_TRUE(ack) << ack.error();
    ASSERT_TRUE(peer->write_frame(*ack));

    auto second = batches_within(3000ms, 1);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(second[0].events.size(), 50u);
    EXPECT_EQ(second[0].events.front().sequence, 101u);
    dialing.stop();
}

}
}
