/*
 * Finds factual claims in a text by scanning its bytes and compares them with a debtor's debts.
 * validate_draft_facts reads the debts once, then runs extract_claims over the subject and the
 * body with that same list. Five passes go over a text independently, so claims of different types
 * may overlap and the result is not sorted by position. A claim starts as Unverifiable; the
 * amount, date and reference checks may raise it to Verified or Mismatch and then also set
 * db_value. Phrase claims have no check and keep their first state.
 */
#include "copilot/fact_validation.h"

#include "base/timestamps.h"
#include "copilot/unicode_text.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace tarnu {

std::string_view variant_name(ClaimType type)
{
    switch (type) {
    case ClaimType::DollarAmount:
        return "DollarAmount";
    case ClaimType::CalendarDate:
        return "CalendarDate";
    case ClaimType::InvoiceRef:
        return "InvoiceRef";
    case ClaimType::PriorPromisePayment:
        return "PriorPromisePayment";
    case ClaimType::LegalOrCreditConsequence:
        return "LegalOrCreditConsequence";
    }
    return {};
}

std::string_view variant_name(ClaimSource source) { return source == ClaimSource::Subject ? "Subject" : "Body"; }

std::string_view variant_name(VerificationKind kind)
{
    switch (kind) {
    case VerificationKind::Verified:
        return "Verified";
    case VerificationKind::Mismatch:
        return "Mismatch";
    case VerificationKind::Unverifiable:
        return "Unverifiable";
    }
    return {};
}

std::string fact_validation_error_debug(FactValidationError const& error)
{
    return "DbError(" + debug_quoted(error.message) + ")";
}

namespace {

// These helpers know ASCII alone and ignore the locale. Bytes of multi-byte UTF-8 characters are
// neither digits nor letters to them, so such a character ends a number or a reference.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alphanumeric(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Amount in cents, halves away from zero; NaN gives 0 and out-of-range values the nearest limit.
std::int64_t to_cents(double value)
{
    // Scaling comes before rounding, so 0.125 becomes 12.5 and then 13 cents.
    double scaled = std::round(value * 100);
    if (std::isnan(scaled))
        return 0;
    // As a double this literal is 2^63, one more than the largest int64. The test must therefore
    // include equality, since casting 2^63 would be undefined behaviour.
    if (scaled >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// is_sign decides how the number may follow: directly after a sign, but after at least one space
// for a letter code. So "$50" and "USD 50" are amounts and "USD50" is not.
struct Marker {
    std::string_view text;
    std::string_view currency;
    bool is_sign;
};

// The signs are spelled as UTF-8 bytes because the scan compares bytes. Codes match in upper case
// only.
constexpr Marker MARKERS[] = {
    { "$", "USD", true },
    { "\xE2\x82\xAC", "EUR", true },
    { "\xC2\xA3", "GBP", true },
    { "USD", "USD", false },
    { "EUR", "EUR", false },
    { "GBP", "GBP", false },
    { "PHP", "PHP", false },
    { "JPY", "JPY", false },
};

// Longest run of digits and commas, then "." and one or two digits; at least one digit.
std::size_t read_number(std::string_view text, std::size_t at)
{
    std::size_t end = at;
    bool digit = false;
    while (end < text.size() && (is_digit(text[end]) || text[end] == ',')) {
        digit = digit || is_digit(text[end]);
        ++end;
    }
    if (!digit)
        return 0;
    // A point counts only with a digit behind it, so a full stop after an amount stays outside:
    // "$1,250." gives the number "1,250", and "$12.5" gives "12.5".
    if (end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
        end += 2;
        if (end < text.size() && is_digit(text[end]))
            ++end;
    }
    return end - at;
}

// Start and end are byte offsets into the whole text, with end exclusive. The Unverifiable set
// here is the final result unless a check changes it.
FactClaim make_claim(ClaimType type, ClaimSource source, std::string_view text, std::size_t start, std::size_t end,
    std::uint64_t draft_id)
{
    return { type, source, start, end, std::string(text.substr(start, end - start)), VerificationKind::Unverifiable,
        std::nullopt, draft_id };
}

// Compares in whole cents, so that binary fractions cannot make equal amounts differ. Leaves the
// claim Unverifiable when the number does not parse or the currency does not point to exactly one
// debt.
void check_amount(
    FactClaim& claim, std::string_view number_text, std::string_view currency, std::vector<DebtFact> const& debts)
{
    std::string digits;
    // from_chars does not accept grouping commas: "1,250.50" must become "1250.50" first.
    for (char c : number_text)
        if (c != ',')
            digits += c;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return;
    DebtFact const* candidate = nullptr;
    int candidates = 0;
    for (auto const& debt : debts) {
        // The stored currency is trimmed and upper-cased for the comparison, so " usd " counts as
        // USD.
        if (upper_ascii(trim_white_space(debt.currency)) == currency) {
            candidate = &debt;
            ++candidates;
        }
    }
    // With two debts in USD nothing tells which one "$100" means, and with none there is nothing
    // to compare, so neither case is called a Mismatch.
    if (candidates != 1)
        return;
    claim.verification_kind
        = to_cents(value) == to_cents(candidate->amount) ? VerificationKind::Verified : VerificationKind::Mismatch;
    claim.db_value = fmt::format("{} {:.2f}", upper_ascii(trim_white_space(candidate->currency)), candidate->amount);
}

void scan_amounts(std::string_view text, ClaimSource source, std::uint64_t draft_id, std::vector<DebtFact> const& debts,
    std::vector<FactClaim>& claims)
{
    std::size_t at = 0;
    while (at < text.size()) {
        Marker const* marker = nullptr;
        for (auto const& m : MARKERS) {
            if (text.substr(at).starts_with(m.text) && (m.is_sign || at + m.text.size() < text.size())) {
                marker = &m;
                break;
            }
        }
        if (!marker) {
            ++at;
            continue;
        }
        std::size_t number_at = at + marker->text.size();
        std::size_t spaces = 0;
        while (number_at < text.size() && text[number_at] == ' ') {
            ++number_at;
            ++spaces;
        }
        std::size_t length = (marker->is_sign || spaces > 0) ? read_number(text, number_at) : 0;
        // A marker without a usable number is passed over by one byte, not as a whole match with
        // its spaces. In "USD $50" the code fails at the "$", and the scan then reaches the sign
        // and finds "$50".
        if (length == 0) {
            ++at;
            continue;
        }
        auto claim = make_claim(ClaimType::DollarAmount, source, text, at, number_at + length, draft_id);
        check_amount(claim, text.substr(number_at, length), marker->currency, debts);
        claims.push_back(std::move(claim));
        // Continuing behind the number keeps the claims of this pass from overlapping.
        at = number_at + length;
    }
}

int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// An RFC 3339 date-time with an offset; the database's offset-less form does not count.
bool is_full_rfc3339(std::string_view text)
{
    if (!parse_rfc3339(text))
        return false;
    // A text that parsed may still lack an offset, so its end is examined: "Z", or a sign six
    // bytes from the end as in "+02:00".
    char last = text.back();
    return last == 'Z' || last == 'z'
        || (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-'));
}

// Reads the match as day-month-year; the caller has already made sure of the digits and of day and
// month ranges. "05-03-2024" becomes "2024-03-05" and is Verified by a due date of
// "2024-03-05T23:30:00-05:00", although that moment is already 6 March in UTC.
void check_date(FactClaim& claim, std::string_view match, std::vector<DebtFact> const& debts)
{
    using namespace std::chrono;
    int day = two_digits(match, 0);
    int month = two_digits(match, 3);
    int year_value = two_digits(match, 6) * 100 + two_digits(match, 8);
    year_month_day date { year { year_value }, std::chrono::month { static_cast<unsigned>(month) },
        std::chrono::day { static_cast<unsigned>(day) } };
    // The range test in scan_dates lets 31-02-2024 through; such an impossible date, or a debtor
    // without debts, stays Unverifiable.
    if (!date.ok() || debts.empty())
        return;
    // The date as written in the due date's own offset: its first ten characters.
    auto const claimed = fmt::format("{:04}-{:02}-{:02}", year_value, month, day);
    for (auto const& debt : debts) {
        if (debt.due_date && is_full_rfc3339(*debt.due_date) && debt.due_date->substr(0, 10) == claimed) {
            claim.verification_kind = VerificationKind::Verified;
            claim.db_value = *debt.due_date;
            return;
        }
    }
    // For a Mismatch db_value shows the first due date in list order, in whatever form it is
    // stored, not the one nearest to the claimed date.
    claim.verification_kind = VerificationKind::Mismatch;
    claim.db_value = "no due date";
    for (auto const& debt : debts) {
        if (debt.due_date) {
            claim.db_value = *debt.due_date;
            break;
        }
    }
}

void scan_dates(std::string_view text, ClaimSource source, std::uint64_t draft_id, std::vector<DebtFact> const& debts,
    std::vector<FactClaim>& claims)
{
    std::size_t at = 0;
    // Adding to the position instead of subtracting from the size avoids unsigned wrap-around for
    // texts shorter than ten bytes.
    while (at + 10 <= text.size()) {
        auto window = text.substr(at, 10);
        bool shape = is_digit(window[0]) && is_digit(window[1]) && window[2] == '-' && is_digit(window[3])
            && is_digit(window[4]) && window[5] == '-' && is_digit(window[6]) && is_digit(window[7])
            && is_digit(window[8]) && is_digit(window[9]);
        if (shape) {
            int day = two_digits(window, 0);
            int month = two_digits(window, 3);
            // Digits in the right shape but outside these ranges, such as 45-13-2024, make no
            // claim at all.
            if (day >= 1 && day <= 31 && month >= 1 && month <= 12) {
                auto claim = make_claim(ClaimType::CalendarDate, source, text, at, at + 10, draft_id);
                check_date(claim, window, debts);
                claims.push_back(std::move(claim));
                at += 10;
                continue;
            }
        }
        ++at;
    }
}

// Compares the whole match, including its "#" or "INV-", with the debt ids, and case matters.
// Unlike amounts and dates, a reference checked against an empty debt list is a Mismatch.
void check_reference(FactClaim& claim, std::vector<DebtFact> const& debts)
{
    for (auto const& debt : debts) {
        if (debt.id == claim.matched_text) {
            claim.verification_kind = VerificationKind::Verified;
            claim.db_value = debt.id;
            return;
        }
    }
    // Finding the text inside a description is too weak for Verified but rules out Mismatch, so
    // the claim stays Unverifiable. The ids of all debts are tried before this.
    for (auto const& debt : debts)
        if (debt.description && debt.description->find(claim.matched_text) != std::string::npos)
            return;
    claim.verification_kind = VerificationKind::Mismatch;
    claim.db_value = claim.matched_text;
}

void scan_references(std::string_view text, ClaimSource source, std::uint64_t draft_id,
    std::vector<DebtFact> const& debts, std::vector<FactClaim>& claims)
{
    std::size_t at = 0;
    while (at < text.size()) {
        // A prefix counts only with a letter or digit right behind it, so a lone "#" or "INV-" is
        // plain text.
        std::size_t prefix = 0;
        if (text.substr(at).starts_with("INV-") && at + 4 < text.size() && is_alphanumeric(text[at + 4]))
            prefix = 4;
        else if (text[at] == '#' && at + 1 < text.size() && is_alphanumeric(text[at + 1]))
            prefix = 1;
        if (prefix == 0) {
            ++at;
            continue;
        }
        std::size_t end = at + prefix;
        while (end < text.size() && is_alphanumeric(text[end]))
            ++end;
        auto claim = make_claim(ClaimType::InvoiceRef, source, text, at, end, draft_id);
        check_reference(claim, debts);
        claims.push_back(std::move(claim));
        at = end;
    }
}

constexpr std::string_view PROMISE_PHRASES[]
    = { "promised to pay", "promised payment", "agreed to pay by", "committed to pay" };
// The scan takes the first phrase in the list that matches at a position. A phrase that begins
// with another listed phrase must therefore stand before it, or the shorter one would win.
constexpr std::string_view CONSEQUENCE_PHRASES[] = {
    "reported to the credit bureaus",
    "reported to credit bureaus",
    "legal action",
    "take legal action",
    "pursue legal action",
    "collections escalation",
    "escalate to collections",
};

// Folds ASCII case but nothing else: a line break or a double space inside a phrase prevents the
// match.
bool matches_folded(std::string_view text, std::size_t at, std::string_view phrase)
{
    if (at + phrase.size() > text.size())
        return false;
    for (std::size_t i = 0; i < phrase.size(); ++i)
        if (lower(text[at + i]) != lower(phrase[i]))
            return false;
    return true;
}

template <std::size_t N>
void scan_phrases(std::string_view text, ClaimSource source, std::uint64_t draft_id, ClaimType type,
    std::string_view const (&phrases)[N], std::vector<FactClaim>& claims)
{
    // The leftmost match wins. "take legal action" is found at "take" as one claim of 17 bytes,
    // and continuing behind it keeps "legal action" from being reported again.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        for (auto phrase : phrases) {
            if (matches_folded(text, at, phrase)) {
                length = phrase.size();
                break;
            }
        }
        if (length == 0) {
            ++at;
            continue;
        }
        claims.push_back(make_claim(type, source, text, at, at + length, draft_id));
        at += length;
    }
}

}

void extract_claims(std::string_view text, ClaimSource source, std::uint64_t draft_id,
    std::vector<DebtFact> const& debts, std::vector<FactClaim>& claims)
{
    scan_amounts(text, source, draft_id, debts, claims);
    scan_dates(text, source, draft_id, debts, claims);
    scan_references(text, source, draft_id, debts, claims);
    scan_phrases(text, source, draft_id, ClaimType::PriorPromisePayment, PROMISE_PHRASES, claims);
    scan_phrases(text, source, draft_id, ClaimType::LegalOrCreditConsequence, CONSEQUENCE_PHRASES, claims);
}

namespace {

Result<std::vector<DebtFact>> read_debts(
    Connection& connection, std::string const& organization_id, std::string const& debtor_id)
{
    // Only a debtor of this organization has debts here; a row with a NULL status is not read.
    auto statement = TRY(connection.prepare(
        "SELECT debts.id, debts.amount, debts.currency, debts.due_date, debts.description FROM debts "
        "JOIN debtors ON debtors.id = debts.debtor_id "
        "WHERE debts.debtor_id = ?1 AND debtors.organization_id = ?2 AND debts.status != 'CANCELLED'"));
    statement.bind(1, debtor_id).bind(2, organization_id);
    std::vector<DebtFact> debts;
    while (TRY(statement.step())) {
        DebtFact debt;
        debt.id = TRY(statement.text(0));
        debt.amount = TRY(statement.optional_real(1)).value_or(0.0);
        debt.currency = TRY(statement.optional_text(2)).value_or("USD");
        debt.due_date = TRY(statement.optional_text_lenient(3));
        debt.description = TRY(statement.optional_text(4));
        debts.push_back(std::move(debt));
    }
    return debts;
}

}

std::expected<std::vector<FactClaim>, FactValidationError> validate_draft_facts(Connection& connection,
    std::string const& organization_id, std::string const& debtor_id, std::string_view subject, std::string_view body,
    std::uint64_t draft_id)
{
    // A failed read ends the call here, so a database error is never mistaken for a debtor without
    // debts.
    auto const debts = TRY(read_debts(connection, organization_id, debtor_id));
    std::vector<FactClaim> claims;
    extract_claims(subject, ClaimSource::Subject, draft_id, debts, claims);
    extract_claims(body, ClaimSource::Body, draft_id, debts, claims);
    return claims;
}

}
