/*
 * Controls whether a message to a debtor may go out and records what became of it.
 * reserve_send_attempt first expires a stale recommendation, then checks the rules and writes a
 * reservation plus an IN_PROGRESS attempt holding a JSON snapshot of the message. The attempt
 * later becomes a confirmed success, a confirmed failure or uncertain, and an uncertain one is
 * settled through confirm_attempt_delivered or confirm_attempt_failed. Attempt, reservation and
 * recommendation rows change together in one immediate transaction, so an error before the commit
 * leaves them as they were. Repeating a recorded outcome is accepted, while a conflicting one
 * gives InconsistentFinalizedState.
 */
#include "delivery/send_safety.h"

#include "base/uuid.h"
#include "connectors/connector.h"
#include "connectors/local_record.h"
#include "copilot/debtor_snapshot.h"
#include "copilot/recommendation_store.h"
#include "json/json_text.h"
#include "json/strict_json.h"
#include "records/communications.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

// A state text other than the three settled ones reads as IN_PROGRESS (read_send_attempt_row), so
// it is swept and marked like IN_PROGRESS itself.
#define READS_AS_IN_PROGRESS "state NOT IN ('UNCERTAIN', 'CONFIRMED_SUCCESS', 'CONFIRMED_FAILURE')"

namespace tarnu {

using namespace send_safety_error;

namespace {

// Lets a function return a bare alternative such as OptOut: the argument converts to the
// SendSafetyError variant, and std::unexpected then converts to a SafetyResult whatever its value
// type is.
std::unexpected<SendSafetyError> refuse(SendSafetyError error)
{
    return std::unexpected<SendSafetyError>(std::move(error));
}

// Used when the stored rows do not allow the requested outcome, because the attempt, its
// reservation or its recommendation is missing or in a state the move may not start from.
std::unexpected<SendSafetyError> inconsistent(std::string const& attempt_id)
{
    return refuse(InconsistentFinalizedState { attempt_id });
}

// Counted from the recommendation's created_at, not from the moment it was accepted.
constexpr std::chrono::seconds RECOMMENDATION_LIFETIME { 259200 };  // 72 hours

}

// These texts are what the state column stores, and the SQL here spells the same words as
// literals, so changing one means changing both as well as attempt_state_from_text.
std::string_view attempt_state_text(AttemptState state)
{
    switch (state) {
    case AttemptState::InProgress:
        return "IN_PROGRESS";
    case AttemptState::ConfirmedSuccess:
        return "CONFIRMED_SUCCESS";
    case AttemptState::ConfirmedFailure:
        return "CONFIRMED_FAILURE";
    case AttemptState::Uncertain:
        return "UNCERTAIN";
    }
    // Reached only by a value outside the enumerators. It gives the same answer as
    // attempt_state_from_text does for an unknown text.
    return "IN_PROGRESS";
}

// The text is stored in release_reason and compared again by released_as. The contact limit query
// also has 'CONVERTED' as a literal, so a renamed value here would stop delivered messages from
// being counted.
std::string_view release_reason_text(ReleaseReason reason)
{
    return reason == ReleaseReason::Released ? "RELEASED" : "CONVERTED";
}

// std::visit picks one overload for each kind of error, so a new alternative in the variant needs
// its own overload here. Doubled braces in the fmt strings print as single ones: limit 3, window
// 168 and current 3 give "ContactLimitExceeded { limit: 3, window_hours: 168, current: 3 }".
std::string send_safety_error_debug(SendSafetyError const& error)
{
    struct Render {
        std::string operator()(ContactLimitExceeded const& e) const
        {
            return fmt::format("ContactLimitExceeded {{ limit: {}, window_hours: {}, current: {} }}", e.limit,
                e.window_hours, e.current);
        }
        std::string operator()(RecommendationNotAccepted const&) const { return "RecommendationNotAccepted"; }
        std::string operator()(RecommendationExpired const&) const { return "RecommendationExpired"; }
        std::string operator()(RecommendationSuperseded const& e) const
        {
            return "RecommendationSuperseded(" + debug_quoted(e.by) + ")";
        }
        std::string operator()(OptOut const& e) const
        {
            return fmt::format("OptOut {{ channel: {} }}", channel_debug(e.channel));
        }
        std::string operator()(ConnectorNotEnabled const&) const { return "ConnectorNotEnabled"; }
        std::string operator()(AttemptNotConfirmable const&) const { return "AttemptNotConfirmable"; }
        std::string operator()(AttemptNotFound const&) const { return "AttemptNotFound"; }
        std::string operator()(SnapshotMissing const&) const { return "SnapshotMissing"; }
        std::string operator()(SnapshotInvalid const&) const { return "SnapshotInvalid"; }
        std::string operator()(InconsistentFinalizedState const& e) const
        {
            return "InconsistentFinalizedState { attempt_id: " + debug_quoted(e.attempt_id) + " }";
        }
        std::string operator()(DbError const& e) const { return "DbError(" + debug_quoted(e.message) + ")"; }
    };
    return std::visit(Render {}, error);
}

// --- Snapshot ---------------------------------------------------------------------------------

SafetyResult<std::string> encode_send_attempt_snapshot(SendAttemptSnapshot const& snapshot)
{
    // The keys must match FIELDS in decode_send_attempt_snapshot, which reads with exact members,
    // so a field added on one side only makes later decoding fail. A missing subject is written as
    // null rather than left out.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["to"] = snapshot.to;
    value["subject"] = snapshot.subject ? nlohmann::ordered_json(*snapshot.subject) : nlohmann::ordered_json(nullptr);
    value["from"] = snapshot.from;
    value["final_body"] = snapshot.final_body;
    value["connector_code"] = snapshot.connector_code;
    value["channel"] = snapshot.channel;
    value["recommendation_id"] = snapshot.recommendation_id;
    value["debtor_id"] = snapshot.debtor_id;
    value["created_at"] = snapshot.created_at;
    try {
        return value.dump();  // throws on text that is not UTF-8
    } catch (nlohmann::json::exception const&) {
        return refuse(SnapshotInvalid {});
    }
}

SafetyResult<SendAttemptSnapshot> decode_send_attempt_snapshot(std::span<std::uint8_t const> bytes)
{
    static constexpr std::array<std::string_view, 9> FIELDS = { "to", "subject", "from", "final_body", "connector_code",
        "channel", "recommendation_id", "debtor_id", "created_at" };
    static constexpr std::array<std::string_view, 1> OPTIONAL_FIELDS = { "subject" };
    // The lambda gives TRY a place to return to with the general Result error. Bad JSON, a wrong
    // set of members and a wrong value type then all end as the single SnapshotInvalid below.
    auto decoded = [&]() -> Result<SendAttemptSnapshot> {
        auto parsed = TRY(parse_strict_json(bytes));
        auto values = TRY(RecordFields::read(parsed, "SendAttemptSnapshot", FIELDS,
            { .members = RecordMembers::Exact, .optional_fields = OPTIONAL_FIELDS }));
        SendAttemptSnapshot snapshot;
        snapshot.to = TRY(values.required_string("to"));
        snapshot.subject = TRY(values.optional_string("subject"));
        snapshot.from = TRY(values.required_string("from"));
        snapshot.final_body = TRY(values.required_string("final_body"));
        snapshot.connector_code = TRY(values.required_string("connector_code"));
        snapshot.channel = TRY(values.required_string("channel"));
        snapshot.recommendation_id = TRY(values.required_string("recommendation_id"));
        snapshot.debtor_id = TRY(values.required_string("debtor_id"));
        snapshot.created_at = TRY(values.required_string("created_at"));
        return snapshot;
    }();
    if (!decoded)
        return refuse(SnapshotInvalid {});
    return std::move(*decoded);
}

// --- Reads ------------------------------------------------------------------------------------

SafetyResult<std::optional<RecommendationState>> read_recommendation_state(
    Connection& db, std::string const& organization_id, std::string const& recommendation_id)
{
    // The organization is part of the lookup, so a recommendation of another organization looks
    // the same as one that does not exist: an empty optional, not an error.
    auto row
        = TRY(query_one(db, "SELECT status, superseded_by FROM recommendations WHERE id = ?1 AND organization_id = ?2",
            recommendation_id, organization_id));
    if (!row)
        return std::optional<RecommendationState>();
    RecommendationState state;
    state.status = TRY(row->text(0));
    state.superseded_by = TRY(row->optional_text(1));
    return std::optional<RecommendationState>(std::move(state));
}

namespace {

// Inverse of attempt_state_text for the three settled texts. Because the fallback is InProgress,
// an unknown text blocks a new send of the recommendation instead of being taken for a finished
// attempt.
AttemptState attempt_state_from_text(std::string_view text)
{
    if (text == "UNCERTAIN")
        return AttemptState::Uncertain;
    if (text == "CONFIRMED_SUCCESS")
        return AttemptState::ConfirmedSuccess;
    if (text == "CONFIRMED_FAILURE")
        return AttemptState::ConfirmedFailure;
    return AttemptState::InProgress;  // any other text too: it may still be in flight
}

// The state column of an attempt; none when there is no row.
SafetyResult<std::optional<AttemptState>> read_attempt_state(
    Connection& db, std::string const& organization_id, std::string const& attempt_id)
{
    auto row = TRY(query_one(
        db, "SELECT state FROM send_attempts WHERE id = ?1 AND organization_id = ?2", attempt_id, organization_id));
    if (!row)
        return std::optional<AttemptState>();
    return std::optional<AttemptState>(attempt_state_from_text(TRY(row->text(0))));
}

struct ReservationRelease {
    // Only its presence matters to released_as. The text is not parsed as a time.
    std::optional<std::string> released_at;
    std::optional<std::string> release_reason;
};

SafetyResult<std::optional<ReservationRelease>> read_reservation_release(
    Connection& db, std::string const& organization_id, std::string const& reservation_id)
{
    auto row = TRY(query_one(db,
        "SELECT released_at, release_reason FROM send_reservations WHERE id = ?1 AND organization_id = ?2",
        reservation_id, organization_id));
    if (!row)
        return std::optional<ReservationRelease>();
    ReservationRelease release;
    release.released_at = TRY(row->optional_text_lenient(0));
    release.release_reason = TRY(row->optional_text(1));
    return std::optional<ReservationRelease>(std::move(release));
}

// True only when the row exists, released_at is set and the reason matches. A missing row, an open
// reservation and one released for the other reason all give false, which lets callers tell a
// repeated call from a conflicting one.
bool released_as(std::optional<ReservationRelease> const& release, ReleaseReason reason)
{
    return release && release->released_at && release->release_reason == release_reason_text(reason);
}

// The window of a contact_limit_period text, in hours.
std::optional<std::int64_t> window_hours(std::string_view period)
{
    if (period == "DAY")
        return 24;
    if (period == "WEEK")
        return 168;
    // A month is a fixed 30 days, 30 * 24 = 720 hours, not a calendar month.
    if (period == "MONTH")
        return 720;
    // check_contact_limit turns this into an error that refuses the send, so a misspelt period
    // does not switch the limit off.
    return std::nullopt;
}

}

// Counts reservations, not delivered messages, so a send still in flight or uncertain already uses
// up a place. It writes nothing, so its answer holds only while the caller keeps other writers
// out, as reserve_send_attempt does with its immediate transaction.
SafetyResult<void> check_contact_limit(Connection& db, std::string const& organization_id, std::string const& debtor_id,
    ContactChannel channel, UtcTime now)
{
    auto rules = TRY(query_one(db,
        "SELECT contact_limit_enabled, contact_limit_count, contact_limit_period FROM compliance_rules WHERE id = 1"));
    if (!rules)
        return {};
    if (TRY(rules->integer(0)) == 0)
        return {};
    // From here on the limit is switched on, so a missing count or period is reported as an error.
    // Treating it as no limit would let messages through that the rule was meant to hold back.
    auto limit = TRY(rules->optional_integer(1));
    if (!limit)
        return refuse(DbError { "contact_limit_enabled = 1 but contact_limit_count is NULL" });
    auto period = TRY(rules->optional_text(2));
    if (!period)
        return refuse(DbError { "contact_limit_enabled = 1 but contact_limit_period is NULL" });
    auto hours = window_hours(*period);
    if (!hours)
        return refuse(DbError { fmt::format("unknown contact_limit_period: {}", *period) });

    // The window slides back from now and includes its start. reserve_send_attempt writes
    // reserved_at with the same formatter, which is what makes the text comparison in the query
    // meaningful.
    auto window_start = format_rfc3339(now - std::chrono::hours(*hours));
    // Open reservations and those released as CONVERTED count; those released as RELEASED, where
    // the send failed, do not. With three reservations in the window, one open, one CONVERTED and
    // one RELEASED, current is 2.
    auto current = TRY(count(db,
        "SELECT COUNT(*) FROM send_reservations WHERE organization_id = ?1 AND debtor_id = ?2 AND channel = ?3 "
        "AND reserved_at >= ?4 AND (released_at IS NULL OR release_reason = 'CONVERTED')",
        organization_id, debtor_id, channel_key(channel), window_start));
    // The reservation about to be made is not in the count yet, hence the >=. With a limit of 2, a
    // count of 1 passes and the new one becomes the second, while a count of 2 is refused. A limit
    // of 0 refuses every send.
    if (current >= *limit)
        return refuse(ContactLimitExceeded { *limit, *hours, current });
    return {};
}

namespace {

// The expiry check: RecommendationExpired (committed) when it is too old, changed or superseded;
// nothing when it may go on to the reservation.
SafetyResult<void> expire_if_stale(Connection& db, std::string const& organization_id, std::string const& debtor_id,
    std::string const& recommendation_id, UtcTime now)
{
    // Held in an optional so that it can be ended early, before the row is read again further
    // down.
    std::optional<Transaction> transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    std::optional<std::string> superseded_by;
    std::string created_at_text;
    std::string stored_hash;
    {
        auto row = TRY(query_one(db,
            "SELECT status, superseded_by, created_at, snapshot_hash FROM recommendations WHERE id = ?1 AND "
            "organization_id = ?2",
            recommendation_id, organization_id));
        if (!row)
            return refuse(RecommendationNotAccepted {});
        superseded_by = TRY(row->optional_text(1));
        created_at_text = TRY(row->text_lenient(2));
        stored_hash = TRY(row->text(3));
    }

    auto created_at = parse_rfc3339(created_at_text);
    if (!created_at)
        return refuse(DbError { "recommendation created_at unparseable" });
    // Built inside the transaction, so the hash describes the debtor as of the same database state
    // as the recommendation row. A hash that differs from the stored one means the data the
    // recommendation rested on has changed.
    auto current_hash = build_debtor_snapshot(db, organization_id, debtor_id);
    if (!current_hash)
        return refuse(DbError { store_error_debug(current_hash.error()) });

    // Any one of the three conditions is enough. The age test is strict: a recommendation created
    // on Monday at 10:00 still passes on Thursday at 10:00, exactly 72 hours later, and is expired
    // at 10:01.
    bool expired
        = now > *created_at + RECOMMENDATION_LIFETIME || *current_hash != stored_hash || superseded_by.has_value();
    if (!expired)
        return {};  // the transaction only read; it rolls back

    // The status condition limits the mark to ACCEPTED rows, so one that is already REJECTED or
    // SENT keeps its status and its decided_at.
    auto update = TRY(db.prepare("UPDATE recommendations SET status = 'EXPIRED', decided_at = ?1 WHERE "
                                 "organization_id = ?2 AND id = ?3 AND status = 'ACCEPTED'"));
    update.bind(1, format_rfc3339(now)).bind(2, organization_id).bind(3, recommendation_id);
    // The commit has to come before the error return. Leaving with the transaction open would roll
    // back the EXPIRED status that the caller is being told about.
    if (TRY(update.run()) == 1) {
        TRY(transaction->commit());
        return refuse(RecommendationExpired {});
    }
    // No ACCEPTED row matched, so there is nothing to keep, and the row is read afresh to find the
    // reason. The order of the tests decides what is reported: a row both EXPIRED and superseded
    // counts as expired.
    transaction.reset();
    auto state = TRY(read_recommendation_state(db, organization_id, recommendation_id));
    if (!state)
        return refuse(RecommendationNotAccepted {});
    if (state->status == "EXPIRED")
        return refuse(RecommendationExpired {});
    if (state->superseded_by)
        return refuse(RecommendationSuperseded { *state->superseded_by });
    // The update found no ACCEPTED row, so seeing that status now contradicts it and is reported
    // as a database error rather than as a plain refusal.
    if (state->status == "ACCEPTED")
        return refuse(DbError { "Phase 1 zero-row on ACCEPTED recommendation" });
    return refuse(RecommendationNotAccepted {});
}

// Whether the recommendation has an attempt whose outcome is not settled.
SafetyResult<bool> has_unsettled_attempt(
    Connection& db, std::string const& organization_id, std::string const& recommendation_id)
{
    // Excludes only the two confirmed states, so UNCERTAIN, IN_PROGRESS and any unknown text all
    // count as unsettled, in line with attempt_state_from_text.
    auto row = TRY(query_one(db,
        "SELECT 1 FROM send_attempts WHERE organization_id = ?1 AND recommendation_id = ?2 "
        "AND state NOT IN ('CONFIRMED_SUCCESS', 'CONFIRMED_FAILURE') LIMIT 1",
        organization_id, recommendation_id));
    return row.has_value();
}

}

// Returns the new attempt only after its rows are committed. Every check must pass first, and a
// refusal after the expiry step leaves neither a reservation nor an attempt behind.
SafetyResult<SendAttempt> reserve_send_attempt(Connection& db, std::string const& organization_id,
    std::string const& debtor_id, std::string const& recommendation_id, std::string const& connector_code,
    std::span<std::uint8_t const> snapshot, UtcTime now)
{
    // Runs in a transaction of its own because its EXPIRED mark must survive the refusal, whereas
    // a refusal in the transaction below is meant to undo everything.
    TRY(expire_if_stale(db, organization_id, debtor_id, recommendation_id, now));

    // Immediate takes the write lock before the first read, so concurrent calls run one after the
    // other and the second sees the rows of the first. With a plain read first, two calls under a
    // limit of 1 could both count 0 and both insert.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    // Read again because another writer may have changed the row between the two transactions.
    // This is also where a fresh recommendation that is not ACCEPTED is stopped, since
    // expire_if_stale lets it through whatever its status.
    auto state = TRY(read_recommendation_state(db, organization_id, recommendation_id));
    if (!state)
        return refuse(RecommendationNotAccepted {});
    if (state->superseded_by)
        return refuse(RecommendationSuperseded { *state->superseded_by });
    if (state->status != "ACCEPTED")
        return refuse(RecommendationNotAccepted {});
    // An attempt still IN_PROGRESS (its outcome never recorded) or UNCERTAIN may have reached the
    // debtor: the recommendation is not sent again until the agent has settled it.
    if (TRY(has_unsettled_attempt(db, organization_id, recommendation_id)))
        return refuse(RecommendationNotAccepted {});

    auto channel = channel_for_connector(connector_code);
    if (!channel)
        return refuse(ConnectorNotEnabled {});
    if (compliance_guard_check(db, organization_id, debtor_id, connector_code))
        return refuse(OptOut { *channel });  // the rollback discards the guard's audit row too
    TRY(check_contact_limit(db, organization_id, debtor_id, *channel, now));
    if (!TRY(load_enabled_connector(db, organization_id, connector_code)))
        return refuse(ConnectorNotEnabled {});

    auto const now_text = format_rfc3339(now);
    SendAttempt attempt;
    // The attempt and the reservation get separate ids. The attempt row carries both, which is how
    // a later outcome finds the reservation it has to release.
    attempt.id = uuid_v4();
    attempt.recommendation_id = recommendation_id;
    attempt.reservation_id = uuid_v4();
    attempt.debtor_id = debtor_id;
    attempt.organization_id = organization_id;
    attempt.connector_code = connector_code;
    attempt.attempted_at = now;
    attempt.state = AttemptState::InProgress;

    auto reservation = TRY(db.prepare("INSERT INTO send_reservations (id, organization_id, debtor_id, "
                                      "connector_code, channel, reserved_at, released_at, "
                                      "release_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL)"));
    reservation.bind(1, attempt.reservation_id).bind(2, organization_id).bind(3, debtor_id).bind(4, connector_code);
    reservation.bind(5, channel_key(*channel)).bind(6, now_text);
    TRY(reservation.run());
    auto insert = TRY(db.prepare(
        "INSERT INTO send_attempts (id, recommendation_id, reservation_id, debtor_id, organization_id, connector_code, "
        "attempted_at, state, finalized_at, payload_snapshot) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'IN_PROGRESS', NULL, "
        "?8)"));
    // The snapshot bytes are stored as given. They are decoded and compared with the attempt in
    // checked_snapshot, when a success is recorded.
    insert.bind(1, attempt.id).bind(2, recommendation_id).bind(3, attempt.reservation_id).bind(4, debtor_id);
    insert.bind(5, organization_id).bind(6, connector_code).bind(7, now_text).bind_blob(8, snapshot);
    TRY(insert.run());
    // Once committed, the IN_PROGRESS row outlives the process. If no outcome is ever recorded,
    // mark_interrupted_attempts_uncertain can still find it.
    TRY(transaction.commit());
    return attempt;
}

SafetyResult<SendAttempt> load_send_attempt(
    Connection& db, std::string const& organization_id, std::string const& attempt_id)
{
    auto found = TRY(query_one(db,
        "SELECT id, recommendation_id, reservation_id, debtor_id, organization_id, connector_code, attempted_at, "
        "state, "
        "finalized_at FROM send_attempts WHERE id = ?1 AND organization_id = ?2",
        attempt_id, organization_id));
    if (!found)
        return refuse(AttemptNotFound {});
    auto const& row = *found;
    SendAttempt attempt;
    attempt.id = TRY(row.text(0));
    attempt.recommendation_id = TRY(row.text(1));
    attempt.reservation_id = TRY(row.text(2));
    attempt.debtor_id = TRY(row.text(3));
    attempt.organization_id = TRY(row.text(4));
    attempt.connector_code = TRY(row.text(5));
    // A time that cannot be parsed does not fail the load: attempted_at falls back to a default
    // UtcTime, and finalized_at below stays unset. The state changes in this code do not depend on
    // either value.
    attempt.attempted_at = parse_rfc3339(TRY(row.text_lenient(6))).value_or(UtcTime {});
    attempt.state = attempt_state_from_text(TRY(row.text(7)));
    if (auto finalized = TRY(row.optional_text_lenient(8)))
        if (auto parsed = parse_rfc3339(*finalized))
            attempt.finalized_at = *parsed;
    return attempt;
}

// Goes by the suffix alone, so "demo-sms" gives the SMS type whatever stands before the dash. A
// code with none of the three suffixes is logged as a note.
std::string_view communication_type_for_connector(std::string_view connector_code)
{
    if (connector_code.ends_with("-email"))
        return communication_type_text(CommunicationType::EMAIL);
    if (connector_code.ends_with("-sms"))
        return communication_type_text(CommunicationType::SMS);
    if (connector_code.ends_with("-voice"))
        return communication_type_text(CommunicationType::CALL);
    return communication_type_text(CommunicationType::NOTE);
}

// --- Outcomes ---------------------------------------------------------------------------------

namespace {

// Sets the attempt's state when it is IN_PROGRESS or UNCERTAIN; another writer having reached
// the same final state already counts as done.
SafetyResult<void> finalize_attempt_row(Connection& db, std::string const& organization_id,
    std::string const& attempt_id, AttemptState final_state, std::string const& now_text)
{
    // Clearing payload_snapshot drops the message text once the outcome is settled, so whatever
    // needs the snapshot has to read it before this runs.
    auto update = TRY(db.prepare("UPDATE send_attempts SET state = ?1, finalized_at = ?2, payload_snapshot = NULL "
                                 "WHERE id = ?3 AND organization_id = ?4 AND state IN ('IN_PROGRESS', 'UNCERTAIN')"));
    update.bind(1, attempt_state_text(final_state)).bind(2, now_text).bind(3, attempt_id).bind(4, organization_id);
    if (TRY(update.run()) == 0) {
        // The state read is an optional, and an empty one equals no state, so a missing row is
        // reported as inconsistent too.
        if (TRY(read_attempt_state(db, organization_id, attempt_id)) != final_state)
            return inconsistent(attempt_id);
    }
    return {};
}

SafetyResult<void> release_reservation(Connection& db, std::string const& organization_id,
    std::string const& attempt_id, std::string const& reservation_id, ReleaseReason reason, std::string const& now_text)
{
    // Touches only an open reservation, so the first release keeps its time and reason. Releasing
    // again for the same reason is accepted, but a CONVERTED reservation cannot become RELEASED,
    // which would take a delivered message out of the contact count.
    auto update = TRY(db.prepare("UPDATE send_reservations SET released_at = ?1, release_reason = ?2 WHERE "
                                 "id = ?3 AND organization_id = ?4 AND released_at IS NULL"));
    update.bind(1, now_text).bind(2, release_reason_text(reason)).bind(3, reservation_id).bind(4, organization_id);
    if (TRY(update.run()) == 0) {
        if (!released_as(TRY(read_reservation_release(db, organization_id, reservation_id)), reason))
            return inconsistent(attempt_id);
    }
    return {};
}

}

// Records that a send may or may not have reached the debtor. The reservation stays open and so
// keeps counting toward the contact limit, and the snapshot is kept because
// confirm_attempt_delivered needs it. A repeated call changes nothing, while an attempt already
// confirmed either way is inconsistent.
SafetyResult<void> mark_attempt_uncertain(
    Connection& db, std::string const& organization_id, std::string const& attempt_id, UtcTime now)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    auto attempt = TRY(load_send_attempt(db, organization_id, attempt_id));
    if (attempt.state == AttemptState::Uncertain)
        return {};
    if (attempt.state != AttemptState::InProgress)
        return inconsistent(attempt_id);

    auto update = TRY(db.prepare("UPDATE send_attempts SET state = 'UNCERTAIN', finalized_at = NULL WHERE "
                                 "id = ?1 AND organization_id = ?2 AND " READS_AS_IN_PROGRESS));
    update.bind(1, attempt_id).bind(2, organization_id);
    if (TRY(update.run()) == 0) {
        if (TRY(read_attempt_state(db, organization_id, attempt_id)) != AttemptState::Uncertain)
            return inconsistent(attempt_id);
    }

    auto state = TRY(read_recommendation_state(db, organization_id, attempt.recommendation_id));
    if (!state)
        return inconsistent(attempt_id);
    // A superseded or EXPIRED recommendation keeps its status and the attempt is marked all the
    // same. Otherwise it has to be ACCEPTED, the status reserve_send_attempt required when it made
    // the attempt.
    if (!state->superseded_by && state->status != "EXPIRED") {
        if (state->status != "ACCEPTED")
            return inconsistent(attempt_id);
        auto move = TRY(
            db.prepare("UPDATE recommendations SET status = 'SEND_UNCERTAIN', decided_at = ?1 "
                       "WHERE organization_id = ?2 AND id = ?3 AND status = 'ACCEPTED' AND superseded_by IS NULL"));
        move.bind(1, format_rfc3339(now)).bind(2, organization_id).bind(3, attempt.recommendation_id);
        // No row moved, so the recommendation is read once more: being superseded or already
        // SEND_UNCERTAIN is fine, and anything else returns before the commit, which also undoes
        // the attempt's new state.
        if (TRY(move.run()) == 0) {
            auto again = TRY(read_recommendation_state(db, organization_id, attempt.recommendation_id));
            if (!again || !(again->superseded_by || again->status == "SEND_UNCERTAIN"))
                return inconsistent(attempt_id);
        }
    }
    TRY(transaction.commit());
    return {};
}

// Settles the attempt as not delivered and frees its place in the contact limit. The caller names
// the state it believes the attempt is in, so a call based on an outdated view is refused instead
// of overwriting a newer state.
SafetyResult<void> finalize_attempt_failure(Connection& db, std::string const& organization_id,
    std::string const& attempt_id, UtcTime now, AttemptState expected)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    auto attempt = TRY(load_send_attempt(db, organization_id, attempt_id));
    if (attempt.state == AttemptState::ConfirmedFailure) {
        // A repeated call: done when the first one released the reservation.
        if (released_as(
                TRY(read_reservation_release(db, organization_id, attempt.reservation_id)), ReleaseReason::Released))
            return {};
        return inconsistent(attempt_id);
    }
    if (attempt.state != expected)
        return inconsistent(attempt_id);

    auto state = TRY(read_recommendation_state(db, organization_id, attempt.recommendation_id));
    if (!state)
        return inconsistent(attempt_id);
    // Supersession is tested first because it outweighs the status: a replaced recommendation must
    // be REJECTED and stays so. Of the rest, only SEND_UNCERTAIN moves, back to ACCEPTED, so that
    // reserve_send_attempt can take it again. EXPIRED and ACCEPTED are left alone.
    if (state->superseded_by) {
        if (state->status != "REJECTED")
            return inconsistent(attempt_id);
    } else if (state->status == "SEND_UNCERTAIN") {
        // decided_at keeps the time the send became uncertain.
        auto move = TRY(db.prepare(
            "UPDATE recommendations SET status = 'ACCEPTED' "
            "WHERE organization_id = ?1 AND id = ?2 AND status = 'SEND_UNCERTAIN' AND superseded_by IS NULL"));
        move.bind(1, organization_id).bind(2, attempt.recommendation_id);
        if (TRY(move.run()) == 0) {
            auto again = TRY(read_recommendation_state(db, organization_id, attempt.recommendation_id));
            if (!again || !(again->superseded_by || again->status == "ACCEPTED"))
                return inconsistent(attempt_id);
        }
    } else if (state->status != "EXPIRED" && state->status != "ACCEPTED") {
        return inconsistent(attempt_id);
    }

    auto const now_text = format_rfc3339(now);
    // Both rows must change in this transaction. A settled attempt with an open reservation would
    // go on using up the debtor's contact limit, and a repeated call would find it inconsistent.
    TRY(finalize_attempt_row(db, organization_id, attempt_id, AttemptState::ConfirmedFailure, now_text));
    TRY(release_reservation(
        db, organization_id, attempt_id, attempt.reservation_id, ReleaseReason::Released, now_text));
    TRY(transaction.commit());
    return {};
}

namespace {

// The first communication that records the attempt's delivery; none when there is none.
SafetyResult<std::optional<std::string>> delivered_communication(Connection& db, SendAttempt const& attempt)
{
    auto row = TRY(query_one(db, "SELECT id FROM communications WHERE send_attempt_id = ?1 AND debtor_id = ?2 LIMIT 1",
        attempt.id, attempt.debtor_id));
    if (!row)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(row->text(0)));
}

// The stored snapshot, checked against the attempt, its reservation and its recommendation.
SafetyResult<SendAttemptSnapshot> checked_snapshot(
    Connection& db, std::string const& organization_id, SendAttempt const& attempt)
{
    std::optional<std::vector<std::uint8_t>> bytes;
    {
        // An empty column leaves bytes unset and ends as SnapshotMissing, which is what an attempt
        // finds once finalize_attempt_row has cleared it. SnapshotInvalid is kept for content that
        // is present but unusable.
        auto row
            = TRY(query_one(db, "SELECT payload_snapshot FROM send_attempts WHERE id = ?1 AND organization_id = ?2",
                attempt.id, organization_id));
        if (!row)
            return refuse(SnapshotMissing {});
        if (!row->is_null(0)) {
            auto read = row->blob(0);
            if (!read) {
                // A snapshot stored as text is the same bytes; any other kind is unusable.
                auto as_text = row->text(0);
                if (!as_text)
                    return refuse(SnapshotInvalid {});
                bytes.emplace(as_text->begin(), as_text->end());
            } else {
                bytes = std::move(*read);
            }
        }
    }
    if (!bytes)
        return refuse(SnapshotMissing {});
    auto snapshot = TRY(decode_send_attempt_snapshot(*bytes));

    // The logged communication takes its debtor, connector and body from the snapshot, so the
    // snapshot must describe the same send as the attempt row. Otherwise a message could be
    // recorded against the wrong debtor.
    if (snapshot.connector_code != attempt.connector_code || snapshot.recommendation_id != attempt.recommendation_id
        || snapshot.debtor_id != attempt.debtor_id)
        return refuse(SnapshotInvalid {});

    {
        // Looked up by id alone, so the organization is compared as data here. The next query is
        // limited to the organization and compares the debtor.
        auto by_id
            = TRY(query_one(db, "SELECT organization_id FROM send_reservations WHERE id = ?1", attempt.reservation_id));
        if (!by_id || TRY(by_id->text(0)) != organization_id)
            return refuse(SnapshotInvalid {});
    }
    {
        auto scoped
            = TRY(query_one(db, "SELECT debtor_id FROM send_reservations WHERE id = ?1 AND organization_id = ?2",
                attempt.reservation_id, organization_id));
        if (!scoped || TRY(scoped->text(0)) != snapshot.debtor_id)
            return refuse(SnapshotInvalid {});
    }
    // The channel is known twice, from the snapshot's own text and from the connector code. An
    // unknown value on either side, or two that differ, makes the snapshot unusable.
    auto named = channel_from_key(snapshot.channel);
    auto by_code = channel_for_connector(snapshot.connector_code);
    if (!named || !by_code || *named != *by_code)
        return refuse(SnapshotInvalid {});
    {
        auto recommendation
            = TRY(query_one(db, "SELECT debtor_id FROM recommendations WHERE id = ?1 AND organization_id = ?2",
                attempt.recommendation_id, organization_id));
        if (!recommendation || TRY(recommendation->text(0)) != attempt.debtor_id)
            return refuse(SnapshotInvalid {});
    }
    return snapshot;
}

}

// Settles the attempt as delivered and returns the id of the communication that records it. The
// recommendation's move, the communication, the attempt and the reservation are committed
// together, so a failure in any step leaves no logged message for an unsettled attempt.
SafetyResult<std::string> finalize_attempt_success(Connection& db, std::string const& organization_id,
    std::string const& attempt_id, std::string const& user_id, UtcTime now, AttemptState expected)
{
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    auto attempt = TRY(load_send_attempt(db, organization_id, attempt_id));
    if (attempt.state == AttemptState::ConfirmedSuccess) {
        // A repeated call answers with the communication the first one logged, and logs nothing.
        if (auto logged = TRY(delivered_communication(db, attempt)))
            return std::move(*logged);
        return inconsistent(attempt_id);
    }
    if (attempt.state != expected)
        return inconsistent(attempt_id);

    // Has to come before finalize_attempt_row, which clears the stored snapshot. A mismatch also
    // returns here before anything is written, so the attempt stays as it was.
    auto snapshot = TRY(checked_snapshot(db, organization_id, attempt));
    auto const now_text = format_rfc3339(now);

    auto state = TRY(read_recommendation_state(db, organization_id, attempt.recommendation_id));
    if (!state)
        return inconsistent(attempt_id);
    // A superseded recommendation must be REJECTED and stays so even though its message arrived.
    // ACCEPTED and SEND_UNCERTAIN move to SENT, while SENT and EXPIRED are left as they are, and
    // the delivery is still logged for all of these.
    if (state->superseded_by) {
        if (state->status != "REJECTED")
            return inconsistent(attempt_id);
    } else if (state->status == "ACCEPTED" || state->status == "SEND_UNCERTAIN") {
        auto move = TRY(db.prepare("UPDATE recommendations SET status = 'SENT', decided_at = ?1 "
                                   "WHERE organization_id = ?2 AND id = ?3 AND status IN "
                                   "('ACCEPTED', 'SEND_UNCERTAIN') AND superseded_by IS NULL"));
        move.bind(1, now_text).bind(2, organization_id).bind(3, attempt.recommendation_id);
        if (TRY(move.run()) == 0) {
            auto again = TRY(read_recommendation_state(db, organization_id, attempt.recommendation_id));
            if (!again || !(again->superseded_by || again->status == "SENT"))
                return inconsistent(attempt_id);
        }
    } else if (state->status != "SENT" && state->status != "EXPIRED") {
        return inconsistent(attempt_id);
    }

    CommunicationInput input;
    input.debtor_id = snapshot.debtor_id;
    input.type = std::string(communication_type_for_connector(snapshot.connector_code));
    input.direction = std::string(communication_direction_text(CommunicationDirection::OUTBOUND));
    input.content = snapshot.final_body;
    // Given the open transaction, so the communication is kept only if the steps below succeed
    // too. It carries the attempt id, by which delivered_communication finds it when the call is
    // repeated.
    auto communication
        = TRY(log_communication(transaction, organization_id, input, user_id, snapshot.connector_code, attempt.id));

    TRY(finalize_attempt_row(db, organization_id, attempt_id, AttemptState::ConfirmedSuccess, now_text));
    // CONVERTED closes the reservation but keeps it in the contact count, unlike the RELEASED of a
    // failed send.
    TRY(release_reservation(
        db, organization_id, attempt_id, attempt.reservation_id, ReleaseReason::Converted, now_text));
    TRY(transaction.commit());
    return std::move(communication.id);
}

SafetyResult<std::string> confirm_attempt_delivered(Connection& db, std::string const& organization_id,
    std::string const& attempt_id, std::string const& user_id, UtcTime now)
{
    // Expects UNCERTAIN, so an attempt still IN_PROGRESS is refused as inconsistent until it has
    // been marked. One already CONFIRMED_SUCCESS answers with its logged communication.
    return finalize_attempt_success(db, organization_id, attempt_id, user_id, now, AttemptState::Uncertain);
}

SafetyResult<void> confirm_attempt_failed(
    Connection& db, std::string const& organization_id, std::string const& attempt_id, UtcTime now)
{
    // Also accepts only an UNCERTAIN attempt, or one already recorded as failed with its
    // reservation released.
    return finalize_attempt_failure(db, organization_id, attempt_id, now, AttemptState::Uncertain);
}

// Takes every attempt that reads as in progress, in all organizations, as interrupted. It must not
// run while a send is under way: that attempt would turn UNCERTAIN, and an outcome reported with
// InProgress as the expected state would then be refused.
SafetyResult<InterruptedSweep> mark_interrupted_attempts_uncertain(Connection& db, UtcTime now)
{
    // The list is gathered in full and the statement closed before anything is marked, because
    // each mark opens its own transaction and changes the very rows this query selects.
    std::vector<std::pair<std::string, std::string>> interrupted;  // organization id, attempt id
    {
        auto statement = TRY(db.prepare(
            "SELECT organization_id, id FROM send_attempts WHERE " READS_AS_IN_PROGRESS " ORDER BY attempted_at, id"));
        while (TRY(statement.step()))
            interrupted.emplace_back(TRY(statement.text(0)), TRY(statement.text(1)));
    }
    // One attempt that cannot be marked must not leave the others sendable-looking.
    InterruptedSweep sweep;
    // Each attempt is marked in a separate transaction, so a failure rolls back that attempt alone
    // and is returned with its error. With three attempts where the second fails, marked holds the
    // first and third and failed holds the second.
    for (auto const& [organization_id, attempt_id] : interrupted) {
        if (auto marked = mark_attempt_uncertain(db, organization_id, attempt_id, now); marked)
            sweep.marked.push_back(attempt_id);
        else
            sweep.failed.emplace_back(attempt_id, std::move(marked.error()));
    }
    return sweep;
}

}
