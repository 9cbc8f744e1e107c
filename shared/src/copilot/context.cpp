/*
 * Reduces a debtor's debts and communications to bands, counts and categories. load_context_inputs
 * reads the rows, the two summarize functions turn them into statistics without touching the
 * database, and context_from_statistics turns those into the Context. build_ai_context and
 * compute_fallback_inputs share the first two stages; the second stops at the raw figures.
 * context_to_json and context_from_json are a pair whose member names must stay equal, since the
 * reader refuses names it does not know.
 */
#include "copilot/context.h"

#include "json/strict_json.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <map>

namespace tarnu {

namespace {

constexpr std::string_view COUNT_DEBTOR
    = "SELECT COUNT(*) FROM debtors WHERE id = ?1 AND organization_id = ?2 AND deleted != 'true'";

// Absence is reported as an error text here, so that an unknown debtor is not mistaken for one
// with no debts and no communications.
Result<void> check_debtor(Connection& connection, std::string const& organization_id, std::string const& debtor_id)
{
    if (TRY(count(connection, COUNT_DEBTOR, debtor_id, organization_id)) == 0)
        return fail(fmt::format("Debtor {} not found in organization", debtor_id));
    return {};
}

// An RFC 3339 date-time with an offset; the database's offset-less form does not count.
std::optional<UtcTime> parse_due_instant(std::string_view text)
{
    auto parsed = parse_rfc3339(text);
    if (!parsed)
        return std::nullopt;
    // A final Z marks UTC; otherwise a numeric offset such as +02:00 puts its sign sixth from the
    // end. In a time ending 10:00:00 that character is a colon, so the text is refused.
    char last = text.back();
    bool has_offset = last == 'Z' || last == 'z'
        || (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-'));
    if (!has_offset)
        return std::nullopt;
    return *parsed;
}

}

Result<ContextInputs> load_context_inputs(
    Connection& connection, std::string const& organization_id, std::string const& debtor_id)
{
    // Must come first: the two queries below filter by debtor_id alone and rely on this check for
    // the organization and for soft deletion.
    TRY(check_debtor(connection, organization_id, debtor_id));
    ContextInputs inputs;
    {
        auto statement
            = TRY(connection.prepare("SELECT amount, currency, status, due_date FROM debts WHERE debtor_id = ?1"));
        statement.bind(1, debtor_id);
        while (TRY(statement.step())) {
            ContextDebtRow row;
            row.amount = TRY(statement.optional_real(0)).value_or(0.0);
            row.currency = TRY(statement.optional_text(1)).value_or("USD");
            row.status = TRY(statement.optional_text(2)).value_or("ACTIVE");
            row.due_date = TRY(statement.optional_text_lenient(3));
            inputs.debts.push_back(std::move(row));
        }
    }
    auto statement = TRY(connection.prepare("SELECT type, direction FROM communications WHERE debtor_id = ?1"));
    statement.bind(1, debtor_id);
    while (TRY(statement.step()))
        inputs.communications.push_back({ TRY(statement.text(0)), TRY(statement.text(1)) });
    return inputs;
}

// Each row falls into one of three groups: CANCELLED is ignored, PAID adds to the total and paid
// counts only, and any other status is an open debt. Only open debts add to the amounts and the
// overdue figures.
DebtStatistics summarize_debts(std::vector<ContextDebtRow> const& rows, UtcTime now)
{
    DebtStatistics statistics;
    struct Tally {
        std::int64_t count { 0 };
        double sum { 0 };
    };
    std::map<std::string, Tally> by_currency;  // byte order: the smallest text wins a tie
    for (auto const& row : rows) {
        if (row.status == "CANCELLED")
            continue;
        ++statistics.total_count;
        if (row.status == "PAID") {
            ++statistics.paid_count;
            continue;
        }
        auto& tally = by_currency[row.currency];
        ++tally.count;
        tally.sum += row.amount;
        // By now the debt is already in its currency's tally, so a missing or unreadable due date
        // keeps it out of the overdue figures but not out of the amount.
        if (!row.due_date)
            continue;
        auto due = parse_due_instant(*row.due_date);
        // Strictly before now: a debt due at this very instant is not overdue yet.
        if (!due || !(*due < now))
            continue;
        ++statistics.overdue_count;
        // Division drops the partial day: 90000 seconds late is 1 day. A debt 3600 seconds late
        // raises overdue_count but leaves max_days_overdue at 0, so a positive count does not
        // imply a positive maximum.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *due).count();
        statistics.max_days_overdue = std::max<std::int64_t>(statistics.max_days_overdue, seconds / 86400);
    }
    Tally const* reference = nullptr;
    // Sums in different currencies are not added up. The currency with the most open debts is
    // chosen, not the one with the largest sum: three EUR debts of 100 beat one USD debt of 9000
    // and give 300. The strict comparison keeps the first of equal counts.
    for (auto const& [currency, tally] : by_currency)
        if (!reference || tally.count > reference->count)
            reference = &tally;
    // No reference exists when every debt is paid or cancelled, or there are none.
    statistics.amount_total = reference ? reference->sum : 0.0;
    return statistics;
}

// Total, channel and direction are counted separately and need not add up. A NOTE counts in the
// total only. An unknown type still counts in its direction, and an unknown direction still counts
// in the total and its channel.
CommunicationStatistics summarize_communications(std::vector<ContextCommunicationRow> const& rows)
{
    CommunicationStatistics statistics;
    for (auto const& row : rows) {
        ++statistics.total_count;
        if (row.type == "EMAIL")
            ++statistics.email_count;
        else if (row.type == "SMS")
            ++statistics.sms_count;
        else if (row.type == "CALL")
            ++statistics.call_count;
        else if (row.type == "NOTE")
            continue;
        // Notes have left the loop by now, so they cannot shift the response rate or the
        // engagement level, which are built from these two counts.
        if (row.direction == "INBOUND") {
            ++statistics.inbound_count;
        } else if (row.direction == "OUTBOUND") {
            ++statistics.outbound_count;
            if (row.type == "EMAIL")
                ++statistics.outbound_email_count;
            else if (row.type == "SMS")
                ++statistics.outbound_sms_count;
            else if (row.type == "CALL")
                ++statistics.outbound_call_count;
        }
    }
    return statistics;
}

// A lower bound belongs to its band: 1000 gives "1000-2500" and 999.99 gives "0-1000". Negative
// sums also land in the lowest band.
std::string amount_band(double x)
{
    if (x < 1000)
        return "0-1000";
    if (x < 2500)
        return "1000-2500";
    if (x < 5000)
        return "2500-5000";
    if (x < 7500)
        return "5000-7500";
    if (x < 10000)
        return "7500-10000";
    return "10000+";  // NaN lands here too: every comparison above is false
}

// Here the upper bound belongs to the band, unlike in amount_band: 30 gives "1-30" and 31 gives
// "31-60". A debt less than one day late still reads "0".
std::string days_overdue_band(std::int64_t d)
{
    if (d <= 0)
        return "0";
    if (d <= 30)
        return "1-30";
    if (d <= 60)
        return "31-60";
    if (d <= 90)
        return "61-90";
    if (d <= 180)
        return "91-180";
    if (d <= 260)
        return "181-260";
    return "261+";
}

namespace {

// The limits belong to the upper band: 0.2 is MEDIUM and 0.5 is HIGH. A ratio above 1, possible
// when more came in than went out, is HIGH too.
std::string ratio_band(double ratio, std::string_view below_low)
{
    if (ratio < 0.2)
        return std::string(below_low);
    if (ratio < 0.5)
        return "MEDIUM";
    return "HIGH";
}

}

Context context_from_statistics(DebtStatistics const& debts, CommunicationStatistics const& communications)
{
    Context context;
    context.debtor.amount_range = amount_band(debts.amount_total);
    context.debtor.days_overdue_range = days_overdue_band(debts.max_days_overdue);

    auto& history = context.communication_history;
    history.total_count = communications.total_count;
    history.email_count = communications.email_count;
    history.sms_count = communications.sms_count;
    history.voice_count = communications.call_count;
    auto const inbound = static_cast<double>(communications.inbound_count);
    auto const outbound = static_cast<double>(communications.outbound_count);
    // The zero test guards the division and also keeps "NONE", nothing sent, apart from "LOW",
    // sent but hardly answered. One inbound to four outbound is 0.25, so MEDIUM.
    history.response_rate_band = communications.outbound_count == 0 ? "NONE" : ratio_band(inbound / outbound, "LOW");

    // Filled by position: total, paid, overdue. All three have the same type, so the compiler
    // would not notice a changed order.
    context.debts = { debts.total_count, debts.paid_count, debts.overdue_count };

    auto& indicators = context.indicators;
    if (debts.total_count == 0) {
        indicators.payment_reliability = "NO_DATA";
    } else {
        // The share of paid debts among those not cancelled: 1 of 4 is POOR, 1 of 3 is FAIR and 7
        // of 10 is GOOD. The branch above keeps the divisor from being 0.
        double p = static_cast<double>(debts.paid_count) / static_cast<double>(debts.total_count);
        indicators.payment_reliability = p < 0.3 ? "POOR" : p < 0.7 ? "FAIR" : "GOOD";
    }
    // Engagement is the inbound share of all directed messages, not inbound per outbound. With 1
    // inbound and 2 outbound the response rate is 0.5 and HIGH, while engagement is 1/3 and
    // MEDIUM.
    auto const exchanged = communications.inbound_count + communications.outbound_count;
    indicators.engagement_level = exchanged == 0 ? "LOW" : ratio_band(inbound / static_cast<double>(exchanged), "LOW");

    // In byte order already, so the first of equal counts is the smaller text.
    std::array<std::pair<char const*, std::int64_t>, 3> const candidates { {
        { "EMAIL", communications.outbound_email_count },
        { "SMS", communications.outbound_sms_count },
        { "VOICE", communications.outbound_call_count },
    } };
    // Starting at 0 with a strict comparison leaves the preference unset when nothing went out on
    // these channels. Inbound messages have no say in it.
    std::int64_t best = 0;
    for (auto const& [channel, count] : candidates) {
        if (count > best) {
            best = count;
            indicators.communication_preference = channel;
        }
    }
    return context;
}

Result<Context> build_ai_context(
    Connection& connection, std::string const& organization_id, std::string const& debtor_id, UtcTime now)
{
    auto inputs = TRY(load_context_inputs(connection, organization_id, debtor_id));
    return context_from_statistics(summarize_debts(inputs.debts, now), summarize_communications(inputs.communications));
}

// Reads the rows anew instead of taking them from build_ai_context, so the figures can differ
// between the two if rows change in between. The same summaries are used, so open, overdue and
// outbound mean the same in both.
Result<FallbackInputs> compute_fallback_inputs(
    Connection& connection, std::string const& organization_id, std::string const& debtor_id, UtcTime now)
{
    auto inputs = TRY(load_context_inputs(connection, organization_id, debtor_id));
    auto debts = summarize_debts(inputs.debts, now);
    auto communications = summarize_communications(inputs.communications);
    FallbackInputs fallback;
    fallback.max_days_overdue = debts.max_days_overdue;
    if (communications.outbound_count != 0)
        fallback.response_rate
            = static_cast<double>(communications.inbound_count) / static_cast<double>(communications.outbound_count);
    return fallback;
}

nlohmann::json context_to_json(Context const& context)
{
    // Both arms of the conditional below are built as JSON values so that they share one type. An
    // unset preference is thus written as null instead of being left out.
    auto const& preference = context.indicators.communication_preference;
    // nlohmann/json turns a braced list into an object only if every element is a pair starting
    // with a string; an entry of another form would turn that level into an array.
    return {
        { "debtor",
            { { "amountRange", context.debtor.amount_range },
                { "daysOverdueRange", context.debtor.days_overdue_range } } },
        { "communicationHistory",
            { { "totalCount", context.communication_history.total_count },
                { "emailCount", context.communication_history.email_count },
                { "smsCount", context.communication_history.sms_count },
                { "voiceCount", context.communication_history.voice_count },
                { "responseRateBand", context.communication_history.response_rate_band } } },
        { "debts",
            { { "totalCount", context.debts.total_count }, { "paidCount", context.debts.paid_count },
                { "overdueCount", context.debts.overdue_count } } },
        { "indicators",
            { { "paymentReliability", context.indicators.payment_reliability },
                { "engagementLevel", context.indicators.engagement_level },
                { "communicationPreference", preference ? nlohmann::json(*preference) : nlohmann::json(nullptr) } } },
    };
}

// Reads the outer record first, then each part from the value found there. The first failing TRY
// returns its error, so a partly filled Context does not get out.
Result<Context> context_from_json(StrictJson const& value)
{
    // These lists say which members each record may have. A member added to context_to_json must
    // be added here and read below, or the written text will no longer read back.
    static constexpr std::string_view CONTEXT_FIELDS[] = { "debtor", "communicationHistory", "debts", "indicators" };
    static constexpr std::string_view DEBTOR_FIELDS[] = { "amountRange", "daysOverdueRange" };
    static constexpr std::string_view HISTORY_FIELDS[]
        = { "totalCount", "emailCount", "smsCount", "voiceCount", "responseRateBand" };
    static constexpr std::string_view DEBTS_FIELDS[] = { "totalCount", "paidCount", "overdueCount" };
    static constexpr std::string_view INDICATOR_FIELDS[]
        = { "paymentReliability", "engagementLevel", "communicationPreference" };
    static constexpr std::string_view OPTIONAL_PREFERENCE[] = { "communicationPreference" };

    constexpr RecordRules EXACT { .members = RecordMembers::Exact };

    auto parts = TRY(RecordFields::read(value, "Context", CONTEXT_FIELDS, EXACT));
    Context context;
    auto debtor = TRY(RecordFields::read(*TRY(parts.required_value("debtor")), "DebtorContext", DEBTOR_FIELDS, EXACT));
    context.debtor.amount_range = TRY(debtor.required_string("amountRange"));
    context.debtor.days_overdue_range = TRY(debtor.required_string("daysOverdueRange"));

    auto history = TRY(RecordFields::read(
        *TRY(parts.required_value("communicationHistory")), "CommunicationHistory", HISTORY_FIELDS, EXACT));
    context.communication_history.total_count = TRY(history.required_int64("totalCount"));
    context.communication_history.email_count = TRY(history.required_int64("emailCount"));
    context.communication_history.sms_count = TRY(history.required_int64("smsCount"));
    context.communication_history.voice_count = TRY(history.required_int64("voiceCount"));
    context.communication_history.response_rate_band = TRY(history.required_string("responseRateBand"));

    auto debts = TRY(RecordFields::read(*TRY(parts.required_value("debts")), "DebtsSummary", DEBTS_FIELDS, EXACT));
    context.debts.total_count = TRY(debts.required_int64("totalCount"));
    context.debts.paid_count = TRY(debts.required_int64("paidCount"));
    context.debts.overdue_count = TRY(debts.required_int64("overdueCount"));

    // The only record with an optional member, so it has its own rules in place of EXACT; the
    // preference may be absent, but the other two indicators may not.
    auto indicators = TRY(RecordFields::read(*TRY(parts.required_value("indicators")), "Indicators", INDICATOR_FIELDS,
        { .members = RecordMembers::Exact, .optional_fields = OPTIONAL_PREFERENCE }));
    context.indicators.payment_reliability = TRY(indicators.required_string("paymentReliability"));
    context.indicators.engagement_level = TRY(indicators.required_string("engagementLevel"));
    context.indicators.communication_preference = TRY(indicators.optional_string("communicationPreference"));
    return context;
}

}
