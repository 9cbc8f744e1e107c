/*
 * Checks how events that arrive from other devices enter a device's database: which ones are
 * refused, what an accepted one writes, and how the device's own counters follow. The cases build
 * records through an Origin, pass them to ingest_events or ingest_event on a real database, and
 * read the tables back. An accepted event is kept in sync_events and either changes its entity at
 * once or waits in pending_events until the entity it depends on arrives. The counters in
 * sync_state serve both the intake and local changes, so several cases set them by hand first. The
 * threaded cases use a second connection to watch or compete with a running intake.
 */
#include "sync/intake.h"

#include "database/change_log.h"
#include "db_fixture.h"
#include "received_events.h"
#include "records/debtors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace tarnu {
namespace {

using test::Origin;

constexpr char const* ORG = "org-demo";

class Intake : public ::testing::Test {
protected:
    test::TestDatabase database;
    // Two peers told apart by their device bytes, so a test can set events of different origins
    // against each other. GoogleTest builds the fixture anew for each test, so the database and
    // both origins start fresh.
    Origin remote { 0x01 };
    Origin other { 0x02 };

    // Returns the outcome codes alone, after checking that each answer carries the event id of the
    // record at the same position; callers can therefore compare codes by index. If the intake
    // fails, the failure is recorded, the test goes on and the list comes back empty, so a caller
    // has to check the size before indexing.
    std::vector<IngestOutcome> ingest(std::vector<EventRecord> const& records)
    {
        auto outcomes = ingest_events(database.db(), ORG, records);
        EXPECT_TRUE(outcomes) << outcomes.error();
        std::vector<IngestOutcome> codes;
        for (std::size_t i = 0; outcomes && i < outcomes->size(); ++i) {
            EXPECT_EQ((*outcomes)[i].event_id, records[i].event_id);
            codes.push_back((*outcomes)[i].outcome);
        }
        return codes;
    }

    // A failed call comes back as Rejected, which could equal the outcome a test expects, but the
    // failure recorded just before still makes that test fail.
    IngestOutcome ingest_one(EventRecord const& record)
    {
        auto outcome = ingest_event(database.db(), ORG, record);
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome.value_or(IngestOutcome::Rejected);
    }

    // The query needs no filter, because the tests use a single organization and the table then
    // holds one row.
    std::int64_t local_clock() { return database.query_integer("SELECT logical_clock FROM sync_state"); }
};

TEST_F(Intake, answers_every_event_of_a_batch_and_stores_only_the_accepted_ones)
{
    std::string const debtor = "11111111-2222-4333-8444-555555555555";
    auto created = remote.debtor_created(debtor, 3);
    // A different event placed on the device and sequence that the debtor's creation already
    // holds. Device and sequence together stand for one event, so this one must be refused,
    // whereas the creation sent a second time is only a duplicate.
    auto same_sequence = other.action_created("a-0", debtor, 4);
    same_sequence.device_id = created.device_id;
    same_sequence.sequence = created.sequence;

    struct Case {
        char const* what;
        // Called when the batch is filled, so the sequences that an Origin gives out follow the
        // order of the list.
        std::function<EventRecord()> make;
        IngestOutcome expected;
    };
    constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
    constexpr auto ABOVE_SIGNED = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
    constexpr auto SIGNED_MAX = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    // The bound is exclusive: 2^62 is already refused, and so are the signed maximum and
    // everything above it. The largest counter that passes is 2^62 - 1, which the test of far-off
    // counters below uses.
    constexpr auto COUNTER_LIMIT = std::uint64_t { 1 } << 62;
    std::vector<Case> const cases {
        { "a new debtor", [&] { return created; }, IngestOutcome::Accepted },
        { "the same event again", [&] { return created; }, IngestOutcome::Duplicate },
        { "event type 8",
            [&] {
                auto e = remote.debtor_created("d-8", 1);
                e.event_type = 8;
                return e;
            },
            IngestOutcome::Rejected },
        { "event type 0",
            [&] {
                auto e = remote.debtor_created("d-0", 1);
                e.event_type = 0;
                return e;
            },
            IngestOutcome::Rejected },
        { "event type 0x0101",
            [&] {
                auto e = remote.debtor_created("d-0", 1);
                // The low byte alone is 1, so a cut to one byte would turn this into another code.
                // The whole value has to be compared.
                e.event_type = 0x0101;
                return e;
            },
            IngestOutcome::Rejected },
        { "entity type 2",
            [&] {
                auto e = remote.debtor_created("d-2", 1);
                e.entity_type = 2;
                return e;
            },
            IngestOutcome::Rejected },
        { "a clock above the signed range", [&] { return remote.debtor_created("d-c", ABOVE_SIGNED); },
            IngestOutcome::Rejected },
        { "a sequence above the signed range",
            [&] {
                auto e = remote.debtor_created("d-s", 1);
                e.sequence = U64_MAX;
                return e;
            },
            IngestOutcome::Rejected },
        { "a clock at the signed maximum", [&] { return remote.debtor_created("d-cm", SIGNED_MAX); },
            IngestOutcome::Rejected },
        { "a clock of 2^62", [&] { return remote.debtor_created("d-c62", COUNTER_LIMIT); }, IngestOutcome::Rejected },
        { "a sequence at the signed maximum",
            [&] {
                auto e = remote.debtor_created("d-sm", 1);
                e.sequence = SIGNED_MAX;
                return e;
            },
            IngestOutcome::Rejected },
        { "a sequence of 2^62",
            [&] {
                auto e = remote.debtor_created("d-s62", 1);
                e.sequence = COUNTER_LIMIT;
                return e;
            },
            IngestOutcome::Rejected },
        { "an entity id that is not UTF-8",
            [&] {
                auto e = remote.debtor_created("d-u", 1);
                // The byte 0xff occurs nowhere in valid UTF-8, and entity ids are kept as text.
                e.entity_id = { 'd', 0xff };
                return e;
            },
            IngestOutcome::Rejected },
        { "an empty name", [&] { return remote.debtor_created("d-n", 1, ""); }, IngestOutcome::Rejected },
        { "a payload that does not decode",
            [&] {
                auto e = remote.debtor_created("d-p", 1);
                e.payload.pop_back();
                return e;
            },
            IngestOutcome::Rejected },
        { "an unknown field",
            [&] {
                return remote.updated(SyncEntityType::Debtor, debtor, { { "opt_out", "true" } }, 5);
            },
            IngestOutcome::Rejected },
        { "a change to a connector entity",
            [&] {
                return remote.updated(SyncEntityType::Connector, "resend", { { "name", "x" } }, 5);
            },
            IngestOutcome::Rejected },
        { "deleted set to TRUE",
            [&] {
                // The only value taken for this field is the exact text "true". Other spellings,
                // "false" and a missing value are refused, so an update can delete a debtor but
                // cannot bring one back.
                return remote.updated(SyncEntityType::Debtor, debtor, { { "deleted", "TRUE" } }, 5);
            },
            IngestOutcome::Rejected },
        { "deleted set to false",
            [&] {
                return remote.updated(SyncEntityType::Debtor, debtor, { { "deleted", "false" } }, 5);
            },
            IngestOutcome::Rejected },
        { "deleted without a value",
            [&] {
                return remote.updated(SyncEntityType::Debtor, debtor, { { "deleted", std::nullopt } }, 5);
            },
            IngestOutcome::Rejected },
        { "a name without a value breaks NOT NULL",
            [&] {
                // The debtor exists by now, so the change gets as far as the table and fails on
                // its constraint. That failure counts as a refusal of this event, not as a fault
                // of the database that would end the batch.
                return remote.updated(SyncEntityType::Debtor, debtor, { { "name", std::nullopt } }, 6);
            },
            IngestOutcome::Rejected },
        { "another event on a taken origin sequence", [&] { return same_sequence; }, IngestOutcome::Rejected },
        { "an action moved to a debtor that does not exist",
            [&] {
                // The action itself is unknown here, so the update is parked and its foreign key
                // is not tested yet. What happens once the action arrives is checked in
                // drops_a_parked_event_that_can_never_apply_and_keeps_the_creation.
                return other.updated(SyncEntityType::Action, "a-missing-debtor", { { "debtor_id", "nobody" } }, 7);
            },
            IngestOutcome::Accepted },
        { "an invalid action status", [&] { return remote.action_created("a-s", debtor, 5, "DONE"); },
            IngestOutcome::Rejected },
        { "tier TIER3",
            [&] {
                return remote.event(SyncEventType::ConnectorEnabled, SyncEntityType::Connector, "resend",
                    test::connector_enabled_payload("resend", "TIER3", "k", "{}"), 5);
            },
            IngestOutcome::Rejected },
        { "tier tier1",
            [&] {
                return remote.event(SyncEventType::ConnectorEnabled, SyncEntityType::Connector, "resend",
                    test::connector_enabled_payload("resend", "tier1", "k", "{}"), 5);
            },
            IngestOutcome::Rejected },
        { "an empty credential",
            [&] {
                return remote.event(SyncEventType::ConnectorEnabled, SyncEntityType::Connector, "resend",
                    test::connector_enabled_payload("resend", "TIER1", "", "{}"), 5);
            },
            IngestOutcome::Rejected },
        { "a credential replacement",
            [&] {
                Bytes payload = test::connector_text(0x6001, "resend");
                for (auto const& part : { test::connector_text(0x6003, "k"), test::connector_text(0x6004, "{}") })
                    payload.insert(payload.end(), part.begin(), part.end());
                // The length of 8 announced here has to match the number appended next, or the
                // field would not decode.
                put_tlv_header(payload, 0x6007, 8);
                put_u64(payload, 1);
                return remote.event(
                    SyncEventType::ConnectorCredentialReplaced, SyncEntityType::Connector, "resend", payload, 5);
            },
            IngestOutcome::Rejected },
        { "a deletion that is set to true",
            [&] {
                return remote.updated(SyncEntityType::Debtor, debtor, { { "deleted", "true" } }, 8);
            },
            IngestOutcome::Accepted },
        { "a communication with an empty debtor id is parked",
            [&] { return remote.communication_logged("c-1", "", 9); }, IngestOutcome::Accepted },
    };
    // All cases travel in one batch, so a refusal in the middle must neither stop the events after
    // it nor undo those before it. The order matters too: the creation comes first because later
    // updates need its debtor.
    std::vector<EventRecord> batch;
    std::vector<IngestOutcome> expected;
    for (auto const& c : cases) {
        batch.push_back(c.make());
        expected.push_back(c.expected);
    }
    auto outcomes = ingest(batch);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(outcomes[i], expected[i]) << cases[i].what;

    // The four accepted events: the creation, the parked action update, the deletion and the
    // parked communication. Parked events are in the log as well, while refused and repeated ones
    // leave no row.
    EXPECT_EQ(database.count_rows("sync_events"), 4);
    EXPECT_EQ(database.query_text("SELECT deleted FROM debtors WHERE id = '" + debtor + "'"), "true");
    // Deletion only marks the row, so the name can still be read, and the refused update without a
    // name has not touched it.
    EXPECT_EQ(database.query_text("SELECT name FROM debtors WHERE id = '" + debtor + "'"), "Ann");
    EXPECT_EQ(database.count_rows("pending_events"), 2);  // the action update and the communication
    EXPECT_EQ(database.count_rows("local_connectors"), 0);
}

TEST_F(Intake, stores_the_event_as_received_with_its_own_clock_and_time)
{
    auto event = remote.debtor_created("d-1", 42);
    // Zero is a real time, the first moment of 1970, and must not be taken for a missing one that
    // the current time would replace.
    event.created_at = 0;
    ASSERT_EQ(ingest_one(event), IngestOutcome::Accepted);
    auto stored = list_sync_events(database.db());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    auto const& row = stored->front();
    EXPECT_EQ(row.id, event_id_text(event.event_id));
    EXPECT_EQ(row.organization_id, ORG);
    EXPECT_EQ(row.device_id, event.device_id);
    EXPECT_EQ(row.event_type, "DEBTOR_CREATED");
    EXPECT_EQ(row.entity_type, "debtor");
    EXPECT_EQ(row.entity_id, "d-1");
    EXPECT_EQ(row.payload, event.payload);
    EXPECT_EQ(row.logical_clock, 42);
    EXPECT_EQ(row.created_at, "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(database.query_text("SELECT created_at FROM debtors WHERE id = 'd-1'"), "1970-01-01T00:00:00+00:00");
    // The device's row is made on first need.
    EXPECT_EQ(database.count_rows("sync_state"), 1);
    // One past the event's clock of 42, so that the next local change is ordered after the event
    // it may build on.
    EXPECT_EQ(local_clock(), 43);
}

TEST_F(Intake, moves_the_local_clock_to_the_larger_of_itself_and_remote_plus_one)
{
    // Makes the row in sync_state; without it the update below would match nothing and the clock
    // would not be set.
    ASSERT_TRUE(ensure_device_id(database.db(), ORG));
    database.exec("UPDATE sync_state SET logical_clock = 10");
    struct Case {
        std::uint64_t remote_clock;
        std::int64_t expected;
    };
    constexpr auto JUMP = std::uint64_t { 1 } << 32;
    // Each case starts from the clock the one before left. From 10, a remote 4 changes nothing, 10
    // gives 11 and 11 gives 12; then 3 leaves it at 12. The last one is exactly 2^32 above 12, the
    // largest step allowed, and gives 2^32 + 13.
    for (auto const& c : { Case { 4, 10 }, Case { 10, 11 }, Case { 11, 12 }, Case { 3, 12 },
             Case { 12 + JUMP, std::int64_t(JUMP) + 13 } }) {
        SCOPED_TRACE(c.remote_clock);
        ASSERT_EQ(ingest_one(remote.debtor_created(uuid_v4(), c.remote_clock)), IngestOutcome::Accepted);
        EXPECT_EQ(local_clock(), c.expected);
    }
    database.exec("UPDATE sync_state SET logical_clock = 10");
    auto refused = remote.debtor_created("d-x", 50);
    refused.event_type = 8;
    EXPECT_EQ(ingest_one(refused), IngestOutcome::Rejected);
    auto duplicate = remote.debtor_created("d-y", 60);
    ASSERT_EQ(ingest_one(duplicate), IngestOutcome::Accepted);
    // The first arrival moved the clock to 61. Set back to 10, it shows whether the repeat moves
    // it again.
    database.exec("UPDATE sync_state SET logical_clock = 10");
    EXPECT_EQ(ingest_one(duplicate), IngestOutcome::Duplicate);
    EXPECT_EQ(local_clock(), 10);
}

// A counter far above this device's own would leave its next changes numbered where no peer
// takes them in; a step of up to 2^32 is taken.
TEST_F(Intake, counters_far_above_this_devices_own_are_refused)
{
    // This passes the fixed bound of 2^62, so where it is refused the reason is its distance from
    // the device's own counter.
    constexpr auto LARGEST = (std::uint64_t { 1 } << 62) - 1;
    constexpr auto JUMP = std::uint64_t { 1 } << 32;
    constexpr std::int64_t CLOCK = 1000;
    constexpr std::int64_t SEQUENCE = 10;

    // A device that has taken nothing in yet writes nothing for it, not even its counters' row.
    EXPECT_EQ(ingest_one(remote.debtor_created(uuid_v4(), LARGEST)), IngestOutcome::Rejected);
    EXPECT_EQ(database.count_rows("sync_state"), 0);

    auto own_id = ensure_device_id(database.db(), ORG);
    ASSERT_TRUE(own_id);
    Origin self { 0 };
    // Gives the origin this device's own id, so its records look like the device's own changes
    // coming back from a peer. Only such records can move the device's sequence counter.
    self.device_id.assign(own_id->begin(), own_id->end());
    auto with_sequence = [](EventRecord record, std::uint64_t sequence) {
        record.sequence = sequence;
        return record;
    };
    struct Case {
        char const* what;
        EventRecord record;
        IngestOutcome expected;
        std::int64_t clock_after;
        std::int64_t sequence_after;
    };
    // The clock is measured against the local one whoever sent the event: 1000 + 2^32 is taken and
    // moves the clock one past it, one more is refused. A sequence is measured only when it is the
    // device's own, since another origin's does not feed the local counter; there 2^62 - 1 passes.
    // An own sequence of 10 + 2^32 is taken and becomes the counter itself, without the plus one.
    // These sequence cases carry clock 5, below 1000, so the clock stays put.
    Case const cases[] {
        { "a clock just under the counters' bound", remote.debtor_created(uuid_v4(), LARGEST), IngestOutcome::Rejected,
            CLOCK, SEQUENCE },
        { "a clock 2^32 above", remote.debtor_created(uuid_v4(), CLOCK + JUMP), IngestOutcome::Accepted,
            CLOCK + JUMP + 1, SEQUENCE },
        { "a clock 2^32 + 1 above", remote.debtor_created(uuid_v4(), CLOCK + JUMP + 1), IngestOutcome::Rejected, CLOCK,
            SEQUENCE },
        { "another origin's sequence just under the bound", with_sequence(remote.debtor_created(uuid_v4(), 5), LARGEST),
            IngestOutcome::Accepted, CLOCK, SEQUENCE },
        { "an own sequence 2^32 above", with_sequence(self.debtor_created(uuid_v4(), 5), SEQUENCE + JUMP),
            IngestOutcome::Accepted, CLOCK, SEQUENCE + JUMP },
        { "an own sequence 2^32 + 1 above", with_sequence(self.debtor_created(uuid_v4(), 5), SEQUENCE + JUMP + 1),
            IngestOutcome::Rejected, CLOCK, SEQUENCE },
        { "an own sequence just under the bound", with_sequence(self.debtor_created(uuid_v4(), 5), LARGEST),
            IngestOutcome::Rejected, CLOCK, SEQUENCE },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // An accepted case moves the counters by up to 2^32, so both are set back before each one;
        // otherwise the distances in the table would no longer hold.
        database.exec(fmt::format("UPDATE sync_state SET logical_clock = {}, sequence_counter = {}", CLOCK, SEQUENCE));
        auto stored = database.count_rows("sync_events");
        EXPECT_EQ(ingest_one(c.record), c.expected);
        EXPECT_EQ(local_clock(), c.clock_after);
        EXPECT_EQ(database.query_integer("SELECT sequence_counter FROM sync_state"), c.sequence_after);
        // A refused event leaves the log as it was, just as it leaves the counters.
        EXPECT_EQ(database.count_rows("sync_events"), stored + (c.expected == IngestOutcome::Accepted ? 1 : 0));
    }
}

TEST_F(Intake, parks_events_until_their_entity_arrives_then_applies_them_in_winner_order)
{
    std::string const debtor = uuid_v4();
    std::string const action = uuid_v4();
    // Everything about the debtor arrives before the debtor itself.
    auto status_late = remote.updated(SyncEntityType::Action, action, { { "status", "CANCELLED" } }, 9);
    // Clock 8 against 9 for status_late, yet later in the batch: the order of arrival is the
    // reverse of the winner order, so the replay cannot lean on it.
    auto status_early = other.updated(SyncEntityType::Action, action, { { "status", "COMPLETED" } }, 8);
    auto renamed = other.updated(SyncEntityType::Debtor, debtor, { { "surname", "Moe" } }, 7);
    auto outcomes = ingest({ status_late, status_early, renamed, remote.action_created(action, debtor, 5),
        remote.communication_logged(uuid_v4(), debtor, 6, "30") });
    EXPECT_EQ(outcomes, std::vector<IngestOutcome>(5, IngestOutcome::Accepted));
    EXPECT_EQ(database.count_rows("pending_events"), 5);
    // The rename, the action's creation and the communication wait for the debtor. The two status
    // changes wait for the action, which is itself still parked.
    EXPECT_EQ(database.count_rows("pending_events",
                  "reason = 'ENTITY_NOT_YET_PRESENT' AND depends_on_entity_type = "
                  "'debtor' AND depends_on_entity_id = '"
                      + debtor + "'"),
        3);
    EXPECT_EQ(database.count_rows("pending_events", "depends_on_entity_type = 'action'"), 2);
    EXPECT_EQ(database.count_rows("actions"), 0);
    EXPECT_EQ(database.count_rows("sync_events"), 5);

    // One arrival sets off a chain: the debtor releases the action's creation, and the action in
    // turn releases its two status changes. The intake has to go on until nothing more can be
    // released, or the status changes would stay parked.
    EXPECT_EQ(ingest_one(remote.debtor_created(debtor, 4)), IngestOutcome::Accepted);
    EXPECT_EQ(database.count_rows("pending_events"), 0);
    EXPECT_EQ(database.query_text("SELECT surname FROM debtors WHERE id = '" + debtor + "'"), "Moe");
    EXPECT_EQ(database.query_text("SELECT status FROM actions WHERE id = '" + action + "'"), "CANCELLED");
    EXPECT_EQ(database.query_integer("SELECT duration FROM communications WHERE debtor_id = '" + debtor + "'"), 30);
    // In winner order COMPLETED (clock 8) first took over from the creation, then lost to CANCELLED.
    EXPECT_EQ(database.query_text("SELECT losing_value FROM history_records WHERE entity_id = '" + action
                  + "' AND field_name = 'status'"),
        "COMPLETED");
    EXPECT_EQ(database.query_text("SELECT winning_event_id FROM history_records WHERE entity_id = '" + action
                  + "' AND field_name = 'status'"),
        event_id_text(status_late.event_id));
    auto winner = read_entity_field_state(database.db(), "action", action, "status");
    // The outer check says that the read worked, the inner one that a winner is on record.
    ASSERT_TRUE(winner && *winner);
    EXPECT_EQ((*winner)->winning_event_id, event_id_text(status_late.event_id));
}

TEST_F(Intake, drops_a_parked_event_that_can_never_apply_and_keeps_the_creation)
{
    std::string const debtor = uuid_v4();
    std::string const action = uuid_v4();
    // Accepted while parked; once the action exists its debtor_id change breaks the foreign key.
    ASSERT_EQ(ingest_one(remote.updated(SyncEntityType::Action, action, { { "debtor_id", "nobody" } }, 9)),
        IngestOutcome::Accepted);
    ASSERT_EQ(ingest_one(remote.debtor_created(debtor, 1)), IngestOutcome::Accepted);
    // This creation releases the parked change, which then fails. The failure belongs to the
    // parked event alone: the creation is still accepted, the action keeps its debtor, and the
    // parked row is removed so that it is not tried again.
    EXPECT_EQ(ingest_one(remote.action_created(action, debtor, 2)), IngestOutcome::Accepted);
    EXPECT_EQ(database.query_text("SELECT debtor_id FROM actions WHERE id = '" + action + "'"), debtor);
    EXPECT_EQ(database.count_rows("pending_events"), 0);
}

TEST_F(Intake, an_own_event_received_back_moves_the_sequence_past_it)
{
    auto own_id = ensure_device_id(database.db(), ORG);
    ASSERT_TRUE(own_id);
    Origin self { 0 };
    self.device_id.assign(own_id->begin(), own_id->end());
    self.next_sequence = 5;
    // The device's counter is still below 5 here. If it stayed there, a later local change could
    // be given sequence 5, which already belongs to this event.
    ASSERT_EQ(ingest_one(self.debtor_created("d-own", 5)), IngestOutcome::Accepted);
    EXPECT_EQ(database.query_integer("SELECT sequence_counter FROM sync_state"), 5);
    // A remote event of the same sequence does not move it.
    remote.next_sequence = 9;
    ASSERT_EQ(ingest_one(remote.debtor_created("d-remote", 6)), IngestOutcome::Accepted);
    EXPECT_EQ(database.query_integer("SELECT sequence_counter FROM sync_state"), 5);

    // The append takes part in a transaction that the caller opens and commits. An immediate one
    // takes the write lock at the start, before the counters are read.
    auto transaction = Transaction::begin(database.db(), TransactionKind::Immediate);
    ASSERT_TRUE(transaction);
    auto appended = append_sync_event(database.db(), ORG, SyncEventType::EntityUpdated, SyncEntityType::Debtor, "d-own",
        encode_entity_update_payload({ { "name", "Bo" } }), { "name" });
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_TRUE(transaction->commit());
    // One past the received 5; the other origin's 9 has played no part.
    EXPECT_EQ(database.query_integer("SELECT sequence FROM sync_events WHERE id = '" + *appended + "'"), 6);
}

TEST_F(Intake, a_database_fault_fails_the_batch_but_keeps_what_was_committed)
{
    // Only the parking insert names this column, so only the second event meets the fault.
    database.exec("ALTER TABLE pending_events RENAME COLUMN added_at TO parked_at");
    // Three events in order: the first applies, the second must be parked because its debtor is
    // absent, and the third would apply but comes after the fault. The counts of 1 below show that
    // the first stays committed and that the third is not tried.
    auto first = remote.debtor_created("d-1", 1);
    auto parked = remote.action_created("a-1", "absent-debtor", 2);
    auto after = remote.debtor_created("d-2", 3);
    std::vector<EventRecord> batch { first, parked, after };
    auto outcomes = ingest_events(database.db(), ORG, batch);
    ASSERT_FALSE(outcomes);
    EXPECT_EQ(outcomes.error(), "table pending_events has no column named added_at");
    EXPECT_EQ(database.count_rows("sync_events"), 1);
    EXPECT_EQ(database.count_rows("debtors"), 1);
    // The failed event's transaction has to be closed again, since SQLite refuses to begin another
    // one inside it and the connection would be of no more use for writes.
    EXPECT_FALSE(database.db().in_transaction());
}

TEST_F(Intake, a_stop_ends_a_long_batch_between_two_events_and_keeps_what_was_committed)
{
    std::vector<EventRecord> batch;
    // Long enough that the stop, raised after about ten events, arrives well before the end of the
    // batch.
    for (int i = 0; i < 20'000; ++i)
        batch.push_back(remote.debtor_created(uuid_v4(), i + 1));

    // With the flag already raised, the intake ends before the first event. The batch is therefore
    // still entirely new to the database and can be used again for the second run.
    std::atomic<bool> stop { true };
    auto before = ingest_events(database.db(), ORG, batch, &stop);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "stop requested");
    EXPECT_EQ(database.count_rows("sync_events"), 0);

    stop = false;
    // The test's own connection is busy with the intake on this thread, so the other thread looks
    // through one of its own. It sees only committed rows, which means that ten visible events are
    // ten that a stop must not take back.
    auto watcher = database.open_second_connection();
    std::thread stopper([&] {
        // Once the intake is under way, as a stop request meets it.
        while (watcher.query_integer("SELECT count(*) FROM sync_events").value_or(0) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
    });
    auto during = ingest_events(database.db(), ORG, batch, &stop);
    // The join comes before the fatal checks: a failing ASSERT leaves the function at once, and
    // destroying a thread that was not joined ends the whole program.
    stopper.join();
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), "stop requested");
    auto stored = database.count_rows("sync_events");
    EXPECT_GE(stored, 10);
    EXPECT_LT(stored, std::int64_t(batch.size()));
    // An event and the change it makes are committed together, so the stop leaves no event without
    // its debtor.
    EXPECT_EQ(database.count_rows("debtors"), stored);
}

// The engine takes in a long backlog, batch after batch, on its own connection while the agent
// writes on the application's connection: every agent write gets the write lock within its
// busy timeout.
TEST_F(Intake, agent_writes_get_their_turn_while_a_long_backlog_comes_in)
{
    // Each side writes through its own connection, so the two compete for the database's write
    // lock as separate writers.
    auto engine_connection = database.open_second_connection();
    std::atomic<bool> done { false };
    std::atomic<int> taken { 0 };
    std::thread engine([&] {
        Origin origin { 0x05 };
        // The flag is looked at only between batches, so after the last agent write the thread
        // still finishes the batch of 100 it is in.
        while (!done) {
            std::vector<EventRecord> batch;
            for (int i = 0; i < 100; ++i)
                batch.push_back(origin.debtor_created(uuid_v4(), origin.next_sequence));
            auto outcomes = ingest_events(engine_connection, ORG, batch);
            if (!outcomes)
                break;
            taken += int(outcomes->size());
        }
    });
    // Waits for the first batch to be through, so that the agent's writes meet an intake already
    // at work and not an idle database.
    while (taken == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Paced like an agent; a locked-out write waits out the 5 s busy timeout, so a few suffice.
    constexpr int WRITES = 10;
    std::vector<std::string> failures;
    // Ends after two failures, because each one may have waited out the whole busy timeout.
    for (int i = 0; i < WRITES && failures.size() < 2; ++i) {
        auto written
            = insert_debtor(database.db(), ORG,
                DebtorInput { .name = "Agent" + std::to_string(i), .surname = "Lee", .data = nullptr });
        if (!written)
            failures.push_back(written.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Ends the thread before the results are judged; it uses variables of this function, which
    // must outlive it.
    done = true;
    engine.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " agent writes failed, the first with: "
                                  << (failures.empty() ? "" : failures.front());
    EXPECT_GT(taken, 0);
}

TEST_F(Intake, an_empty_batch_writes_nothing)
{
    // An empty batch is a success with an empty list, and it does not even create the counters'
    // row, which is made on first need.
    auto outcomes = ingest_events(database.db(), ORG, {});
    ASSERT_TRUE(outcomes);
    EXPECT_TRUE(outcomes->empty());
    EXPECT_EQ(database.count_rows("sync_state"), 0);
}

}
}
