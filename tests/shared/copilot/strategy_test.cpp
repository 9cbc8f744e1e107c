/*
 * Checks how a debtor account becomes a communication strategy, from fixed prompts and rule-based
 * presets up to a full run against a seeded database. A run reads the account, hands a JSON
 * request with a banded context to a provider callback, and either accepts the reply or falls back
 * to a fixed draft with a preset. The helpers build one valid answer and variations of it, shared
 * by the answer tests and the run tests. StrategyRunTest records stderr and the bodies sent, which
 * shows whether the provider was called.
 */
#include "copilot/strategy.h"

#include "copilot/ai_boundary.h"
#include "copilot_seed.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::seed_communication;
using test::seed_debt;
using test::TestDatabase;

constexpr char const* ORG = "org-1";

TEST(StrategyPrompts, both_prompts_are_exactly_the_fixed_texts)
{
    // The prompt is tied to the answer checks: the keys it names are the ones check_ai_answer
    // demands, and an added key is rejected there.
    EXPECT_EQ(STRATEGY_SYSTEM_PROMPT,
        "You are a collections-communication assistant. You will receive a single outbound request whose `context` "
        "field is a structured JSON object describing a debtor account at a banded level of detail. Using only that "
        "context, produce a recommended communication strategy and a draft outbound email. Respond with exactly one "
        "JSON object and nothing else. The object must contain keys `recommendation`, `draft`, and `riskFlags`. "
        "`recommendation` must contain string fields `channel`, `priority`, `tone`, `timing`, and `rationale`. `draft` "
        "must contain string fields `subject` and `body`. `riskFlags` must be an array of strings. Do not include any "
        "other keys anywhere in the object.");
    EXPECT_EQ(STRATEGY_SYSTEM_PROMPT.size(), 676u);
    EXPECT_EQ(STRATEGY_USER_MESSAGE,
        "Analyze the provided structured context and produce the JSON response described in the system prompt. Emit "
        "only the JSON object, with no leading or trailing text.");
    EXPECT_EQ(STRATEGY_USER_MESSAGE.size(), 162u);
}

TEST(StrategyPrompts, the_raw_request_has_its_five_members_in_byte_order)
{
    auto raw = raw_strategy_request(nlohmann::json::object(), "m");
    ASSERT_TRUE(raw);
    // Context and options are nested objects here, unlike in the body given to the provider, where
    // they are strings under context_json and options_json.
    EXPECT_TRUE(raw->starts_with(
        R"({"context":{},"model":"m","request_options":{"max_output_tokens":1024,"temperature":0.2},"system_prompt":"You are)"))
        << *raw;
    EXPECT_TRUE(raw->ends_with(R"(leading or trailing text."})")) << *raw;
}

TEST(StrategyPreset, the_preset_follows_days_overdue_and_response_rate)
{
    struct Case {
        std::int64_t days;
        double rate;
        Preset expected;
    };
    Preset const urgent { Priority::High, Timing::Within3Days, Tone::Urgent };
    Preset const friendly { Priority::Normal, Timing::Within3Days, Tone::Friendly };
    Preset const firm { Priority::Normal, Timing::Within3Days, Tone::Firm };
    // Both urgent bounds are strict: 61 days at a rate of 0.19 is urgent, while 61 days at 0.2 or
    // 60 days at 0 is firm. Firm starts at 31 days, and 30 is still friendly even with no replies.
    // NaN compares false with any number, so at 61 days it misses the low-rate condition and gives
    // firm.
    Case const cases[] = {
        { 61, 0.19, urgent },
        { 61, 0.2, firm },
        { 60, 0, firm },
        { 30, 0, friendly },
        { 31, 0.5, firm },
        { 90, 0, urgent },
        { 0, 0, friendly },
        { 61, std::nan(""), firm },
        { 200, 3.0, firm },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.days << " days, rate " << c.rate);
        EXPECT_EQ(choose_preset(c.days, c.rate), c.expected);
    }
}

TEST(StrategyPreset, the_fallback_draft_is_fixed)
{
    // The three preset values pass straight into the draft and the other fields are constants. The
    // absent rationale differs from an accepted answer, whose rationale holds at least a prefix.
    auto draft = fallback_draft({ Priority::High, Timing::Within3Days, Tone::Urgent });
    EXPECT_EQ(draft.source, RecommendationSource::Fallback);
    EXPECT_EQ(draft.priority, Priority::High);
    EXPECT_EQ(draft.tone, Tone::Urgent);
    EXPECT_EQ(draft.timing, Timing::Within3Days);
    EXPECT_EQ(draft.draft_subject, "Payment reminder");
    EXPECT_EQ(draft.draft_body, "Please contact us about your account.");
    EXPECT_EQ(draft.rationale, std::nullopt);
    EXPECT_TRUE(draft.risk_flags.empty());
    EXPECT_EQ(draft.prompt_version, "slice4-v1");
}

nlohmann::json valid_answer()
{
    return {
        { "recommendation",
            { { "channel", "EMAIL" }, { "priority", "HIGH" }, { "tone", "FIRM" }, { "timing", "WITHIN_24_HOURS" },
                { "rationale", "Long overdue." } } },
        { "draft", { { "subject", "Your account" }, { "body", "Please call us." } } },
        { "riskFlags", { "elderly" } },
    };
}

std::optional<nlohmann::json> provider_response(std::string answer)
{
    return nlohmann::json { { "answer", std::move(answer) } };
}

// Changes a fresh valid answer, so a rejection can be traced to that one change. A repeated key or
// broken syntax needs raw text instead, because a JSON object value cannot hold either.
std::string with_answer(std::function<void(nlohmann::json&)> const& change)
{
    auto answer = valid_answer();
    change(answer);
    return answer.dump();
}

// The count is in units, not bytes, which separates character limits from byte limits: 200 copies
// of a two-byte character make 400 bytes but 200 characters.
std::string repeat(std::string_view unit, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += unit;
    return text;
}

TEST(StrategyAnswer, every_check_rejects_with_its_reason)
{
    // Besides objects, an answer may use arrays in field order: channel, priority, tone, timing
    // and rationale, then subject and body, then the flags. The lengths must match, so four values
    // in the first array are rejected.
    struct Case {
        char const* name;
        std::optional<nlohmann::json> response;
        char const* reason;  // nullptr: accepted
    };
    // Trailing spaces leave the JSON valid, so the size alone varies. The requested size must not
    // be below that of the valid answer, or the unsigned subtraction wraps.
    auto padded_to = [](std::size_t size) {
        auto text = valid_answer().dump();
        return text + std::string(size - text.size(), ' ');
    };
    // When an answer breaks two rules the earlier check decides: 70000 spaces exceed 65536 bytes
    // but are reported as empty. Text limits count characters, so a body of 20000 three-byte
    // characters passes, its 60000 bytes still leaving room under the limit for the whole answer.
    // The blank body includes the em space U+2003, so the whitespace test goes beyond ASCII. Empty
    // subjects, rationales and flags are allowed, but an empty body is not.
    Case const cases[] = {
        { "valid", provider_response(valid_answer().dump()), nullptr },
        { "no provider response", std::nullopt, "missing answer field" },
        { "response not an object", nlohmann::json::array({ "x" }), "missing answer field" },
        { "no answer member", nlohmann::json { { "text", "x" } }, "missing answer field" },
        { "answer a number", nlohmann::json { { "answer", 5 } }, "missing answer field" },
        { "empty answer", provider_response(""), "empty answer" },
        { "70000 spaces", provider_response(std::string(70000, ' ')), "empty answer" },
        { "exactly 65536 bytes", provider_response(padded_to(65536)), nullptr },
        { "65537 bytes", provider_response(padded_to(65537)), "answer exceeds max bytes" },
        { "code fence", provider_response("```json\n" + valid_answer().dump() + "\n```"), "answer not valid JSON" },
        { "leading sentence", provider_response("Here it is: " + valid_answer().dump()), "answer not valid JSON" },
        { "extra key", provider_response(with_answer([](auto& a) { a["recommendation"]["confidence"] = "high"; })),
            "answer not valid JSON" },
        { "missing key", provider_response(with_answer([](auto& a) { a.erase("riskFlags"); })),
            "answer not valid JSON" },
        { "repeated key",
            provider_response(
                R"({"riskFlags":[],"riskFlags":[],"recommendation":{"channel":"EMAIL","priority":"LOW","tone":"FIRM","timing":"WITHIN_3_DAYS","rationale":""},"draft":{"subject":"","body":"b"}})"),
            "answer not valid JSON" },
        { "null rationale", provider_response(with_answer([](auto& a) { a["recommendation"]["rationale"] = nullptr; })),
            "answer not valid JSON" },
        { "flag not a string", provider_response(with_answer([](auto& a) { a["riskFlags"] = { 1 }; })),
            "answer not valid JSON" },
        { "positional form", provider_response(R"([["EMAIL","LOW","FIRM","WITHIN_3_DAYS",""],["","b"],[]])"), nullptr },
        { "positional too short", provider_response(R"([["EMAIL","LOW","FIRM","WITHIN_3_DAYS"],["","b"],[]])"),
            "answer not valid JSON" },
        { "channel lower case",
            provider_response(with_answer([](auto& a) { a["recommendation"]["channel"] = "email"; })),
            "channel not EMAIL" },
        { "channel mixed case",
            provider_response(with_answer([](auto& a) { a["recommendation"]["channel"] = "Email"; })),
            "channel not EMAIL" },
        { "priority lower case",
            provider_response(with_answer([](auto& a) { a["recommendation"]["priority"] = "normal"; })),
            "unknown priority" },
        { "unknown tone", provider_response(with_answer([](auto& a) { a["recommendation"]["tone"] = "ANGRY"; })),
            "unknown tone" },
        { "unknown timing",
            provider_response(with_answer([](auto& a) { a["recommendation"]["timing"] = "WITHIN_3_DAY"; })),
            "unknown timing" },
        { "subject of 200 two-byte characters",
            provider_response(with_answer([](auto& a) { a["draft"]["subject"] = repeat("\xC3\xA9", 200); })), nullptr },
        { "subject of 201 characters",
            provider_response(with_answer([](auto& a) { a["draft"]["subject"] = repeat("\xC3\xA9", 201); })),
            "subject too long" },
        { "empty body", provider_response(with_answer([](auto& a) { a["draft"]["body"] = ""; })),
            "body length invalid" },
        { "body of 20000 characters",
            provider_response(with_answer([](auto& a) { a["draft"]["body"] = repeat("\xE2\x82\xAC", 20000); })),
            nullptr },
        { "body of 20001 characters",
            provider_response(with_answer([](auto& a) { a["draft"]["body"] = std::string(20001, 'b'); })),
            "body length invalid" },
        { "blank body", provider_response(with_answer([](auto& a) { a["draft"]["body"] = " \n\t\xE2\x80\x83"; })),
            "body whitespace only" },
        { "rationale of 500",
            provider_response(with_answer([](auto& a) { a["recommendation"]["rationale"] = std::string(500, 'r'); })),
            nullptr },
        { "rationale of 501",
            provider_response(with_answer([](auto& a) { a["recommendation"]["rationale"] = std::string(501, 'r'); })),
            "rationale too long" },
        { "eight flags",
            provider_response(with_answer([](auto& a) { a["riskFlags"] = std::vector<std::string>(8, ""); })),
            nullptr },
        { "nine flags",
            provider_response(with_answer([](auto& a) { a["riskFlags"] = std::vector<std::string>(9, "f"); })),
            "too many risk flags" },
        { "last flag of 101", provider_response(with_answer([](auto& a) {
             // The first flag is within the limit, so this row fails unless the check also looks
             // at later flags.
             a["riskFlags"] = { "ok", std::string(101, 'f') };
         })),
            "risk flag too long" },
        { "flag of 100", provider_response(with_answer([](auto& a) { a["riskFlags"] = { std::string(100, 'f') }; })),
            nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto draft = check_ai_answer(c.response);
        if (c.reason) {
            // This check has to be fatal, since reading error() from an accepted draft would be
            // undefined behaviour.
            ASSERT_FALSE(draft);
            EXPECT_EQ(draft.error(), c.reason);
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from an accepted draft.
            EXPECT_TRUE(draft) << draft.error();
        }
    }
}

TEST(StrategyAnswer, an_accepted_answer_is_carried_unchanged_with_the_marked_rationale)
{
    auto draft = check_ai_answer(provider_response(valid_answer().dump()));
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->source, RecommendationSource::Ai);
    EXPECT_EQ(draft->priority, Priority::High);
    EXPECT_EQ(draft->tone, Tone::Firm);
    EXPECT_EQ(draft->timing, Timing::Within24Hours);
    EXPECT_EQ(draft->draft_subject, "Your account");
    EXPECT_EQ(draft->draft_body, "Please call us.");
    EXPECT_EQ(draft->rationale, "AI explanation \xE2\x80\x94 unverified: Long overdue.");
    EXPECT_EQ(draft->risk_flags, std::vector<std::string> { "elderly" });
    EXPECT_EQ(draft->prompt_version, "slice4-v1");

    auto empty
        = check_ai_answer(provider_response(with_answer([](auto& a) { a["recommendation"]["rationale"] = ""; })));
    ASSERT_TRUE(empty);
    // An empty rationale still gets the prefix, so the field has a value and does not become
    // nullopt.
    EXPECT_EQ(empty->rationale, "AI explanation \xE2\x80\x94 unverified: ");
}

// gtest builds a new fixture for each test, so the account starts out the same. The fixed clock
// keeps the overdue days from drifting with the real date.
class StrategyRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        now = *parse_rfc3339("2024-06-01T12:00:00Z");
        debtor = database.seed_debtor(ORG);
        // 90 days overdue and no inbound replies: the URGENT preset.
        seed_debt(database, debtor, { .amount = 1500, .due_date = format_rfc3339(now - 24h * 90) });
        seed_communication(database, debtor, "EMAIL", "OUTBOUND");
    }

    struct Run {
        std::expected<StrategyDraft, ContextError> draft;
        std::vector<std::string> bodies;  // what the provider was given
        std::string error_output;
    };
    // An empty id selects the seeded debtor, because a default argument cannot refer to a
    // non-static member.
    Run run(ProviderReply reply, std::string model = "gemini-x", std::string id = {})
    {
        // The error is a placeholder that the call below replaces. The result must exist first,
        // since the callback adds to its bodies during the call.
        Run result { std::unexpected(ContextError { ContextInvalid {} }), {}, {} };
        testing::internal::CaptureStderr();
        result.draft
            = generate_strategy(database.db(), ORG, id.empty() ? debtor : id, now, model, [&](std::string const& body) {
                  result.bodies.push_back(body);
                  return reply;
              });
        result.error_output = testing::internal::GetCapturedStderr();
        return result;
    }

    TestDatabase database;
    UtcTime now;
    std::string debtor;
};

TEST_F(StrategyRunTest, a_valid_answer_is_used_and_the_preset_ignored)
{
    auto result = run(provider_response(valid_answer().dump()));
    ASSERT_TRUE(result.draft);
    EXPECT_EQ(result.draft->source, RecommendationSource::Ai);
    // The answer says FIRM and the preset would be URGENT, so the tone tells the two apart; the
    // priority is HIGH in both.
    EXPECT_EQ(result.draft->tone, Tone::Firm);
    EXPECT_EQ(result.error_output, "");
    ASSERT_EQ(result.bodies.size(), 1u);
    // The provider gets the canonical request: context text, model, options and both prompts.
    auto parsed = nlohmann::json::parse(result.bodies[0]);
    EXPECT_EQ(parsed["model"], "gemini-x");
    EXPECT_EQ(parsed["options_json"], R"({"max_output_tokens":1024,"temperature":0.2})");
    EXPECT_EQ(parsed["system_prompt"], STRATEGY_SYSTEM_PROMPT);
    EXPECT_EQ(parsed["user_message"], STRATEGY_USER_MESSAGE);
    // Exact figures become bands: the seeded 1500 falls in 1000-2500, and 90 days is the upper end
    // of 61-90. The comparison is on text, so key order and spacing count too.
    EXPECT_EQ(parsed["context_json"],
        R"({"communicationHistory":{"emailCount":1,"responseRateBand":"LOW","smsCount":0,"totalCount":1,"voiceCount":0},)"
        R"("debtor":{"amountRange":"1000-2500","daysOverdueRange":"61-90"},"debts":{"overdueCount":1,"paidCount":0,"totalCount":1},)"
        R"("indicators":{"communicationPreference":"EMAIL","engagementLevel":"LOW","paymentReliability":"POOR"}})");
    EXPECT_TRUE(result.bodies[0].starts_with(R"({"context_json":)"));
}

TEST_F(StrategyRunTest, a_provider_failure_or_a_bad_answer_gives_the_preset_fallback_and_one_line)
{
    struct Case {
        char const* name;
        ProviderReply reply;
        char const* reason;
    };
    Case const cases[] = {
        { "provider failure", std::unexpected(ProviderFailure { "TransportError: refused" }), "adapter call failed" },
        { "no answer", ProviderReply(std::nullopt), "missing answer field" },
        { "malformed answer", provider_response("not json"), "answer not valid JSON" },
        { "wrong channel", provider_response(with_answer([](auto& a) { a["recommendation"]["channel"] = "SMS"; })),
            "channel not EMAIL" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.reply);
        ASSERT_TRUE(result.draft);
        // Comparing the whole draft shows that no part of a bad answer is kept: the wrong-channel
        // answer has tone FIRM and its own subject, yet the preset draft comes back.
        EXPECT_EQ(*result.draft, fallback_draft({ Priority::High, Timing::Within3Days, Tone::Urgent }));
        EXPECT_EQ(result.bodies.size(), 1u);
        // Full equality pins the output to a single line and keeps the provider's own text, such
        // as "TransportError: refused", out of it.
        EXPECT_EQ(
            result.error_output, std::string("strategy: AI path unavailable, using fallback: ") + c.reason + "\n");
    }
}

TEST_F(StrategyRunTest, a_model_that_cannot_be_written_falls_back_without_calling_the_provider)
{
    // The byte FF cannot occur in UTF-8, so this model name cannot be written as JSON. The
    // prepared reply is valid, so it cannot be the cause of the fallback.
    auto result = run(provider_response(valid_answer().dump()), "bad\xff");
    ASSERT_TRUE(result.draft);
    EXPECT_EQ(result.draft->source, RecommendationSource::Fallback);
    EXPECT_TRUE(result.bodies.empty());
    EXPECT_EQ(result.error_output, "strategy: AI path unavailable, using fallback: request serialization failed\n");
}

TEST_F(StrategyRunTest, unreadable_figures_fail_without_a_provider_call)
{
    // An unknown debtor leaves no figures to choose a preset from, so the caller gets the error in
    // place of a fallback draft and no fallback line is logged.
    auto result = run(provider_response(valid_answer().dump()), "m", "missing-debtor");
    ASSERT_FALSE(result.draft);
    EXPECT_EQ(context_error_debug(result.draft.error()),
        R"(ContextInvalid("Debtor missing-debtor not found in organization"))");
    EXPECT_TRUE(result.bodies.empty());
    EXPECT_EQ(result.error_output, "");
}

TEST(StrategyFarFuture, debts_due_centuries_ahead_are_not_overdue_in_the_context_or_the_fallback)
{
    // "9999-12-31" stands for "no due date" in many books; neither debt is overdue.
    TestDatabase database;
    auto debtor = database.seed_debtor(ORG);
    // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so both due dates lie
    // outside that range. An overflow there could make these debts look long overdue. The dates
    // also cover both spellings of UTC, Z and +00:00.
    seed_debt(
        database, debtor, { .amount = 500, .currency = "USD", .status = "ACTIVE", .due_date = "9999-12-31T00:00:00Z" });
    seed_debt(database, debtor,
        { .amount = 500, .currency = "USD", .status = "ACTIVE", .due_date = "3025-06-01T00:00:00+00:00" });
    seed_communication(database, debtor, "EMAIL", "OUTBOUND");  // no replies: a long overdue debt would be URGENT
    auto now = *parse_rfc3339("2024-06-01T12:00:00Z");

    auto figures = compute_fallback_inputs(database.db(), ORG, debtor, now);
    ASSERT_TRUE(figures) << figures.error();
    EXPECT_EQ(figures->max_days_overdue, 0);

    std::vector<std::string> bodies;
    testing::internal::CaptureStderr();
    // The provider fails on purpose so that the draft comes from the preset, which exposes the day
    // count: 0 days gives friendly even with a response rate of 0.
    auto draft = generate_strategy(database.db(), ORG, debtor, now, "gemini-x", [&](std::string const& body) {
        bodies.push_back(body);
        return ProviderReply(std::unexpected(ProviderFailure { "TransportError: refused" }));
    });
    // The text is dropped, but the capture must still be closed, because gtest aborts if a second
    // stderr capture starts while one is open.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(draft);
    EXPECT_EQ(*draft, fallback_draft({ Priority::Normal, Timing::Within3Days, Tone::Friendly }));
    ASSERT_EQ(bodies.size(), 1u);
    auto context = nlohmann::json::parse(nlohmann::json::parse(bodies[0])["context_json"].get<std::string>());
    EXPECT_EQ(context["debts"]["overdueCount"], 0);
    EXPECT_EQ(context["debtor"]["daysOverdueRange"], "0");
    // The band covers the sum of both debts, 500 + 500 = 1000, which is the inclusive lower end.
    EXPECT_EQ(context["debtor"]["amountRange"], "1000-2500");
}

TEST(StrategyDiagnostics, context_errors_quote_their_text)
{
    // The NUL is appended as a std::string because a C string would end at it. The combining
    // accent, bytes CC 81, is written as its hexadecimal code point 301 so that it cannot merge
    // with the character before it.
    EXPECT_EQ(context_error_debug(ContextInvalid { "a \"b\"\\\t\n\r" + std::string(1, '\0') + "\x01\xCC\x81" }),
        R"(ContextInvalid("a \"b\"\\\t\n\r\0\u{1}\u{301}"))");
    EXPECT_EQ(context_error_debug(ContextDbError { "disk I/O error" }), R"(DbError("disk I/O error"))");
}

}
}
