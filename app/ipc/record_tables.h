// ipc_records: the argument records the page sends and the reply records it reads back.
//
// Readers take the parsed JSON value of an argument (normally `input`) and give the record or
// one message describing the first mismatch (missing field, duplicate field, invalid type,
// invalid value, invalid length); the dispatcher puts its argument prefix in front of it.
// A record comes either as an object keyed by its snake_case field names (unknown keys passed
// over, null meaning none for optional fields) or as an array holding every field in
// declaration order.
//
// Writers turn a reply record into a JSON value whose keys follow the record's declaration
// order; `write_reply_json` renders any reply value as compact JSON text with the reply rules
// (shortest round-trip floats, non-finite numbers as null, objects of `data` fields in byte
// order of their keys, control characters escaped, other characters as UTF-8).
//
// Everything here is pure: no shared state, callable from any thread.
#pragma once

#include "connectors/connector.h"  // ConnectorSendResult
#include "json/ipc_json.h"
#include "records/records.h"
#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

using OrderedJson = nlohmann::ordered_json;

// Records of the send path and the provider lists. Their owners fill them; the IPC layer only
// reads and writes them.

struct SendRecommendationInput {
    std::string recommendation_id;
    std::string connector_code;
    std::string to;
    OptionalText subject;
    std::string draft_body;
};

struct LocalConnector {
    std::string connector_code;
    std::string tier;
    std::string status;
    std::string configuration;  // the stored JSON text, replied as a string
    std::string source_device_id;
    std::string updated_at;
};

// A recommendation as the page sees it. The four enumerations hold the stored upper-case codes
// (e.g. "FINAL_NOTICE", "WITHIN_24_HOURS", "EMAIL", "LOW"); the writer turns them into the
// page's variant names ("FinalNotice", "Within24Hours", "Email", "Low").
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
    std::string created_at;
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

struct FactClaim {
    std::string claim_type;         // "DollarAmount", "CalendarDate", ...
    std::string source;             // "Subject" or "Body"
    std::uint64_t span_start { 0 };
    std::uint64_t span_end { 0 };
    std::string matched_text;
    std::string verification_kind;  // "Verified", "Mismatch" or "Unverifiable"
    OptionalText db_value;
    std::uint64_t draft_id { 0 };
};

struct SendAttemptOutcome {
    OptionalText communication_id;
    std::string attempt_id;
    bool uncertain { false };
    OptionalText failure_reason;
};

struct SendAttemptRef {
    OptionalText communication_id;
    std::string attempt_id;
};

// Readers. The error is the reader's message alone, e.g. "missing field `amount`".
[[nodiscard]] Result<SendRecommendationInput> read_send_recommendation_input(Json const&);
[[nodiscard]] Result<DebtorInput> read_debtor_input(Json const&);
[[nodiscard]] Result<DocumentInput> read_document_input(Json const&);
[[nodiscard]] Result<DebtInput> read_debt_input(Json const&);
[[nodiscard]] Result<CommunicationInput> read_communication_input(Json const&);
[[nodiscard]] Result<ActionInput> read_action_input(Json const&);
[[nodiscard]] Result<CalendarEventInput> read_calendar_event_input(Json const&);
[[nodiscard]] Result<DebtorRelationInput> read_debtor_relation_input(Json const&);

// The byte readers above take a byte array both as an array of numbers and as the binary value
// `parse_ipc_json` (ipc_json.h) makes of it; the JSON fields of records get such values back as
// arrays.

// Writers: one JSON object per record, keys in declaration order.
OrderedJson to_reply(Debtor const&);
OrderedJson to_reply(DebtorPhoto const&);
OrderedJson to_reply(Document const&);
OrderedJson to_reply(Debt const&);
OrderedJson to_reply(Communication const&);
OrderedJson to_reply(Action const&);
OrderedJson to_reply(ActionWithDebtor const&);
OrderedJson to_reply(CalendarEvent const&);
OrderedJson to_reply(UpcomingPayment const&);
OrderedJson to_reply(UpcomingFollowup const&);
OrderedJson to_reply(DebtorRelation const&);
OrderedJson to_reply(RelationRole const&);
OrderedJson to_reply(DebtTotal const&);
OrderedJson to_reply(LocalConnector const&);
OrderedJson to_reply(RecommendationView const&);
OrderedJson to_reply(CopilotProvider const&);
OrderedJson to_reply(FactClaim const&);
OrderedJson to_reply(SendAttemptOutcome const&);
OrderedJson to_reply(SendAttemptRef const&);
OrderedJson to_reply(ConnectorSendResult const&);

// Lists are written by the dispatcher's generic to_reply (a JSON array of these objects).

// Plain values.
OrderedJson bytes_reply(std::span<std::uint8_t const>);
OrderedJson optional_text_reply(OptionalText const&);
OrderedJson float_reply(double);  // null when not finite
// A `data` value: every object's members in ascending byte order of their keys.
OrderedJson data_reply(Json const&);

// Compact JSON text of a reply value, by the reply rules above. Never fails: text that is not
// valid UTF-8 has each bad byte replaced by U+FFFD.
std::string write_reply_json(OrderedJson const&);
// The number form alone: shortest round-trip digits, plain decimal for magnitudes in
// [1e-5, 1e16) with at least one fractional digit, otherwise d.ddde±x; non-finite gives "null".
std::string format_reply_float(double);

}
