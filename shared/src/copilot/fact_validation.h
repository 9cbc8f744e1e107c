// fact_validation: the factual claims in a draft e-mail (amounts, calendar dates, invoice
// references, promise-to-pay and consequence phrases), each checked where it can be against the
// debtor's debts. Shown to the agent while editing; before a send the first claim that is not
// Verified blocks it.
//
// Reads only the debts of a debtor of the given (signed-in) organization. Spans are UTF-8 byte
// offsets into the subject or the body. Runs on the caller's thread on the borrowed connection.
#pragma once

#include "base/result.h"
#include "database/open.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

enum class ClaimType { DollarAmount, CalendarDate, InvoiceRef, PriorPromisePayment, LegalOrCreditConsequence };
enum class ClaimSource { Subject, Body };
enum class VerificationKind { Verified, Mismatch, Unverifiable };

std::string_view variant_name(ClaimType);         // "DollarAmount", ...
std::string_view variant_name(ClaimSource);       // "Subject", "Body"
std::string_view variant_name(VerificationKind);  // "Verified", "Mismatch", "Unverifiable"

struct DebtFact {
    std::string id;
    double amount { 0 };             // NULL reads as 0
    std::string currency { "USD" };  // NULL reads as "USD"
    std::optional<std::string> due_date;
    std::optional<std::string> description;
};

struct FactClaim {
    ClaimType claim_type;
    ClaimSource source;
    std::uint64_t span_start;  // byte offset of the claim's first byte
    std::uint64_t span_end;    // byte offset just past its last byte
    std::string matched_text;  // as written in the draft
    VerificationKind verification_kind;
    std::optional<std::string> db_value;  // with Verified and Mismatch only
    std::uint64_t draft_id;
    bool operator==(FactClaim const&) const = default;
};

// The validator's one error: the database's text. Debug form DbError("text").
struct FactValidationError {
    std::string message;
};
// A lower layer's text, returned by TRY, is this error.
template <> struct TextErrorAs<FactValidationError> {
    using type = FactValidationError;
};
std::string fact_validation_error_debug(FactValidationError const&);

// The subject's claims, then the body's. A debtor of another organization, like an unknown one,
// has no debts here (its claims are checked against none).
[[nodiscard]] std::expected<std::vector<FactClaim>, FactValidationError> validate_draft_facts(Connection&,
    std::string const& organization_id, std::string const& debtor_id, std::string_view subject, std::string_view body,
    std::uint64_t draft_id);

// One text's claims, checked against the debts, appended in scan order: amounts, dates,
// references, promise phrases, consequence phrases.
void extract_claims(std::string_view text, ClaimSource, std::uint64_t draft_id, std::vector<DebtFact> const& debts,
    std::vector<FactClaim>& claims);

}
