// record_tables: the tables of the argument records the page sends and the reply records it
// reads back (record_table.h says how a table is written and what generic code does with it).
//
// Readers: read_record<DebtInput>(value), or record<DebtInput>("input") in a command's argument
// list. Replies: to_reply(record), to_reply(list) (reply.h).
//
// A subsystem built later describes its records next to its own command file the same way; the
// records below whose subsystems are not built yet move there with their tables.
#pragma once

#include "app/ipc/record_table.h"
#include "connectors/connector.h"  // ConnectorSendResult
#include "connectors/local_record.h"  // LocalConnector
#include "copilot/fact_validation.h"  // FactClaim
#include "delivery/send_pipeline.h"
#include "records/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnu {

// Records of the send path and the provider lists. Their owners fill them; the IPC layer only
// reads and writes them. SendRecommendationInput, SendAttemptOutcome, ConnectorSendResult and
// LocalConnector are delivery's and the connectors' own (delivery/send_pipeline.h,
// connectors/connector.h, connectors/local_record.h).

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

struct SendAttemptRef {
    OptionalText communication_id;
    std::string attempt_id;
};

// ---- Argument records (the value text of each is "struct " + its name) ----------------------

constexpr auto record_table(std::type_identity<SendRecommendationInput>)
{
    return describe_record("SendRecommendationInput",
        field("recommendation_id", &SendRecommendationInput::recommendation_id),
        field("connector_code", &SendRecommendationInput::connector_code),
        field("to", &SendRecommendationInput::to),
        field("subject", &SendRecommendationInput::subject),
        field("draft_body", &SendRecommendationInput::draft_body));
}

constexpr auto record_table(std::type_identity<DebtorInput>)
{
    return describe_record("DebtorInput",
        field("name", &DebtorInput::name),
        field("surname", &DebtorInput::surname),
        field("email", &DebtorInput::email),
        field("phone", &DebtorInput::phone),
        field("data", &DebtorInput::data));
}

constexpr auto record_table(std::type_identity<DocumentInput>)
{
    return describe_record("DocumentInput",
        field("entity_id", &DocumentInput::entity_id),
        field("entity_type", &DocumentInput::entity_type),
        field("file_name", &DocumentInput::file_name),
        field("file_content", &DocumentInput::file_content),
        field("file_type", &DocumentInput::file_type),
        field("category", &DocumentInput::category),
        field("description", &DocumentInput::description),
        field("uploaded_by", &DocumentInput::uploaded_by),
        field("is_primary", &DocumentInput::is_primary));
}

constexpr auto record_table(std::type_identity<DebtInput>)
{
    return describe_record("DebtInput",
        field("debtor_id", &DebtInput::debtor_id),
        field("amount", &DebtInput::amount),
        field("currency", &DebtInput::currency),
        field("status", &DebtInput::status),
        field("due_date", &DebtInput::due_date),
        field("description", &DebtInput::description),
        field("data", &DebtInput::data));
}

constexpr auto record_table(std::type_identity<CommunicationInput>)
{
    return describe_record("CommunicationInput",
        field("debtor_id", &CommunicationInput::debtor_id),
        field("type", &CommunicationInput::type),
        field("direction", &CommunicationInput::direction),
        field("content", &CommunicationInput::content),
        field("duration", &CommunicationInput::duration),
        field("data", &CommunicationInput::data));
}

constexpr auto record_table(std::type_identity<ActionInput>)
{
    return describe_record("ActionInput",
        field("debtor_id", &ActionInput::debtor_id),
        field("type", &ActionInput::type),
        field("status", &ActionInput::status),
        field("assigned_to", &ActionInput::assigned_to),
        field("due_date", &ActionInput::due_date),
        field("description", &ActionInput::description),
        field("data", &ActionInput::data));
}

constexpr auto record_table(std::type_identity<CalendarEventInput>)
{
    return describe_record("CalendarEventInput",
        field("title", &CalendarEventInput::title),
        field("description", &CalendarEventInput::description),
        field("start_date", &CalendarEventInput::start_date),
        field("end_date", &CalendarEventInput::end_date),
        field("all_day", &CalendarEventInput::all_day),
        field("debtor_id", &CalendarEventInput::debtor_id),
        field("data", &CalendarEventInput::data));
}

constexpr auto record_table(std::type_identity<DebtorRelationInput>)
{
    return describe_record("DebtorRelationInput",
        field("debtor_id", &DebtorRelationInput::debtor_id),
        field("related_debtor_id", &DebtorRelationInput::related_debtor_id),
        field("relation_type", &DebtorRelationInput::relation_type));
}

// ---- Reply records ---------------------------------------------------------------------------

constexpr auto record_table(std::type_identity<Debtor>)
{
    return describe_record("Debtor",
        field("id", &Debtor::id),
        field("organization_id", &Debtor::organization_id),
        field("name", &Debtor::name),
        field("surname", &Debtor::surname),
        field("email", &Debtor::email),
        field("phone", &Debtor::phone),
        field("data", &Debtor::data),
        field("created_at", &Debtor::created_at),
        field("updated_at", &Debtor::updated_at));
}

constexpr auto record_table(std::type_identity<DebtorPhoto>)
{
    return describe_record("DebtorPhoto",
        field("bytes", &DebtorPhoto::bytes),
        field("mime", &DebtorPhoto::mime));
}

constexpr auto record_table(std::type_identity<Document>)
{
    return describe_record("Document",
        field("id", &Document::id),
        field("entity_id", &Document::entity_id),
        field("entity_type", &Document::entity_type),
        field("file_name", &Document::file_name),
        field("file_path", &Document::file_path),
        field("file_type", &Document::file_type),
        field("file_size", &Document::file_size),
        field("category", &Document::category),
        field("description", &Document::description),
        field("uploaded_by", &Document::uploaded_by),
        field("is_primary", &Document::is_primary),
        field("created_at", &Document::created_at));
}

constexpr auto record_table(std::type_identity<Debt>)
{
    return describe_record("Debt",
        field("id", &Debt::id),
        field("debtor_id", &Debt::debtor_id),
        field("amount", &Debt::amount),
        field("currency", &Debt::currency),
        field("status", &Debt::status),
        field("due_date", &Debt::due_date),
        field("description", &Debt::description),
        field("data", &Debt::data),
        field("created_at", &Debt::created_at),
        field("updated_at", &Debt::updated_at));
}

constexpr auto record_table(std::type_identity<Communication>)
{
    return describe_record("Communication",
        field("id", &Communication::id),
        field("debtor_id", &Communication::debtor_id),
        field("type", &Communication::type),
        field("direction", &Communication::direction),
        field("content", &Communication::content),
        field("duration", &Communication::duration),
        field("created_by", &Communication::created_by),
        field("data", &Communication::data),
        field("created_at", &Communication::created_at));
}

constexpr auto record_table(std::type_identity<Action>)
{
    return describe_record("Action",
        field("id", &Action::id),
        field("debtor_id", &Action::debtor_id),
        field("type", &Action::type),
        field("status", &Action::status),
        field("assigned_to", &Action::assigned_to),
        field("due_date", &Action::due_date),
        field("description", &Action::description),
        field("data", &Action::data),
        field("created_at", &Action::created_at),
        field("updated_at", &Action::updated_at));
}

constexpr auto record_table(std::type_identity<ActionWithDebtor>)
{
    return describe_record("ActionWithDebtor",
        field("id", &ActionWithDebtor::id),
        field("debtor_id", &ActionWithDebtor::debtor_id),
        field("debtor_name", &ActionWithDebtor::debtor_name),
        field("debtor_surname", &ActionWithDebtor::debtor_surname),
        field("type", &ActionWithDebtor::type),
        field("status", &ActionWithDebtor::status),
        field("assigned_to", &ActionWithDebtor::assigned_to),
        field("due_date", &ActionWithDebtor::due_date),
        field("description", &ActionWithDebtor::description),
        field("data", &ActionWithDebtor::data),
        field("created_at", &ActionWithDebtor::created_at),
        field("updated_at", &ActionWithDebtor::updated_at));
}

constexpr auto record_table(std::type_identity<CalendarEvent>)
{
    return describe_record("CalendarEvent",
        field("id", &CalendarEvent::id),
        field("organization_id", &CalendarEvent::organization_id),
        field("title", &CalendarEvent::title),
        field("description", &CalendarEvent::description),
        field("start_date", &CalendarEvent::start_date),
        field("end_date", &CalendarEvent::end_date),
        field("all_day", &CalendarEvent::all_day),
        field("event_type", &CalendarEvent::event_type),
        field("debtor_id", &CalendarEvent::debtor_id),
        field("data", &CalendarEvent::data),
        field("created_at", &CalendarEvent::created_at),
        field("updated_at", &CalendarEvent::updated_at));
}

constexpr auto record_table(std::type_identity<UpcomingPayment>)
{
    return describe_record("UpcomingPayment",
        field("debt_id", &UpcomingPayment::debt_id),
        field("debtor_id", &UpcomingPayment::debtor_id),
        field("debtor_name", &UpcomingPayment::debtor_name),
        field("debtor_surname", &UpcomingPayment::debtor_surname),
        field("amount", &UpcomingPayment::amount),
        field("currency", &UpcomingPayment::currency),
        field("status", &UpcomingPayment::status),
        field("due_date", &UpcomingPayment::due_date));
}

constexpr auto record_table(std::type_identity<UpcomingFollowup>)
{
    return describe_record("UpcomingFollowup",
        field("action_id", &UpcomingFollowup::action_id),
        field("debtor_id", &UpcomingFollowup::debtor_id),
        field("debtor_name", &UpcomingFollowup::debtor_name),
        field("debtor_surname", &UpcomingFollowup::debtor_surname),
        field("type", &UpcomingFollowup::type),
        field("status", &UpcomingFollowup::status),
        field("due_date", &UpcomingFollowup::due_date));
}

constexpr auto record_table(std::type_identity<DebtorRelation>)
{
    return describe_record("DebtorRelation",
        field("id", &DebtorRelation::id),
        field("organization_id", &DebtorRelation::organization_id),
        field("debtor_id", &DebtorRelation::debtor_id),
        field("related_debtor_id", &DebtorRelation::related_debtor_id),
        field("relation_type", &DebtorRelation::relation_type),
        field("created_at", &DebtorRelation::created_at),
        field("related_name", &DebtorRelation::related_name),
        field("related_surname", &DebtorRelation::related_surname),
        field("related_email", &DebtorRelation::related_email),
        field("related_phone", &DebtorRelation::related_phone),
        field("related_role", &DebtorRelation::related_role));
}

constexpr auto record_table(std::type_identity<RelationRole>)
{
    return describe_record("RelationRole",
        field("debtor_id", &RelationRole::debtor_id),
        field("relation_type", &RelationRole::relation_type));
}

constexpr auto record_table(std::type_identity<DebtTotal>)
{
    return describe_record("DebtTotal",
        field("debtor_id", &DebtTotal::debtor_id),
        field("currency", &DebtTotal::currency),
        field("total_amount", &DebtTotal::total_amount));
}

constexpr auto record_table(std::type_identity<LocalConnector>)
{
    return describe_record("LocalConnector",
        field("connector_code", &LocalConnector::connector_code),
        field("tier", &LocalConnector::tier),
        field("status", &LocalConnector::status),
        field("configuration", &LocalConnector::configuration),
        field("source_device_id", &LocalConnector::source_device_id),
        field("updated_at", &LocalConnector::updated_at));
}

constexpr auto record_table(std::type_identity<RecommendationView>)
{
    return describe_record("RecommendationView",
        field("id", &RecommendationView::id),
        field("organization_id", &RecommendationView::organization_id),
        field("debtor_id", &RecommendationView::debtor_id),
        field("ai_connector_code", &RecommendationView::ai_connector_code),
        field("created_by", &RecommendationView::created_by),
        field("source", &RecommendationView::source),
        field("channel", &RecommendationView::channel),
        field("priority", &RecommendationView::priority),
        field("tone", &RecommendationView::tone),
        field("timing", &RecommendationView::timing),
        field("draft_subject", &RecommendationView::draft_subject),
        field("draft_body", &RecommendationView::draft_body),
        field("rationale", &RecommendationView::rationale),
        field("risk_flags", &RecommendationView::risk_flags),
        field("prompt_version", &RecommendationView::prompt_version),
        field("status", &RecommendationView::status),
        field("created_at", &RecommendationView::created_at),
        field("decided_at", &RecommendationView::decided_at),
        field("superseded_by", &RecommendationView::superseded_by),
        field("snapshot_hash", &RecommendationView::snapshot_hash),
        field("uncertain_attempt_id", &RecommendationView::uncertain_attempt_id),
        field("delivery_connector_code", &RecommendationView::delivery_connector_code));
}

constexpr auto record_table(std::type_identity<CopilotProvider>)
{
    return describe_record("CopilotProvider",
        field("connector_code", &CopilotProvider::connector_code),
        field("tier", &CopilotProvider::tier),
        field("model", &CopilotProvider::model));
}

// The validator's own claim record, its enumerations written as their variant names.
constexpr auto record_table(std::type_identity<FactClaim>)
{
    return describe_record("FactClaim",
        field("claim_type", &FactClaim::claim_type, [](ClaimType t) { return variant_name(t); }),
        field("source", &FactClaim::source, [](ClaimSource s) { return variant_name(s); }),
        field("span_start", &FactClaim::span_start),
        field("span_end", &FactClaim::span_end),
        field("matched_text", &FactClaim::matched_text),
        field("verification_kind", &FactClaim::verification_kind, [](VerificationKind k) { return variant_name(k); }),
        field("db_value", &FactClaim::db_value),
        field("draft_id", &FactClaim::draft_id));
}

constexpr auto record_table(std::type_identity<SendAttemptOutcome>)
{
    return describe_record("SendAttemptOutcome",
        field("communication_id", &SendAttemptOutcome::communication_id),
        field("attempt_id", &SendAttemptOutcome::attempt_id),
        field("uncertain", &SendAttemptOutcome::uncertain),
        field("failure_reason", &SendAttemptOutcome::failure_reason));
}

constexpr auto record_table(std::type_identity<SendAttemptRef>)
{
    return describe_record("SendAttemptRef",
        field("communication_id", &SendAttemptRef::communication_id),
        field("attempt_id", &SendAttemptRef::attempt_id));
}

constexpr auto record_table(std::type_identity<ConnectorSendResult>)
{
    return describe_record("ConnectorSendResult",
        field("success", &ConnectorSendResult::success),
        field("provider_message_id", &ConnectorSendResult::provider_message_id),
        field("provider_status", &ConnectorSendResult::provider_status),
        field("provider_response", &ConnectorSendResult::provider_response));
}

}
