/*
 * Checks how a debtor's debts and communications are reduced to the coarse bands of the AI
 * context. Rows are first summed up by summarize_debts and summarize_communications, and
 * context_from_statistics turns those figures into bands; the band and figure tests feed these
 * steps with rows made in memory. The database tests seed real rows and run the same reduction
 * through build_ai_context, beside compute_fallback_inputs, which gives exact figures instead of
 * bands. The last test reads a context back from JSON. Due dates are measured against one fixed
 * time, so day counts do not change between runs.
 */
#include "copilot/context.h"

#include "copilot/canonical_json.h"
#include "copilot_seed.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::seed_communication;
using test::seed_debt;
using test::SeedDebt;
using test::TestDatabase;

constexpr char const* ORG = "org-1";

UtcTime fixed_now()
{
    UtcTime now;
    auto parsed = parse_rfc3339("2024-06-01T12:00:00+00:00");
    EXPECT_TRUE(parsed);
    return parsed.value_or(now);
}

// A negative duration gives a time after now, which the overdue cases use for a debt not yet due.
std::string before(UtcTime now, std::chrono::nanoseconds ago) { return format_rfc3339(now - ago); }

ContextDebtRow open_debt(double amount, std::string currency = "USD", std::optional<std::string> due = std::nullopt)
{
    return { amount, std::move(currency), "ACTIVE", std::move(due) };
}

TEST(ContextBands, amount_bands_at_every_bound)
{
    struct Case {
        double total;
        char const* band;
    };
    // The lower bound belongs to the band: 999.99 is still in 0-1000, while 1000 opens 1000-2500.
    // A negative total falls into the lowest band. NaN compares false with every bound and is
    // expected in the open top band.
    Case const cases[] = {
        { -50, "0-1000" },
        { 0, "0-1000" },
        { 999.99, "0-1000" },
        { 1000, "1000-2500" },
        { 2499.99, "1000-2500" },
        { 2500, "2500-5000" },
        { 4999.99, "2500-5000" },
        { 5000, "5000-7500" },
        { 7499.99, "5000-7500" },
        { 7500, "7500-10000" },
        { 9999.99, "7500-10000" },
        { 10000, "10000+" },
        { 1e9, "10000+" },
        { std::nan(""), "10000+" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(amount_band(c.total), c.band);
    }
}

TEST(ContextBands, days_overdue_bands_at_every_bound)
{
    struct Case {
        std::int64_t days;
        char const* band;
    };
    // Here the upper bound belongs to the band, unlike the amounts: 30 days is still 1-30 and 31
    // starts the next.
    Case const cases[] = {
        { -3, "0" },
        { 0, "0" },
        { 1, "1-30" },
        { 30, "1-30" },
        { 31, "31-60" },
        { 60, "31-60" },
        { 61, "61-90" },
        { 90, "61-90" },
        { 91, "91-180" },
        { 180, "91-180" },
        { 181, "181-260" },
        { 260, "181-260" },
        { 261, "261+" },
        { 5000, "261+" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(days_overdue_band(c.days), c.band);
    }
}

TEST(ContextBands, ratio_bands_and_preference_at_every_bound)
{
    struct Case {
        std::int64_t inbound, outbound_email, outbound_sms, outbound_call;
        char const* response;
        char const* engagement;
        std::optional<std::string> preference;
    };
    // The response rate is inbound over outbound, and NONE without outbound rows; engagement is
    // inbound over both together. One inbound and two outbound give 1/2, HIGH, and 1/3, MEDIUM.
    // Both scales turn MEDIUM at 0.2 and HIGH at 0.5, bounds included. The preference is the
    // channel with most outbound rows. Its tie is settled on the reported name: two emails and two
    // calls give EMAIL because it sorts before VOICE, though the stored type CALL would sort
    // before EMAIL.
    Case const cases[] = {
        { 0, 0, 0, 0, "NONE", "LOW", std::nullopt },
        { 3, 0, 0, 0, "NONE", "HIGH", std::nullopt },
        { 1, 5, 0, 0, "MEDIUM", "LOW", "EMAIL" },     // rate exactly 0.2; engagement 1/6
        { 1, 6, 0, 0, "LOW", "LOW", "EMAIL" },        // rate 1/6
        { 1, 4, 0, 0, "MEDIUM", "MEDIUM", "EMAIL" },  // engagement exactly 0.2
        { 1, 2, 0, 0, "HIGH", "MEDIUM", "EMAIL" },    // rate exactly 0.5
        { 1, 3, 0, 0, "MEDIUM", "MEDIUM", "EMAIL" },  // rate 1/3
        { 1, 1, 0, 0, "HIGH", "HIGH", "EMAIL" },      // engagement exactly 0.5
        { 0, 2, 0, 2, "LOW", "LOW", "EMAIL" },        // a tie goes to the smaller text
        { 0, 0, 1, 1, "LOW", "LOW", "SMS" },
        { 0, 0, 0, 3, "LOW", "LOW", "VOICE" },
        { 0, 1, 2, 0, "LOW", "LOW", "SMS" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inbound << " in, " << c.outbound_email << "/" << c.outbound_sms << "/"
                                        << c.outbound_call << " out");
        std::vector<ContextCommunicationRow> rows;
        // Inbound rows are all calls, which also shows that they do not sway the preference: one
        // call in and one email out still gives EMAIL.
        for (int i = 0; i < c.inbound; ++i)
            rows.push_back({ "CALL", "INBOUND" });
        for (int i = 0; i < c.outbound_email; ++i)
            rows.push_back({ "EMAIL", "OUTBOUND" });
        for (int i = 0; i < c.outbound_sms; ++i)
            rows.push_back({ "SMS", "OUTBOUND" });
        for (int i = 0; i < c.outbound_call; ++i)
            rows.push_back({ "CALL", "OUTBOUND" });
        auto context = context_from_statistics(summarize_debts({}, fixed_now()), summarize_communications(rows));
        EXPECT_EQ(context.communication_history.response_rate_band, c.response);
        EXPECT_EQ(context.indicators.engagement_level, c.engagement);
        EXPECT_EQ(context.indicators.communication_preference, c.preference);
    }
}

TEST(ContextBands, reliability_bands_at_every_bound)
{
    struct Case {
        int paid, open, cancelled;
        char const* band;
    };
    // The share is paid over paid plus open: 2 of 10 is POOR, 3 of 10 and 6 of 10 are FAIR, 7 of
    // 10 is GOOD. Cancelled debts count on neither side, so three of them alone are NO_DATA rather
    // than POOR.
    Case const cases[] = {
        { 0, 0, 0, "NO_DATA" },
        { 0, 0, 3, "NO_DATA" },
        { 0, 1, 0, "POOR" },
        { 2, 8, 0, "POOR" },
        { 3, 7, 0, "FAIR" },
        { 1, 1, 0, "FAIR" },
        { 6, 4, 0, "FAIR" },
        { 7, 3, 0, "GOOD" },
        { 3, 0, 1, "GOOD" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.paid << " paid of " << c.paid + c.open);
        std::vector<ContextDebtRow> rows;
        for (int i = 0; i < c.paid; ++i)
            rows.push_back({ 10, "USD", "PAID", std::nullopt });
        for (int i = 0; i < c.open; ++i)
            rows.push_back(open_debt(10));
        for (int i = 0; i < c.cancelled; ++i)
            rows.push_back({ 10, "USD", "CANCELLED", std::nullopt });
        auto context = context_from_statistics(summarize_debts(rows, fixed_now()), summarize_communications({}));
        EXPECT_EQ(context.indicators.payment_reliability, c.band);
    }
}

TEST(ContextFigures, overdue_days_count_only_full_date_times_of_open_debts_before_now)
{
    auto now = fixed_now();
    struct Case {
        ContextDebtRow debt;
        std::int64_t overdue;
        std::int64_t days;
    };
    // Days are whole days, so a debt 12 hours late counts as overdue with 0 days. In the offset
    // case 08:00-04:00 is 12:00 UTC on 17 April, exactly 45 days before now (13 + 31 + 1). A due
    // date that does not parse leaves the debt counted but not overdue, and a paid debt is not
    // overdue however old its date is.
    Case const cases[] = {
        { open_debt(1, "USD", before(now, 12h)), 1, 0 },
        { open_debt(1, "USD", before(now, 24h * 30)), 1, 30 },
        { open_debt(1, "USD", before(now, 24h * 31)), 1, 31 },
        { open_debt(1, "USD", before(now, 24h * 261)), 1, 261 },
        { open_debt(1, "USD", "2024-05-01"), 0, 0 },                  // a date alone never parses
        { open_debt(1, "USD", "2024-04-17T08:00:00-04:00"), 1, 45 },  // a numeric offset
        { open_debt(1, "USD", "2024-05-01 00:00:00"), 0, 0 },         // no offset: not RFC 3339
        { open_debt(1, "USD", format_rfc3339(now)), 0, 0 },           // not strictly before now
        { open_debt(1, "USD", before(now, -24h)), 0, 0 },
        { { 1, "USD", "PAID", before(now, 24h * 100) }, 0, 0 },
        { { 1, "USD", "OVERDUE", before(now, 24h * 2) }, 1, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.debt.due_date.value_or("none"));
        auto statistics = summarize_debts({ c.debt }, now);
        EXPECT_EQ(statistics.overdue_count, c.overdue);
        EXPECT_EQ(statistics.max_days_overdue, c.days);
    }
}

TEST(ContextFigures, the_reference_currency_has_most_open_debts_and_the_smaller_text_on_a_tie)
{
    auto now = fixed_now();
    // Two open USD debts outnumber one in EUR, so the total is 500 + 700 = 1200 and the 20000 EUR
    // is left out instead of being added or converted. On a tie EUR sorts before USD, and USD
    // before USDX as its prefix. Without an open debt there is no amount to add and the total is
    // 0.
    auto usd_majority = summarize_debts({ open_debt(500), open_debt(700), open_debt(20000, "EUR") }, now);
    EXPECT_EQ(usd_majority.amount_total, 1200);
    EXPECT_EQ(amount_band(usd_majority.amount_total), "1000-2500");
    auto tie = summarize_debts({ open_debt(20000, "EUR"), open_debt(500, "USD") }, now);
    EXPECT_EQ(tie.amount_total, 20000);
    EXPECT_EQ(amount_band(tie.amount_total), "10000+");
    auto prefix = summarize_debts({ open_debt(1, "USDX"), open_debt(2, "USD") }, now);
    EXPECT_EQ(prefix.amount_total, 2);
    auto paid_only = summarize_debts({ { 5000, "USD", "PAID", std::nullopt }, { 5000, "USD", "PAID", std::nullopt },
                                         { 5000, "USD", "PAID", std::nullopt } },
        now);
    EXPECT_EQ(paid_only.total_count, 3);
    EXPECT_EQ(paid_only.paid_count, 3);
    EXPECT_EQ(paid_only.amount_total, 0);
}

TEST(ContextFigures, notes_count_only_in_the_total_and_unknown_types_count_their_direction)
{
    // The outbound note adds to the total but not to the outbound count, which is 1 from VIDEO
    // alone. The email with an unknown direction adds to the email count and to neither direction.
    auto statistics = summarize_communications(
        { { "NOTE", "OUTBOUND" }, { "VIDEO", "INBOUND" }, { "VIDEO", "OUTBOUND" }, { "EMAIL", "SIDEWAYS" } });
    EXPECT_EQ(statistics.total_count, 4);
    EXPECT_EQ(statistics.email_count, 1);
    EXPECT_EQ(statistics.inbound_count, 1);
    EXPECT_EQ(statistics.outbound_count, 1);
    EXPECT_EQ(statistics.outbound_email_count, 0);
}

class ContextDatabaseTest : public ::testing::Test {
protected:
    TestDatabase database;
    UtcTime now = fixed_now();
};

TEST_F(ContextDatabaseTest, the_worked_example_gives_its_bands_and_fallback_figures)
{
    auto debtor = database.seed_debtor(ORG);
    // 40 days late falls in 31-60, and the open 1500 alone sets 1000-2500, as the paid 300 is not
    // owed any more. The cancelled debt drops out of the total of 2, which makes reliability 1 of
    // 2, FAIR.
    seed_debt(
        database, debtor, { .amount = 1500, .currency = "USD", .status = "ACTIVE", .due_date = before(now, 24h * 40) });
    seed_debt(database, debtor, { .amount = 300, .currency = "USD", .status = "PAID" });
    seed_debt(database, debtor, { .amount = 100, .currency = "EUR", .status = "CANCELLED" });
    // One inbound against three outbound, the note left out, gives a rate of 1/3 and an engagement
    // of 1/4, both MEDIUM. The note still counts in totalCount 5.
    seed_communication(database, debtor, "EMAIL", "OUTBOUND");
    seed_communication(database, debtor, "EMAIL", "OUTBOUND");
    seed_communication(database, debtor, "CALL", "INBOUND");
    seed_communication(database, debtor, "SMS", "OUTBOUND");
    seed_communication(database, debtor, "NOTE", "OUTBOUND");

    auto context = build_ai_context(database.db(), ORG, debtor, now);
    ASSERT_TRUE(context) << context.error();
    // Comparing the canonical text pins member names and values at once, independent of the order
    // in which members were added. A failed conversion becomes an empty string and so a mismatch.
    EXPECT_EQ(to_jcs_string(context_to_json(*context)).value_or(""),
        R"({"communicationHistory":{"emailCount":2,"responseRateBand":"MEDIUM","smsCount":1,"totalCount":5,"voiceCount":1},)"
        R"("debtor":{"amountRange":"1000-2500","daysOverdueRange":"31-60"},)"
        R"("debts":{"overdueCount":1,"paidCount":1,"totalCount":2},)"
        R"("indicators":{"communicationPreference":"EMAIL","engagementLevel":"MEDIUM","paymentReliability":"FAIR"}})");

    auto fallback = compute_fallback_inputs(database.db(), ORG, debtor, now);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->max_days_overdue, 40);
    EXPECT_DOUBLE_EQ(fallback->response_rate, 1.0 / 3.0);
}

TEST_F(ContextDatabaseTest, a_debtor_without_debts_or_communications_has_the_lowest_bands)
{
    auto debtor = database.seed_debtor(ORG);
    auto context = build_ai_context(database.db(), ORG, debtor, now);
    ASSERT_TRUE(context) << context.error();
    // The outer parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(context->debtor, (DebtorContext { "0-1000", "0" }));
    EXPECT_EQ(context->debts, (DebtsSummary { 0, 0, 0 }));
    EXPECT_EQ(context->indicators.payment_reliability, "NO_DATA");
    EXPECT_EQ(context_to_json(*context)["indicators"]["communicationPreference"], nullptr);
}

TEST_F(ContextDatabaseTest, null_columns_take_their_defaults_and_soft_deleted_communications_count)
{
    auto debtor = database.seed_debtor(ORG);
    seed_debt(database, debtor, { .amount = std::nullopt, .currency = std::nullopt, .status = std::nullopt });
    seed_communication(database, debtor, "EMAIL", "OUTBOUND", true);
    // Stops at the loaded rows, before any summing, so that the defaults put in place of NULL can
    // be seen directly.
    auto inputs = load_context_inputs(database.db(), ORG, debtor);
    ASSERT_TRUE(inputs) << inputs.error();
    ASSERT_EQ(inputs->debts.size(), 1u);
    EXPECT_EQ(inputs->debts[0].amount, 0);
    EXPECT_EQ(inputs->debts[0].currency, "USD");
    EXPECT_EQ(inputs->debts[0].status, "ACTIVE");
    EXPECT_EQ(inputs->communications.size(), 1u);
}

TEST_F(ContextDatabaseTest, an_absent_deleted_or_foreign_debtor_is_not_found)
{
    auto deleted = database.seed_debtor(ORG, test::deleted_debtor());
    auto foreign = database.seed_debtor("org-2");
    for (auto const& id : { std::string("no-such-debtor"), deleted, foreign }) {
        auto context = build_ai_context(database.db(), ORG, id, now);
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error(), "Debtor " + id + " not found in organization");
        auto fallback = compute_fallback_inputs(database.db(), ORG, id, now);
        ASSERT_FALSE(fallback);
        // Both entry points must refuse a debtor with the same text, whether the row is absent,
        // deleted or held by another organization.
        EXPECT_EQ(fallback.error(), context.error());
    }
}

TEST_F(ContextDatabaseTest, an_amount_stored_as_text_is_a_read_error)
{
    auto debtor = database.seed_debtor(ORG);
    // Written as plain SQL to get a text into the amount column; 'lots' has no numeric reading.
    // Unlike a NULL amount, which reads as 0, it fails the whole load instead of being skipped or
    // defaulted.
    database.exec("INSERT INTO debts (id, debtor_id, amount) VALUES ('d-text', '" + debtor + "', 'lots')");
    auto inputs = load_context_inputs(database.db(), ORG, debtor);
    ASSERT_FALSE(inputs);
    EXPECT_NE(inputs.error().find("Invalid column type"), std::string::npos) << inputs.error();
}

TEST(ContextJson, reading_is_strict_except_for_a_missing_preference)
{
    auto base
        = R"({"debtor":{"amountRange":"0-1000","daysOverdueRange":"0"},)"
          R"("communicationHistory":{"totalCount":1,"emailCount":1,"smsCount":0,"voiceCount":0,"responseRateBand":"LOW"},)"
          R"("debts":{"totalCount":0,"paidCount":0,"overdueCount":0},)"
          R"("indicators":{"paymentReliability":"NO_DATA","engagementLevel":"LOW"%s}})";
    // Fills the %s mark by hand, then optionally replaces the first match of replace_from. That
    // text must occur in the result, since std::string::replace throws when find returns npos. For
    // "totalCount":1 the match is in communicationHistory, as the one in debts is 0.
    auto with = [&](std::string indicators_tail, std::string replace_from = "", std::string replace_to = "") {
        std::string text = base;
        text.replace(text.find("%s"), 2, indicators_tail);
        if (!replace_from.empty())
            text.replace(text.find(replace_from), replace_from.size(), replace_to);
        return text;
    };
    struct Case {
        std::string text;
        bool readable;
    };
    // Counts must be written as integers that fit a signed 64-bit value: 2.0 and 1e0 are refused
    // although whole, -1 is accepted, and 9223372036854775808 is one past the maximum. Unknown and
    // repeated members are refused. An object may also come as an array of its values in order,
    // provided that none is missing.
    Case const cases[] = {
        { with(""), true },
        { with(R"(,"communicationPreference":null)"), true },
        { with(R"(,"communicationPreference":"SMS")"), true },
        { with(R"(,"communicationPreference":5)"), false },
        { with(R"(,"extra":1)"), false },
        { with("", R"("totalCount":1)", R"("totalCount":2.0)"), false },
        { with("", R"("totalCount":1)", R"("totalCount":1e0)"), false },
        { with("", R"("totalCount":1)", R"("totalCount":-1)"), true },
        { with("", R"("totalCount":1)", R"("totalCount":9223372036854775808)"), false },
        { with("", R"("amountRange":"0-1000")", R"("amountRange":"0-1000","amountRange":"0-1000")"), false },
        { with("", R"({"amountRange":"0-1000","daysOverdueRange":"0"})", R"(["0-1000","0"])"), true },
        { with("", R"({"amountRange":"0-1000","daysOverdueRange":"0"})", R"(["0-1000"])"), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_strict_json(c.text);
        // Each text has to get through the parser, the one with a repeated member included, so a
        // refusal in this test comes from context_from_json.
        ASSERT_TRUE(parsed) << parsed.error();
        auto context = context_from_json(*parsed);
        EXPECT_EQ(context.has_value(), c.readable) << (context ? "" : context.error());
    }
}

}
}
