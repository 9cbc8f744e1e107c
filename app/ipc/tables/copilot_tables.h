// copilot_tables: recommendations as the page sees them, the AI providers the page may choose
// and the draft checker's claims, with their IPC tables.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "copilot/fact_validation.h"  // FactClaim
#include "records/records.h"          // OptionalText

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

// A recommendation as the page sees it (to_recommendation_view in app/commands/recommendation_view.h
// fills it): the four enumerations as their variant names ("Email", "Low", "FinalNotice",
// "Within24Hours"), the status as its stored code ("SEND_UNCERTAIN"), instants as RFC 3339 texts.
struct RecommendationView {
    std::string id;
    std::string organization_id;
    std::string debtor_id;
    std::string ai_connector_code;
    std::string created_by;
    std::string source;  // "AI" or "FALLBACK"
    std::string channel;
    std::string priority;
    std::string tone;
    std::string timing;
    OptionalText draft_subject;
    std::string draft_body;
    OptionalText rationale;
    std::vector<std::string> risk_flags;
    std::string prompt_version;
    std::string status;
    std::string created_at;  // RFC 3339, "+00:00"
    OptionalText decided_at;
    OptionalText superseded_by;
    std::string snapshot_hash;  // 64 lowercase hex characters
    OptionalText uncertain_attempt_id;
    OptionalText delivery_connector_code;
};

struct CopilotProvider {
    std::string connector_code;
    std::string tier;
    OptionalText model;
};

constexpr auto record_table(std::type_identity<RecommendationView>)
{
    return describe_record("RecommendationView", field("id", &RecommendationView::id),
        field("organization_id", &RecommendationView::organization_id),
        field("debtor_id", &RecommendationView::debtor_id),
        field("ai_connector_code", &RecommendationView::ai_connector_code),
        field("created_by", &RecommendationView::created_by), field("source", &RecommendationView::source),
        field("channel", &RecommendationView::channel), field("priority", &RecommendationView::priority),
        field("tone", &RecommendationView::tone), field("timing", &RecommendationView::timing),
        field("draft_subject", &RecommendationView::draft_subject),
        field("draft_body", &RecommendationView::draft_body), field("rationale", &RecommendationView::rationale),
        field("risk_flags", &RecommendationView::risk_flags),
        field("prompt_version", &RecommendationView::prompt_version), field("status", &RecommendationView::status),
        field("created_at", &RecommendationView::created_at), field("decided_at", &RecommendationView::decided_at),
        field("superseded_by", &RecommendationView::superseded_by),
        field("snapshot_hash", &RecommendationView::snapshot_hash),
        field("uncertain_attempt_id", &RecommendationView::uncertain_attempt_id),
        field("delivery_connector_code", &RecommendationView::delivery_connector_code));
}

constexpr auto record_table(std::type_identity<CopilotProvider>)
{
    return describe_record("CopilotProvider", field("connector_code", &CopilotProvider::connector_code),
        field("tier", &CopilotProvider::tier), field("model", &CopilotProvider::model));
}

// The validator's own claim record, its enumerations written as their variant names.
constexpr auto record_table(std::type_identity<FactClaim>)
{
    return describe_record("FactClaim",
        field("claim_type", &FactClaim::claim_type, [](ClaimType t) { return variant_name(t); }),
        field("source", &FactClaim::source, [](ClaimSource s) { return variant_name(s); }),
        field("span_start", &FactClaim::span_start), field("span_end", &FactClaim::span_end),
        field("matched_text", &FactClaim::matched_text),
        field("verification_kind", &FactClaim::verification_kind, [](VerificationKind k) { return variant_name(k); }),
        field("db_value", &FactClaim::db_value), field("draft_id", &FactClaim::draft_id));
}

}
