/*
 * Checks which claims are found in a message draft (money amounts, dates, invoice references, and
 * phrases about legal steps or earlier promises) and how each is judged against the debtor's
 * debts. The first test hands debts straight to extract_claims; the database tests go through
 * validate_draft_facts, which loads the debts of a debtor within an organization and covers both
 * subject and body. Both ways flatten a claim into one line of text, so a single comparison covers
 * its type, source, span, matched text, verdict and database value.
 */
#include "copilot/fact_validation.h"

#include "copilot_seed.h"
#include "db_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnu {
namespace {

using test::seed_debt;
using test::SeedDebt;
using test::TestDatabase;

constexpr char const* ORG = "org-1";

// One claim as a line: type source start-end "text" kind [db value].
std::string describe(FactClaim const& claim)
{
    auto line = fmt::format("{} {} {}-{} \"{}\" {}", variant_name(claim.claim_type), variant_name(claim.source),
        claim.span_start, claim.span_end, claim.matched_text, variant_name(claim.verification_kind));
    // The brackets appear only when a database value is present, so an expected line without them
    // also checks that none was set.
    if (claim.db_value)
        line += " [" + *claim.db_value + "]";
    return line;
}

// extract_claims appends to the vector it is given, and the lines keep that order, so the order of
// claims is part of what the tests compare.
std::vector<std::string> claims_of(std::string_view text, std::vector<DebtFact> const& debts)
{
    std::vector<FactClaim> claims;
    extract_claims(text, ClaimSource::Body, 0, debts, claims);
    std::vector<std::string> lines;
    for (auto const& claim : claims)
        lines.push_back(describe(claim));
    return lines;
}

// The two empty fields are the due date and the description, so a date in the draft has nothing to
// match and an invoice reference can match the id alone.
DebtFact usd(double amount, std::string id = "debt-1")
{
    return { std::move(id), amount, "USD", std::nullopt, std::nullopt };
}

DebtFact due(std::string date) { return { "debt-d", 1, "USD", std::move(date), std::nullopt }; }

TEST(FactValidation, drafts_yield_their_claims_with_byte_spans)
{
    struct Case {
        std::string draft;
        // An amount equal to a debt's in the same currency is Verified. Without a match the number
        // of debts decides: a single debt gives Mismatch with that debt's amount, while two debts,
        // or none, give Unverifiable because there is no one debt to compare with. The currency is
        // compared without regard to case or outer spaces, as " usd" shows.
        std::vector<DebtFact> debts;
        // Claims come grouped by type, not by place in the draft: amounts, dates, invoice
        // references, promises, then legal or credit phrases. In the long mixed case the phrase at
        // 0-12 is therefore listed last.
        std::vector<std::string> claims;
    };
    // Dates are read as day-month-year and compared with the calendar day written in the due date,
    // not the UTC day: 23:30 at -05:00 is already the 16th in UTC, yet the 15th is Verified. A due
    // date without a time does not match. An invoice reference is Verified by an equal debt id,
    // Unverifiable when only a description contains it, and otherwise a Mismatch, even with no
    // debts. Phrases match inside words, so "illegal actions" yields "legal action" at 2-14.
    Case const cases[] = {
        { "Pay $1,200.50 now", { usd(1200.5) }, { "DollarAmount Body 4-13 \"$1,200.50\" Verified [USD 1200.50]" } },
        { "Pay $1,200.50 now", { usd(1200) }, { "DollarAmount Body 4-13 \"$1,200.50\" Mismatch [USD 1200.00]" } },
        { "Pay $1,200.50 now", { usd(1), usd(2, "debt-2") }, { "DollarAmount Body 4-13 \"$1,200.50\" Unverifiable" } },
        { "Pay $1,200.50 now", {}, { "DollarAmount Body 4-13 \"$1,200.50\" Unverifiable" } },
        { "\xE2\x82\xAC 75 and \xC2\xA3"
          "75",
            { { "e", 75, "EUR", {}, {} }, { "g", 75, "GBP", {}, {} } },
            { "DollarAmount Body 0-6 \"\xE2\x82\xAC 75\" Verified [EUR 75.00]",
                "DollarAmount Body 11-15 \"\xC2\xA3"
                "75\" Verified [GBP 75.00]" } },
        { "EUR75", {}, {} },
        { "USD  75", { usd(75) }, { "DollarAmount Body 0-7 \"USD  75\" Verified [USD 75.00]" } },
        { "USD 75", { { "x", 75, " usd", {}, {} } }, { "DollarAmount Body 0-6 \"USD 75\" Verified [USD 75.00]" } },
        { "$0", { { "x", 0, "USD", {}, {} } }, { "DollarAmount Body 0-2 \"$0\" Verified [USD 0.00]" } },
        { "$1.255", {}, { "DollarAmount Body 0-5 \"$1.25\" Unverifiable" } },
        { "$ 1.", {}, { "DollarAmount Body 0-3 \"$ 1\" Unverifiable" } },
        { "$.", {}, {} },
        { "$,5", { usd(5) }, { "DollarAmount Body 0-3 \"$,5\" Verified [USD 5.00]" } },
        { "1.234,56 EUR", {}, {} },
        { "USD", {}, {} },
        { "JPY 500", { { "y", 500, "JPY", {}, {} } }, { "DollarAmount Body 0-7 \"JPY 500\" Verified [JPY 500.00]" } },
        { "\xC3\x9Cmit owes $5", {}, { "DollarAmount Body 11-13 \"$5\" Unverifiable" } },
        { "Due 15-03-2024", { due("2024-03-15T00:00:00Z") },
            { "CalendarDate Body 4-14 \"15-03-2024\" Verified [2024-03-15T00:00:00Z]" } },
        { "Due 15-03-2024", { due("2024-03-15T23:30:00-05:00") },
            { "CalendarDate Body 4-14 \"15-03-2024\" Verified [2024-03-15T23:30:00-05:00]" } },
        { "Due 15-03-2024", { due("2024-03-15") }, { "CalendarDate Body 4-14 \"15-03-2024\" Mismatch [2024-03-15]" } },
        { "Due 15-03-2024", { usd(1) }, { "CalendarDate Body 4-14 \"15-03-2024\" Mismatch [no due date]" } },
        { "Due 15-03-2024", {}, { "CalendarDate Body 4-14 \"15-03-2024\" Unverifiable" } },
        { "Due 31-02-2024", { due("2024-02-29T00:00:00Z") }, { "CalendarDate Body 4-14 \"31-02-2024\" Unverifiable" } },
        { "32-01-2024 and 1-02-2024", { usd(1) }, {} },
        { "Ref INV-1001", { { "x", 1, "USD", {}, std::string("Invoice INV-1001 of May") } },
            { "InvoiceRef Body 4-12 \"INV-1001\" Unverifiable" } },
        { "Ref INV-1001", { usd(1) }, { "InvoiceRef Body 4-12 \"INV-1001\" Mismatch [INV-1001]" } },
        { "Ref INV-1001", {}, { "InvoiceRef Body 4-12 \"INV-1001\" Mismatch [INV-1001]" } },
        { "Ref INV-2024-001", {}, { "InvoiceRef Body 4-12 \"INV-2024\" Mismatch [INV-2024]" } },
        { "Ref #D7", { usd(1, "#D7") }, { "InvoiceRef Body 4-7 \"#D7\" Verified [#D7]" } },
        { "inv-1001", {}, {} },
        { "call us #1", {}, { "InvoiceRef Body 8-10 \"#1\" Mismatch [#1]" } },
        { "Your account will be REPORTED TO CREDIT BUREAUS", {},
            { "LegalOrCreditConsequence Body 21-47 \"REPORTED TO CREDIT BUREAUS\" Unverifiable" } },
        { "we will take legal action", {},
            { "LegalOrCreditConsequence Body 8-25 \"take legal action\" Unverifiable" } },
        { "illegal actions", {}, { "LegalOrCreditConsequence Body 2-14 \"legal action\" Unverifiable" } },
        { "You Promised To Pay", {}, { "PriorPromisePayment Body 4-19 \"Promised To Pay\" Unverifiable" } },
        { "legal action 01-01-2024 #9 $3 promised payment", {},
            { "DollarAmount Body 27-29 \"$3\" Unverifiable", "CalendarDate Body 13-23 \"01-01-2024\" Unverifiable",
                "InvoiceRef Body 24-26 \"#9\" Mismatch [#9]",
                "PriorPromisePayment Body 30-46 \"promised payment\" Unverifiable",
                "LegalOrCreditConsequence Body 0-12 \"legal action\" Unverifiable" } },
        { "", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.draft);
        EXPECT_EQ(claims_of(c.draft, c.debts), c.claims);
    }
}

class FactValidationDatabaseTest : public ::testing::Test {
protected:
    // Passes draft id 0, which the described lines do not show. A failed call is reported as a
    // test failure and then yields no lines.
    std::vector<std::string> validate(
        std::string const& organization, std::string const& id, std::string_view subject, std::string_view body)
    {
        auto claims = validate_draft_facts(database.db(), organization, id, subject, body, 0);
        EXPECT_TRUE(claims) << fact_validation_error_debug(claims.error());
        std::vector<std::string> lines;
        for (auto const& claim : claims.value_or(std::vector<FactClaim> {}))
            lines.push_back(describe(claim));
        return lines;
    }

    TestDatabase database;
};

// Subject and body are scanned separately, so the body's offsets start again at 0: the same amount
// is 4-8 in the subject and 6-10 in the body.
TEST_F(FactValidationDatabaseTest, the_subjects_claims_come_first_and_cancelled_debts_are_ignored)
{
    auto debtor = database.seed_debtor(ORG);
    seed_debt(database, debtor, { .amount = 250, .status = "ACTIVE" });
    seed_debt(database, debtor, { .amount = 999, .status = "CANCELLED" });
    EXPECT_EQ(validate(ORG, debtor, "Owe $250", "Still $250 and legal action"),
        (std::vector<std::string> { "DollarAmount Subject 4-8 \"$250\" Verified [USD 250.00]",
            "DollarAmount Body 6-10 \"$250\" Verified [USD 250.00]",
            "LegalOrCreditConsequence Body 15-27 \"legal action\" Unverifiable" }));
}

// Only the exact text CANCELLED takes a debt out, so the lower-case one is still loaded and
// verifies $10. The # belongs to the reference, which is why #lower does not equal the id lower.
TEST_F(FactValidationDatabaseTest, lower_case_cancelled_counts_and_a_null_status_is_not_read)
{
    auto debtor = database.seed_debtor(ORG);
    seed_debt(database, debtor, { .amount = 10, .status = "cancelled", .id = "lower" });
    seed_debt(database, debtor, { .amount = 20, .status = std::nullopt, .id = "null" });
    EXPECT_EQ(validate(ORG, debtor, "", "$10 #lower #null"),
        (std::vector<std::string> { "DollarAmount Body 0-3 \"$10\" Verified [USD 10.00]",
            "InvoiceRef Body 4-10 \"#lower\" Mismatch [#lower]", "InvoiceRef Body 11-16 \"#null\" Mismatch [#null]" }));
}

// A debtor of another organization is no error here: the call succeeds as if there were no debts.
// The amount and the date then become Unverifiable, while the reference becomes a Mismatch, the
// usual verdict for an id found nowhere.
TEST_F(FactValidationDatabaseTest, another_organizations_debtor_has_no_debts)
{
    auto foreign = database.seed_debtor("org-2");
    // One debt carries the amount, the due date and an id shaped like an invoice reference, so the
    // second call can verify three kinds of claim against it.
    seed_debt(database, foreign, { .amount = 500, .due_date = "2024-03-15T00:00:00Z", .id = "INV-77" });
    EXPECT_EQ(validate(ORG, foreign, "", "$500 on 15-03-2024 for INV-77"),
        (std::vector<std::string> { "DollarAmount Body 0-4 \"$500\" Unverifiable",
            "CalendarDate Body 8-18 \"15-03-2024\" Unverifiable",
            "InvoiceRef Body 23-29 \"INV-77\" Mismatch [INV-77]" }));
    // The same debtor seen from its own organization verifies all three.
    EXPECT_EQ(validate("org-2", foreign, "", "$500 on 15-03-2024 for INV-77"),
        (std::vector<std::string> { "DollarAmount Body 0-4 \"$500\" Verified [USD 500.00]",
            "CalendarDate Body 8-18 \"15-03-2024\" Verified [2024-03-15T00:00:00Z]",
            "InvoiceRef Body 23-29 \"INV-77\" Verified [INV-77]" }));
}

TEST_F(FactValidationDatabaseTest, null_amount_and_currency_take_their_defaults_and_the_draft_id_is_copied)
{
    auto debtor = database.seed_debtor(ORG);
    seed_debt(database, debtor, { .amount = std::nullopt, .currency = std::nullopt });
    // Calls the function directly, not through the helper, because the draft id has to be read
    // from the claim itself. The NULL amount counts as 0 and the NULL currency as USD, which is
    // what lets $0.00 be Verified.
    auto claims = validate_draft_facts(database.db(), ORG, debtor, "", "$0.00", 42);
    ASSERT_TRUE(claims);
    ASSERT_EQ(claims->size(), 1u);
    EXPECT_EQ(describe((*claims)[0]), "DollarAmount Body 0-5 \"$0.00\" Verified [USD 0.00]");
    EXPECT_EQ((*claims)[0].draft_id, 42u);
}

// One debt that cannot be read makes the call return an error instead of claims checked against
// the remaining debts.
TEST_F(FactValidationDatabaseTest, an_unreadable_debt_fails_the_whole_call)
{
    auto debtor = database.seed_debtor(ORG);
    database.exec(
        "INSERT INTO debts (id, debtor_id, amount, status) VALUES ('bad', '" + debtor + "', 'ten', 'ACTIVE')");
    auto claims = validate_draft_facts(database.db(), ORG, debtor, "", "$10", 0);
    ASSERT_FALSE(claims);
    EXPECT_EQ(fact_validation_error_debug(claims.error()),
        R"(DbError("Invalid column type Text at index: 1, name: amount"))");
}

}
}
