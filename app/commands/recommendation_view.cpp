/*
 * Turns a stored recommendation into the flat text record that the page receives, and looks up
 * what its send attempts say about it. The conversion reads no database: the caller runs the two
 * look-ups first, if it wants delivery state, and passes their results in. Both look-ups share one
 * helper and differ only in their SQL, so they bind their parameters alike and report a missing
 * row alike.
 */
#include "app/commands/recommendation_view.h"

#include "base/timestamps.h"
#include "copilot/strategy.h"

#include <utility>

namespace tarnu {

RecommendationView to_recommendation_view(RecommendationRecord const& record,
    std::optional<std::string> uncertain_attempt_id, std::optional<std::string> delivery_connector_code)
{
    RecommendationView view;
    view.id = record.id;
    view.organization_id = record.organization_id;
    view.debtor_id = record.debtor_id;
    view.ai_connector_code = record.ai_connector_code;
    view.created_by = record.created_by;
    view.source = std::string(stored_text(record.source));
    view.channel = "Email";  // the only channel a recommendation has
    view.priority = std::string(variant_name(record.priority));
    view.tone = std::string(variant_name(record.tone));
    view.timing = std::string(variant_name(record.timing));
    view.draft_subject = record.draft_subject;
    view.draft_body = record.draft_body;
    view.rationale = record.rationale;
    view.risk_flags = record.risk_flags;
    view.prompt_version = record.prompt_version;
    view.status = std::string(stored_text(record.status));
    view.created_at = format_rfc3339(record.created_at);
    // An undecided recommendation has no decision time, so the view's field is left unset.
    if (record.decided_at)
        view.decided_at = format_rfc3339(*record.decided_at);
    view.superseded_by = record.superseded_by;
    view.snapshot_hash = record.snapshot_hash;
    view.uncertain_attempt_id = std::move(uncertain_attempt_id);
    view.delivery_connector_code = std::move(delivery_connector_code);
    return view;
}

namespace {

// Binds the organization id as ?1 and the recommendation id as ?2, so a statement passed here must
// number its parameters that way and select the wanted text as its first column.
Result<std::string> first_text(
    Connection& db, std::string_view sql, std::string const& organization_id, std::string const& recommendation_id)
{
    auto row = TRY(query_row(db, sql, organization_id, recommendation_id));
    return row.text(0);
}

}

Result<std::string> find_uncertain_attempt_id(
    Connection& db, std::string const& organization_id, std::string const& recommendation_id)
{
    return first_text(db,
        "SELECT id FROM send_attempts WHERE organization_id = ?1 AND recommendation_id = ?2 AND state = 'UNCERTAIN' "
        "LIMIT 1",
        organization_id, recommendation_id);
}

// Descending order with LIMIT 1 keeps the greatest finalized_at: of two confirmed sends finalized
// at 10:00 and 12:00 on one day, the 12:00 connector is returned.
Result<std::string> find_delivery_connector_code(
    Connection& db, std::string const& organization_id, std::string const& recommendation_id)
{
    return first_text(db,
        "SELECT connector_code FROM send_attempts WHERE organization_id = ?1 AND recommendation_id = ?2 "
        "AND state = 'CONFIRMED_SUCCESS' ORDER BY finalized_at DESC LIMIT 1",
        organization_id, recommendation_id);
}

}
