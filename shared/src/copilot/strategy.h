// strategy: one debtor turned into a recommended priority, tone and timing with a draft e-mail.
// The provider's answer is accepted only after fixed checks; whenever the AI path cannot be
// completed the fixed fallback draft is used instead, its preset chosen from two raw figures.
//
// The provider call itself is the caller's: generate_strategy hands the canonical request text to
// the given callable once and reads back either the provider's `provider_response` or a failure.
// Runs on the caller's thread on the borrowed connection; writes nothing to the database. Each
// fallback writes one line to standard error with its reason.
#pragma once

#include "base/result.h"
#include "base/timestamps.h"
#include "database/open.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnu {

enum class RecommendationSource { Ai, Fallback };
enum class Priority { Low, Normal, High };
enum class Tone { Friendly, Firm, Urgent, FinalNotice };
enum class Timing { Within24Hours, Within3Days, Within7Days };

// Stored texts ("AI", "LOW", "FINAL_NOTICE", "WITHIN_24_HOURS", ...) and variant names
// ("Low", "FinalNotice", "Within24Hours", ...), as the store and the IPC view use them.
std::string_view stored_text(RecommendationSource);
std::string_view stored_text(Priority);
std::string_view stored_text(Tone);
std::string_view stored_text(Timing);
std::string_view variant_name(Priority);
std::string_view variant_name(Tone);
std::string_view variant_name(Timing);
std::optional<RecommendationSource> parse_source(std::string_view);
std::optional<Priority> parse_priority(std::string_view);
std::optional<Tone> parse_tone(std::string_view);
std::optional<Timing> parse_timing(std::string_view);

inline constexpr std::string_view PROMPT_VERSION = "slice4-v1";
inline constexpr std::string_view AI_RATIONALE_PREFIX = "AI explanation \xE2\x80\x94 unverified: ";
inline constexpr std::string_view FALLBACK_SUBJECT = "Payment reminder";
inline constexpr std::string_view FALLBACK_BODY = "Please contact us about your account.";
extern std::string_view const STRATEGY_SYSTEM_PROMPT;
extern std::string_view const STRATEGY_USER_MESSAGE;

struct StrategyDraft {
    RecommendationSource source { RecommendationSource::Fallback };
    Priority priority { Priority::Normal };
    Tone tone { Tone::Friendly };
    Timing timing { Timing::Within3Days };
    std::optional<std::string> draft_subject;
    std::string draft_body;
    std::optional<std::string> rationale;
    std::vector<std::string> risk_flags;
    std::string prompt_version { PROMPT_VERSION };
    bool operator==(StrategyDraft const&) const = default;
};

// The strategy's only error: the raw figures of the fallback preset could not be read.
struct ContextInvalid {
    std::string message;
};
struct ContextDbError {
    std::string message;
};
using ContextError = std::variant<ContextInvalid, ContextDbError>;
// A lower layer's text, returned by TRY, is ContextInvalid: the fallback's figures are all it reads.
template <> struct TextErrorAs<ContextError> {
    using type = ContextInvalid;
};
// ContextInvalid("text") / DbError("text"), the text quoted as diagnostics quote it.
std::string context_error_debug(ContextError const&);

struct Preset {
    Priority priority;
    Timing timing;
    Tone tone;
    bool operator==(Preset const&) const = default;
};
// r < 0.2 and d >= 61: HIGH/3 days/URGENT; else d < 31: NORMAL/3 days/FRIENDLY; else NORMAL/3 days/FIRM.
Preset choose_preset(std::int64_t max_days_overdue, double response_rate);
StrategyDraft fallback_draft(Preset);

// What the provider call gave: its result's `provider_response` (absent when it carried none),
// or a failure (the connector error's text, which is dropped).
struct ProviderFailure {
    std::string message;
};
using ProviderReply = std::expected<std::optional<nlohmann::json>, ProviderFailure>;
// Called at most once, with the canonical request text as the message body.
using ProviderCall = std::function<ProviderReply(std::string const& canonical_request)>;

// The raw request text: the five members of the request, compact, keys in byte order.
// Error: the JSON writer's text.
[[nodiscard]] Result<std::string> raw_strategy_request(nlohmann::json const& context, std::string const& model);

// The answer checks in order; the AI draft, or the first failing check's reason
// ("missing answer field", "empty answer", ..., "risk flag too long").
[[nodiscard]] std::expected<StrategyDraft, std::string> check_ai_answer(
    std::optional<nlohmann::json> const& provider_response);

// Steps: fallback figures (their failure is the only error), preset, context, raw request,
// boundary and canonical text, one provider call, answer checks. Every failure after the first
// step gives the fallback draft with its reason on standard error.
[[nodiscard]] std::expected<StrategyDraft, ContextError> generate_strategy(Connection&,
    std::string const& organization_id, std::string const& debtor_id, UtcTime now, std::string const& model,
    ProviderCall const& call_provider);

}
