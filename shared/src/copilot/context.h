// context: one debtor reduced to the banded, de-identified record that goes to the AI provider,
// and the two raw figures from which the fallback draft picks its preset.
//
// The Context carries only band texts, counts and category texts: no name, id, amount, date or
// contact detail of the debtor. Everything here reads and writes nothing. Runs on the caller's
// thread on the borrowed connection, outside any transaction.
#pragma once

#include "base/result.h"
#include "base/timestamps.h"
#include "database/open.h"
#include "json/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

struct ContextDebtRow {
    double amount { 0 };              // NULL reads as 0
    std::string currency { "USD" };   // NULL reads as "USD"
    std::string status { "ACTIVE" };  // NULL reads as "ACTIVE"
    std::optional<std::string> due_date;
};

struct ContextCommunicationRow {
    std::string type;
    std::string direction;
};

struct ContextInputs {
    std::vector<ContextDebtRow> debts;
    std::vector<ContextCommunicationRow> communications;
};

struct DebtStatistics {
    std::int64_t total_count { 0 };  // not CANCELLED
    std::int64_t paid_count { 0 };
    std::int64_t overdue_count { 0 };     // open and due before now
    std::int64_t max_days_overdue { 0 };  // whole days; 0 when none is overdue
    double amount_total { 0 };            // open debts in the reference currency
};

struct CommunicationStatistics {
    std::int64_t total_count { 0 };
    std::int64_t email_count { 0 };
    std::int64_t sms_count { 0 };
    std::int64_t call_count { 0 };
    std::int64_t outbound_count { 0 };
    std::int64_t inbound_count { 0 };
    std::int64_t outbound_email_count { 0 };
    std::int64_t outbound_sms_count { 0 };
    std::int64_t outbound_call_count { 0 };
};

struct FallbackInputs {
    std::int64_t max_days_overdue { 0 };
    double response_rate { 0 };  // inbound / outbound; 0 with no outbound; may exceed 1
};

struct DebtorContext {
    std::string amount_range;
    std::string days_overdue_range;
    bool operator==(DebtorContext const&) const = default;
};

struct CommunicationHistory {
    std::int64_t total_count { 0 };
    std::int64_t email_count { 0 };
    std::int64_t sms_count { 0 };
    std::int64_t voice_count { 0 };
    std::string response_rate_band;
    bool operator==(CommunicationHistory const&) const = default;
};

struct DebtsSummary {
    std::int64_t total_count { 0 };
    std::int64_t paid_count { 0 };
    std::int64_t overdue_count { 0 };
    bool operator==(DebtsSummary const&) const = default;
};

struct Indicators {
    std::string payment_reliability;
    std::string engagement_level;
    std::optional<std::string> communication_preference;  // "EMAIL", "SMS", "VOICE" or none
    bool operator==(Indicators const&) const = default;
};

struct Context {
    DebtorContext debtor;
    CommunicationHistory communication_history;
    DebtsSummary debts;
    Indicators indicators;
    bool operator==(Context const&) const = default;
};

// Errors: "Debtor {id} not found in organization" (absent, soft-deleted, other organization),
// or the database's text (including a column of the wrong kind).
[[nodiscard]] Result<ContextInputs> load_context_inputs(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

DebtStatistics summarize_debts(std::vector<ContextDebtRow> const&, UtcTime now);
CommunicationStatistics summarize_communications(std::vector<ContextCommunicationRow> const&);

// The bands, from figures already computed.
std::string amount_band(double amount_total);
std::string days_overdue_band(std::int64_t max_days_overdue);
Context context_from_statistics(DebtStatistics const&, CommunicationStatistics const&);

// Each loads the rows itself. Errors as load_context_inputs.
[[nodiscard]] Result<Context> build_ai_context(
    Connection&, std::string const& organization_id, std::string const& debtor_id, UtcTime now);
[[nodiscard]] Result<FallbackInputs> compute_fallback_inputs(
    Connection&, std::string const& organization_id, std::string const& debtor_id, UtcTime now);

// The camelCase JSON object; every member written, an absent preference as null.
nlohmann::json context_to_json(Context const&);
// Strict read of the five records (object or positional array; unknown, repeated or missing
// members refused, except a missing or null preference; counts must be JSON integers in the
// signed 64-bit range). Error: the reader's text.
[[nodiscard]] Result<Context> context_from_json(StrictJson const&);

}
