/*
 * Turns a debtor's figures into a strategy draft, using the provider's answer when it passes the
 * checks and a fixed text otherwise. generate_strategy drives the rest: it picks the preset first,
 * then builds, validates and sends the request and hands the reply to check_ai_answer; a failure
 * on that path gives the fallback draft of the same preset. The constant vocabulary tables turn
 * enum values into texts and also decide which words of an answer are accepted.
 */
#include "copilot/strategy.h"

#include "copilot/ai_boundary.h"
#include "copilot/context.h"
#include "copilot/unicode_text.h"
#include "json/strict_json.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <utility>

namespace tarnu {

// The member names demanded here are the ones read_answer looks up, so changing one side without
// the other turns answers into fallbacks.
std::string_view const STRATEGY_SYSTEM_PROMPT
    = "You are a collections-communication assistant. You will receive a single outbound request whose `context` "
      "field is a structured JSON object describing a debtor account at a banded level of detail. Using only that "
      "context, produce a recommended communication strategy and a draft outbound email. Respond with exactly one "
      "JSON object and nothing else. The object must contain keys `recommendation`, `draft`, and `riskFlags`. "
      "`recommendation` must contain string fields `channel`, `priority`, `tone`, `timing`, and `rationale`. "
      "`draft` must contain string fields `subject` and `body`. `riskFlags` must be an array of strings. Do not "
      "include any other keys anywhere in the object.";
std::string_view const STRATEGY_USER_MESSAGE
    = "Analyze the provided structured context and produce the JSON response described in the system prompt. Emit "
      "only the JSON object, with no leading or trailing text.";

namespace {

// One table per enum serves both directions by linear scan. N must equal the number of rows: a
// surplus slot would be value-initialised, and its empty text would make parse of an empty string
// succeed with the enum's zero value.
template <typename E, std::size_t N> struct Vocabulary {
    std::array<std::tuple<E, std::string_view, std::string_view>, N> entries;  // value, stored text, variant name

    std::string_view stored(E value) const
    {
        for (auto const& [v, text, name] : entries)
            if (v == value)
                return text;
        return {};
    }
    std::string_view name(E value) const
    {
        for (auto const& [v, text, name] : entries)
            if (v == value)
                return name;
        return {};
    }
    // Exact, case-sensitive match: "HIGH" parses, while "high" and the variant name "High" give
    // nullopt.
    std::optional<E> parse(std::string_view text) const
    {
        for (auto const& [v, stored_text, name] : entries)
            if (stored_text == text)
                return v;
        return std::nullopt;
    }
};

constexpr Vocabulary<RecommendationSource, 2> SOURCES { { {
    { RecommendationSource::Ai, "AI", "Ai" },
    { RecommendationSource::Fallback, "FALLBACK", "Fallback" },
} } };
constexpr Vocabulary<Priority, 3> PRIORITIES { { {
    { Priority::Low, "LOW", "Low" },
    { Priority::Normal, "NORMAL", "Normal" },
    { Priority::High, "HIGH", "High" },
} } };
constexpr Vocabulary<Tone, 4> TONES { { {
    { Tone::Friendly, "FRIENDLY", "Friendly" },
    { Tone::Firm, "FIRM", "Firm" },
    { Tone::Urgent, "URGENT", "Urgent" },
    { Tone::FinalNotice, "FINAL_NOTICE", "FinalNotice" },
} } };
constexpr Vocabulary<Timing, 3> TIMINGS { { {
    { Timing::Within24Hours, "WITHIN_24_HOURS", "Within24Hours" },
    { Timing::Within3Days, "WITHIN_3_DAYS", "Within3Days" },
    { Timing::Within7Days, "WITHIN_7_DAYS", "Within7Days" },
} } };

}

std::string_view stored_text(RecommendationSource v) { return SOURCES.stored(v); }
std::string_view stored_text(Priority v) { return PRIORITIES.stored(v); }
std::string_view stored_text(Tone v) { return TONES.stored(v); }
std::string_view stored_text(Timing v) { return TIMINGS.stored(v); }
std::string_view variant_name(Priority v) { return PRIORITIES.name(v); }
std::string_view variant_name(Tone v) { return TONES.name(v); }
std::string_view variant_name(Timing v) { return TIMINGS.name(v); }
std::optional<RecommendationSource> parse_source(std::string_view t) { return SOURCES.parse(t); }
std::optional<Priority> parse_priority(std::string_view t) { return PRIORITIES.parse(t); }
std::optional<Tone> parse_tone(std::string_view t) { return TONES.parse(t); }
std::optional<Timing> parse_timing(std::string_view t) { return TIMINGS.parse(t); }

std::string context_error_debug(ContextError const& error)
{
    if (auto const* invalid = std::get_if<ContextInvalid>(&error))
        return "ContextInvalid(" + debug_quoted(invalid->message) + ")";
    return "DbError(" + debug_quoted(std::get<ContextDbError>(error).message) + ")";
}

// With d = 75, r = 0.1 gives URGENT but r = 0.2 gives FIRM, since the rate bound is strict. With r
// = 0.1, d = 60 and d = 31 are FIRM and d = 30 is FRIENDLY, so a low rate alone does not raise the
// priority.
Preset choose_preset(std::int64_t d, double r)
{
    if (r < 0.2 && d >= 61)
        return { Priority::High, Timing::Within3Days, Tone::Urgent };
    if (d < 31)
        return { Priority::Normal, Timing::Within3Days, Tone::Friendly };
    return { Priority::Normal, Timing::Within3Days, Tone::Firm };
}

// Rationale and risk flags stay empty, and the prompt version comes from the member's default, so
// a fallback carries the same version as an AI draft.
StrategyDraft fallback_draft(Preset preset)
{
    StrategyDraft draft;
    draft.source = RecommendationSource::Fallback;
    draft.priority = preset.priority;
    draft.tone = preset.tone;
    draft.timing = preset.timing;
    draft.draft_subject = std::string(FALLBACK_SUBJECT);
    draft.draft_body = std::string(FALLBACK_BODY);
    return draft;
}

Result<std::string> raw_strategy_request(nlohmann::json const& context, std::string const& model)
{
    nlohmann::json request = {
        { "system_prompt", STRATEGY_SYSTEM_PROMPT },
        { "user_message", STRATEGY_USER_MESSAGE },
        { "context", context },
        { "model", model },
        { "request_options", { { "temperature", 0.2 }, { "max_output_tokens", 1024 } } },
    };
    // dump throws when a string holds invalid UTF-8; the catch turns that into an error result, so
    // generate_strategy can fall back instead of letting the exception escape.
    try {
        return request.dump();
    } catch (nlohmann::json::exception const& error) {
        return fail(error.what());
    }
}

namespace {

// Counts the bytes of the whole answer, JSON syntax and escapes included, while the later limits
// count scalars. A body of 20000 four-byte characters is 80000 bytes, so it fails here before its
// own limit is tested.
constexpr std::size_t MAX_ANSWER_BYTES = 65536;

struct AiAnswer {
    std::string channel, priority, tone, timing, rationale, subject, body;
    std::vector<std::string> risk_flags;
};

// Each TRY leaves at the first mismatch with a text, but check_ai_answer drops that text: broken
// JSON, a missing member and a wrong type all end as "answer not valid JSON".
Result<AiAnswer> read_answer(std::string_view text)
{
    static constexpr std::string_view RESPONSE[] = { "recommendation", "draft", "riskFlags" };
    static constexpr std::string_view RECOMMENDATION[] = { "channel", "priority", "tone", "timing", "rationale" };
    static constexpr std::string_view DRAFT[] = { "subject", "body" };
    constexpr RecordRules EXACT { .members = RecordMembers::Exact };
    auto parsed = TRY(parse_strict_json(text));
    auto response = TRY(RecordFields::read(parsed, "AiResponse", RESPONSE, EXACT));
    auto recommendation = TRY(
        RecordFields::read(*TRY(response.required_value("recommendation")), "AiRecommendation", RECOMMENDATION, EXACT));
    auto draft = TRY(RecordFields::read(*TRY(response.required_value("draft")), "AiDraft", DRAFT, EXACT));
    AiAnswer answer;
    answer.channel = TRY(recommendation.required_string("channel"));
    answer.priority = TRY(recommendation.required_string("priority"));
    answer.tone = TRY(recommendation.required_string("tone"));
    answer.timing = TRY(recommendation.required_string("timing"));
    answer.rationale = TRY(recommendation.required_string("rationale"));
    answer.subject = TRY(draft.required_string("subject"));
    answer.body = TRY(draft.required_string("body"));
    answer.risk_flags = TRY(response.required_string_array("riskFlags"));
    return answer;
}

std::expected<StrategyDraft, std::string> reject(char const* reason) { return std::unexpected<std::string>(reason); }

}

// The order of the tests decides the reported reason: an answer with channel "SMS" and a
// 300-character subject is rejected for its channel. The draft is built only after the last test,
// so no partly checked answer gets out.
std::expected<StrategyDraft, std::string> check_ai_answer(std::optional<nlohmann::json> const& provider_response)
{
    // The tests run left to right because each relies on the one before: operator[] on a const
    // object requires the key to exist, and get_ref below throws unless the value is a string.
    if (!provider_response || !provider_response->is_object() || !provider_response->contains("answer")
        || !(*provider_response)["answer"].is_string())
        return reject("missing answer field");
    auto const& text = (*provider_response)["answer"].get_ref<std::string const&>();
    if (is_blank(text))
        return reject("empty answer");
    // Before parsing, so an oversized answer is never parsed.
    if (text.size() > MAX_ANSWER_BYTES)
        return reject("answer exceeds max bytes");
    auto answer = read_answer(text);
    if (!answer)
        return reject("answer not valid JSON");
    // StrategyDraft has no channel member, so the answer's channel is checked and then dropped.
    if (answer->channel != "EMAIL")
        return reject("channel not EMAIL");
    auto priority = parse_priority(answer->priority);
    if (!priority)
        return reject("unknown priority");
    auto tone = parse_tone(answer->tone);
    if (!tone)
        return reject("unknown tone");
    auto timing = parse_timing(answer->timing);
    if (!timing)
        return reject("unknown timing");
    // 200 scalars pass and 201 fail; there is no lower bound, so an empty subject passes.
    if (scalar_count(answer->subject) > 200)
        return reject("subject too long");
    auto body_length = scalar_count(answer->body);
    if (body_length == 0 || body_length > 20000)
        return reject("body length invalid");
    if (is_blank(answer->body))
        return reject("body whitespace only");
    // Measured before the prefix is added: the 29 scalars of AI_RATIONALE_PREFIX make the finished
    // rationale up to 529 long.
    if (scalar_count(answer->rationale) > 500)
        return reject("rationale too long");
    if (answer->risk_flags.size() > 8)
        return reject("too many risk flags");
    for (auto const& flag : answer->risk_flags)
        if (scalar_count(flag) > 100)
            return reject("risk flag too long");

    StrategyDraft draft;
    draft.source = RecommendationSource::Ai;
    draft.priority = *priority;
    draft.tone = *tone;
    draft.timing = *timing;
    draft.draft_subject = std::move(answer->subject);
    draft.draft_body = std::move(answer->body);
    draft.rationale = std::string(AI_RATIONALE_PREFIX) + answer->rationale;
    draft.risk_flags = std::move(answer->risk_flags);
    return draft;
}

std::expected<StrategyDraft, ContextError> generate_strategy(Connection& connection, std::string const& organization_id,
    std::string const& debtor_id, UtcTime now, std::string const& model, ProviderCall const& call_provider)
{
    // Runs before the AI path because every fallback below needs the preset; without these figures
    // there is no draft to return, so the failure goes to the caller.
    auto const figures = TRY(compute_fallback_inputs(connection, organization_id, debtor_id, now));
    auto const preset = choose_preset(figures.max_days_overdue, figures.response_rate);
    auto fallback = [&](std::string_view reason) {
        std::fprintf(stderr, "strategy: AI path unavailable, using fallback: %.*s\n", static_cast<int>(reason.size()),
            reason.data());
        return fallback_draft(preset);
    };

    auto context = build_ai_context(connection, organization_id, debtor_id, now);
    if (!context)
        return fallback("context build failed");
    auto raw = raw_strategy_request(context_to_json(*context), model);
    if (!raw)
        return fallback("request serialization failed");
    // The provider gets the canonical text of the validated request, not the raw text, so nothing
    // is sent unless this step succeeds.
    auto request = validate_outbound_ai_request(*raw);
    if (!request)
        return fallback("boundary validation failed");
    auto reply = call_provider(canonical_request_json(*request));
    if (!reply)
        return fallback("adapter call failed");
    // A successful call may still carry no response; the empty optional then ends as "missing
    // answer field".
    auto draft = check_ai_answer(*reply);
    if (!draft)
        return fallback(draft.error());
    return std::move(*draft);
}

}
