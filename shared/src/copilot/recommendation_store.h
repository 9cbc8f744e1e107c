// recommendation_store: the copilot's recommended collection e-mails in the table
// `recommendations`: create (retiring the debtor's older open ones), list, get, and the agent's
// accept/reject decision on a pending one. Send safety moves accepted rows on with its own
// statements; this module owns the row format and the vocabularies.
//
// Writes begin IMMEDIATE, so the debtor check, the snapshot, the superseding and the insert see
// one state against the synchronization engine's connection; every failure rolls back. Runs on
// the caller's thread on the borrowed connection; every query is scoped by the organization.
#pragma once

#include "base/result.h"
#include "base/timestamps.h"
#include "copilot/strategy.h"
#include "database/open.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnu {

enum class RecommendationStatus { Pending, Accepted, Rejected, Sent, Expired, SendUncertain };
enum class RecommendationChannel { Email };

std::string_view stored_text(RecommendationStatus);   // "PENDING", ..., "SEND_UNCERTAIN"
std::string_view variant_name(RecommendationStatus);  // "Pending", ..., "SendUncertain"
std::optional<RecommendationStatus> parse_status(std::string_view stored);

struct RecommendationRecord {
    std::string id;
    std::string organization_id;
    std::string debtor_id;
    std::string ai_connector_code;  // also when the draft is the fallback
    std::string created_by;
    RecommendationSource source { RecommendationSource::Fallback };
    RecommendationChannel channel { RecommendationChannel::Email };
    Priority priority { Priority::Normal };
    Tone tone { Tone::Friendly };
    Timing timing { Timing::Within3Days };
    std::optional<std::string> draft_subject;
    std::string draft_body;
    std::optional<std::string> rationale;
    std::vector<std::string> risk_flags;
    std::string prompt_version;
    RecommendationStatus status { RecommendationStatus::Pending };
    UtcTime created_at;
    std::optional<UtcTime> decided_at;  // the decision, or the superseding
    std::optional<std::string> superseded_by;
    std::string snapshot_hash;  // 64 lowercase hex characters
};

namespace store_error {
struct NotFound { };
struct Superseded {
    std::string by;  // the superseding recommendation's id
};
struct Expired { };  // never produced here; send safety's callers render it
struct WrongStatus {
    RecommendationStatus current;
    RecommendationStatus expected;
};
struct DbError {
    std::string message;
};
}
using RecommendationStoreError = std::variant<store_error::NotFound, store_error::Superseded, store_error::Expired,
    store_error::WrongStatus, store_error::DbError>;
template <typename T> using StoreResult = std::expected<T, RecommendationStoreError>;
// A lower layer's text, returned by TRY, is a DbError.
template <> struct TextErrorAs<RecommendationStoreError> {
    using type = store_error::DbError;
};

// NotFound, Superseded("id"), Expired, WrongStatus { current: Accepted, expected: Pending }, DbError("text").
std::string store_error_debug(RecommendationStoreError const&);

// Stores the draft as a new PENDING recommendation with created_at = now and returns it as read
// back. In the same transaction every PENDING or ACCEPTED recommendation of the debtor becomes
// REJECTED with superseded_by = the new id and decided_at = now. NotFound: debtor absent,
// soft-deleted or of another organization (nothing written, no snapshot computed).
[[nodiscard]] StoreResult<RecommendationRecord> create_recommendation(Connection&, std::string const& organization_id,
    std::string const& debtor_id, std::string const& ai_connector_code, std::string const& created_by,
    StrategyDraft const&, UtcTime now);

// Newest first (created_at, then id, both descending), at most min(limit, 200) rows; limit 0
// touches nothing. One unreadable row fails the whole list with DbError.
[[nodiscard]] StoreResult<std::vector<RecommendationRecord>> list_recommendations(
    Connection&, std::string const& organization_id, std::string const& debtor_id, std::uint64_t limit);

// NotFound when no row of the organization has the id.
[[nodiscard]] StoreResult<RecommendationRecord> get_recommendation(
    Connection&, std::string const& organization_id, std::string const& recommendation_id);

// Moves a PENDING, not superseded recommendation to the target with decided_at = now. Otherwise,
// in this order: NotFound, Superseded(by), WrongStatus { current, expected: Pending }.
[[nodiscard]] StoreResult<void> record_decision(Connection&, std::string const& organization_id,
    std::string const& recommendation_id, RecommendationStatus target, UtcTime now);
[[nodiscard]] StoreResult<void> accept_recommendation(
    Connection&, std::string const& organization_id, std::string const& recommendation_id, UtcTime now);
[[nodiscard]] StoreResult<void> reject_recommendation(
    Connection&, std::string const& organization_id, std::string const& recommendation_id, UtcTime now);

}
