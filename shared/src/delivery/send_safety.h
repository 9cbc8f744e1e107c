// send_safety: the bookkeeping that lets an accepted recommendation reach its debtor at most
// once. Before the provider call a reservation (the unit the contact limit counts) and an
// IN_PROGRESS attempt holding a snapshot of exactly what is sent are committed; after it the
// outcome moves them on: delivered (communication logged once, recommendation SENT), failed
// (reservation released, recommendation sendable again) or uncertain (recommendation
// SEND_UNCERTAIN until the agent confirms what happened).
//
// Every operation opens its own BEGIN IMMEDIATE transactions on the caller's connection (the
// caller must not hold one open) and rolls back on every path that does not commit, so a refusal
// or an error leaves every row as it was. Errors are SendSafetyError values; the agent is shown
// their debug form. Runs on the caller's thread; the sync engine's connection is kept out by the
// database's write lock.
#pragma once

#include "base/result.h"
#include "base/timestamps.h"
#include "database/open.h"
#include "delivery/compliance.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnu {

enum class AttemptState { InProgress, ConfirmedSuccess, ConfirmedFailure, Uncertain };
std::string_view attempt_state_text(AttemptState);  // "IN_PROGRESS", "CONFIRMED_SUCCESS", ...

enum class ReleaseReason { Released, Converted };
std::string_view release_reason_text(ReleaseReason);  // "RELEASED", "CONVERTED"

// One send_attempts row.
struct SendAttempt {
    std::string id;
    std::string recommendation_id;
    std::string reservation_id;
    std::string debtor_id;
    std::string organization_id;
    std::string connector_code;
    UtcTime attempted_at;  // an unreadable stored text reads as the epoch
    AttemptState state { AttemptState::InProgress };
    std::optional<UtcTime> finalized_at;  // an unreadable stored text reads as none
};

// What phase 1 reserved, stored as JSON in the attempt; the delivered communication is logged
// from it. Keys of the JSON text in this order.
struct SendAttemptSnapshot {
    std::string to;
    std::optional<std::string> subject;
    std::string from;
    std::string final_body;  // with the disclosure text appended
    std::string connector_code;
    std::string channel;  // "email", "sms" or "voice"
    std::string recommendation_id;
    std::string debtor_id;
    std::string created_at;  // RFC 3339
    bool operator==(SendAttemptSnapshot const&) const = default;
};

namespace send_safety_error {
struct ContactLimitExceeded {
    std::int64_t limit;
    std::int64_t window_hours;
    std::int64_t current;
};
struct RecommendationNotAccepted { };
struct RecommendationExpired { };
struct RecommendationSuperseded {
    std::string by;
};
struct OptOut {
    ContactChannel channel;
};
struct ConnectorNotEnabled { };
struct AttemptNotConfirmable { };  // not produced here: an unsuitable attempt is InconsistentFinalizedState
struct AttemptNotFound { };
struct SnapshotMissing { };
struct SnapshotInvalid { };
struct InconsistentFinalizedState {
    std::string attempt_id;
};
struct DbError {
    std::string message;
};
}
using SendSafetyError = std::variant<send_safety_error::ContactLimitExceeded,
    send_safety_error::RecommendationNotAccepted, send_safety_error::RecommendationExpired,
    send_safety_error::RecommendationSuperseded, send_safety_error::OptOut, send_safety_error::ConnectorNotEnabled,
    send_safety_error::AttemptNotConfirmable, send_safety_error::AttemptNotFound, send_safety_error::SnapshotMissing,
    send_safety_error::SnapshotInvalid, send_safety_error::InconsistentFinalizedState, send_safety_error::DbError>;

template <typename T> using SafetyResult = std::expected<T, SendSafetyError>;
// A lower layer's text, returned by TRY, is a DbError.
template <> struct TextErrorAs<SendSafetyError> {
    using type = send_safety_error::DbError;
};

// ContactLimitExceeded { limit: 3, window_hours: 24, current: 3 }, RecommendationSuperseded("id"),
// OptOut { channel: Email }, InconsistentFinalizedState { attempt_id: "id" }, DbError("text"), ...
std::string send_safety_error_debug(SendSafetyError const&);

// Compact JSON, the nine keys in declaration order, subject null when absent.
[[nodiscard]] SafetyResult<std::string> encode_send_attempt_snapshot(SendAttemptSnapshot const&);
// The object form (eight required strings, subject absent, null or a string, no other or repeated
// key) or the nine values as an array. Anything else: SnapshotInvalid.
[[nodiscard]] SafetyResult<SendAttemptSnapshot> decode_send_attempt_snapshot(std::span<std::uint8_t const>);

// status and superseded_by of the organization's recommendation; none when there is no row.
struct RecommendationState {
    std::string status;
    std::optional<std::string> superseded_by;
};
[[nodiscard]] SafetyResult<std::optional<RecommendationState>> read_recommendation_state(
    Connection&, std::string const& organization_id, std::string const& recommendation_id);

// Reservations of the debtor on the channel within the organization's window (DAY 24 h, WEEK
// 168 h, MONTH 720 h before now) that are open or CONVERTED, against the compliance_rules row's
// limit. No row or the limit disabled: passes. Reads only, inside the caller's transaction if any.
[[nodiscard]] SafetyResult<void> check_contact_limit(
    Connection&, std::string const& organization_id, std::string const& debtor_id, ContactChannel, UtcTime now);

// Phase 1: expires the recommendation when it is older than 72 hours, its debtor's snapshot hash
// changed or it was superseded (RecommendationExpired, the row committed as EXPIRED); otherwise,
// in one transaction, re-checks status, channel, opt-out, contact limit and connector and inserts
// the open reservation and the IN_PROGRESS attempt with the snapshot bytes. A recommendation that
// still has an IN_PROGRESS or UNCERTAIN attempt is refused (RecommendationNotAccepted), so an
// interrupted or unsettled send is never repeated.
[[nodiscard]] SafetyResult<SendAttempt> reserve_send_attempt(Connection&, std::string const& organization_id,
    std::string const& debtor_id, std::string const& recommendation_id, std::string const& connector_code,
    std::span<std::uint8_t const> snapshot, UtcTime now);

// The organization's attempt; AttemptNotFound when there is none.
[[nodiscard]] SafetyResult<SendAttempt> load_send_attempt(
    Connection&, std::string const& organization_id, std::string const& attempt_id);

// "-email" EMAIL, "-sms" SMS, "-voice" CALL, anything else NOTE.
std::string_view communication_type_for_connector(std::string_view connector_code);

// Outcomes. The expected state is IN_PROGRESS right after the provider call and UNCERTAIN from
// the agent's confirmation. Repeating an outcome that was already recorded is harmless (the same
// communication id, or nothing); any other finalized state is InconsistentFinalizedState.
[[nodiscard]] SafetyResult<void> mark_attempt_uncertain(
    Connection&, std::string const& organization_id, std::string const& attempt_id, UtcTime now);
[[nodiscard]] SafetyResult<void> finalize_attempt_failure(
    Connection&, std::string const& organization_id, std::string const& attempt_id, UtcTime now, AttemptState expected);
// Returns the id of the communication that records the delivery.
[[nodiscard]] SafetyResult<std::string> finalize_attempt_success(Connection&, std::string const& organization_id,
    std::string const& attempt_id, std::string const& user_id, UtcTime now, AttemptState expected);

[[nodiscard]] SafetyResult<std::string> confirm_attempt_delivered(Connection&, std::string const& organization_id,
    std::string const& attempt_id, std::string const& user_id, UtcTime now);
[[nodiscard]] SafetyResult<void> confirm_attempt_failed(
    Connection&, std::string const& organization_id, std::string const& attempt_id, UtcTime now);

// Sends run one at a time, so an attempt still IN_PROGRESS when the database is opened was left
// by a run that ended between the provider's answer and the outcome record: each attempt whose
// state reads as IN_PROGRESS (any unknown state text does), of every organization, is marked
// uncertain, its recommendation SEND_UNCERTAIN, for the agent to confirm. One that cannot be
// marked is listed with its error and the sweep goes on; only the selecting query fails it.
struct InterruptedSweep {
    std::vector<std::string> marked;                              // attempt ids
    std::vector<std::pair<std::string, SendSafetyError>> failed;  // attempt id, why it stays
};
[[nodiscard]] SafetyResult<InterruptedSweep> mark_interrupted_attempts_uncertain(Connection&, UtcTime now);

}
