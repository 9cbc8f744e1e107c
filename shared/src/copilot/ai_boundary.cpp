/*
 * Decides whether a raw JSON request may go out to an AI model, and turns an accepted one into
 * canonical text. validate_outbound_ai_request runs the stages in a fixed order and stops at the
 * first failure: strict parsing, a walk over keys and types, conversion to typed structs, a
 * personal-data screen of the two prompts, range checks on the options, and canonical writing of
 * the context. The walkers come first because they give errors with exact paths, and the later
 * stages rely on the shape they have established. canonical_request_json and boundary_error_debug
 * then render the two possible outcomes as text.
 */
#include "copilot/ai_boundary.h"

#include "copilot/canonical_json.h"
#include "copilot/unicode_text.h"
#include "json/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace tarnu {

namespace {

using Kind = StrictJson::Kind;
using Violation = std::optional<BoundaryError>;

BoundaryError schema(std::string path, std::string expected)
{
    return BoundarySchemaViolation { std::move(path), std::move(expected) };
}

// Null means the key is absent; a JSON null gives a pointer to a value of null kind, so callers
// that allow both must test both. The first match wins.
StrictJson const* member(StrictJson const& object, std::string_view key)
{
    for (auto const& m : object.members)
        if (m.key == key)
            return &m.value;
    return nullptr;
}

// The parser has two whole-number kinds, and a count may arrive as either.
bool is_integer(StrictJson const& value) { return value.kind == Kind::Integer || value.kind == Kind::Unsigned; }

bool is_number(StrictJson const& value) { return is_integer(value) || value.kind == Kind::Float; }

enum class Expect { String, Integer, StringOrNull };

struct FieldRule {
    std::string_view key;
    Expect expect;
};

struct ObjectRule {
    std::string_view key;
    std::span<FieldRule const> fields;
};

constexpr FieldRule DEBTOR_RULES[] = { { "amountRange", Expect::String }, { "daysOverdueRange", Expect::String } };
constexpr FieldRule HISTORY_RULES[] = {
    { "totalCount", Expect::Integer },
    { "emailCount", Expect::Integer },
    { "smsCount", Expect::Integer },
    { "voiceCount", Expect::Integer },
    { "responseRateBand", Expect::String },
};
constexpr FieldRule DEBTS_RULES[]
    = { { "totalCount", Expect::Integer }, { "paidCount", Expect::Integer }, { "overdueCount", Expect::Integer } };
constexpr FieldRule INDICATOR_RULES[] = {
    { "paymentReliability", Expect::String },
    { "engagementLevel", Expect::String },
    { "communicationPreference", Expect::StringOrNull },
};
// This table is the whole list of what a context may hold: a key not named here or in the rules it
// points to is refused as unknown, and every key named is required.
constexpr ObjectRule CONTEXT_RULES[] = {
    { "debtor", DEBTOR_RULES },
    { "communicationHistory", HISTORY_RULES },
    { "debts", DEBTS_RULES },
    { "indicators", INDICATOR_RULES },
};

// Unknown keys are reported before missing ones, and missing ones before wrong types. An extra
// `name` in the debtor object thus gives the path "context.debtor.name" even if `amountRange` is
// absent too. The presence loop must stay ahead of the type loop, which dereferences member's
// result without a test.
Violation walk_object(StrictJson const& value, std::string const& path, std::span<FieldRule const> rules)
{
    if (value.kind != Kind::Object)
        return schema(path, "object");
    for (auto const& m : value.members) {
        if (std::none_of(rules.begin(), rules.end(), [&](FieldRule const& r) { return r.key == m.key; }))
            return BoundaryUnknownKey { path + "." + m.key };
    }
    for (auto const& rule : rules)
        if (!member(value, rule.key))
            return schema(path + "." + std::string(rule.key), "present");
    for (auto const& rule : rules) {
        auto const& field = *member(value, rule.key);
        auto field_path = path + "." + std::string(rule.key);
        switch (rule.expect) {
        case Expect::String:
            if (field.kind != Kind::String)
                return schema(field_path, "string");
            break;
        case Expect::Integer:
            if (!is_integer(field))
                return schema(field_path, "integer");
            break;
        case Expect::StringOrNull:
            if (field.kind != Kind::String && !field.is_null())
                return schema(field_path, "string or null");
            break;
        }
    }
    return std::nullopt;
}

Violation walk_context(StrictJson const& context)
{
    if (context.kind != Kind::Object)
        return schema("context", "object");
    for (auto const& m : context.members) {
        if (std::none_of(std::begin(CONTEXT_RULES), std::end(CONTEXT_RULES),
                [&](ObjectRule const& r) { return r.key == m.key; }))
            return BoundaryUnknownKey { "context." + m.key };
    }
    for (auto const& rule : CONTEXT_RULES)
        if (!member(context, rule.key))
            return schema("context." + std::string(rule.key), "present");
    // The presence loop above has run for every rule, so member is not null here.
    for (auto const& rule : CONTEXT_RULES)
        if (auto violation = walk_object(*member(context, rule.key), "context." + std::string(rule.key), rule.fields))
            return violation;
    return std::nullopt;
}

// Both options may be absent or null. Only "is a number" is tested here: a max_output_tokens of
// 1.5 passes this walk and is refused later by read_options, which the caller reports as
// BoundaryInternal.
Violation walk_request_options(StrictJson const& options)
{
    if (options.kind != Kind::Object)
        return schema("request_options", "object");
    for (auto const& m : options.members)
        if (m.key != "temperature" && m.key != "max_output_tokens")
            return BoundaryUnknownOption { m.key };
    for (std::string_view key : { "temperature", "max_output_tokens" }) {
        auto const* value = member(options, key);
        if (value && !value->is_null() && !is_number(*value))
            return schema("request_options." + std::string(key), "number");
    }
    return std::nullopt;
}

struct RawRequestOptions {
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_output_tokens;
};

struct RawOutboundAiRequest {
    std::string system_prompt;
    std::string user_message;
    Context context;
    std::string model;
    RawRequestOptions request_options;
};

// Call it only after is_number: any kind other than the two whole-number ones falls through to the
// floating member.
double number_value(StrictJson const& value)
{
    switch (value.kind) {
    case Kind::Integer:
        return static_cast<double>(value.integer);
    case Kind::Unsigned:
        return static_cast<double>(value.unsigned_integer);
    default:
        return value.floating;
    }
}

// Turns 1e39, which is above float's maximum of about 3.4e38, into infinity. The range check in
// validate_outbound_ai_request then refuses it like any other temperature above 2.
float nearest_float(double value)
{
    // Out of float's range: infinite (the conversion itself would be undefined).
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

Result<RawRequestOptions> read_options(StrictJson const& value)
{
    static constexpr std::string_view FIELDS[] = { "temperature", "max_output_tokens" };
    auto fields = TRY(RecordFields::read(
        value, "RawRequestOptions", FIELDS, { .members = RecordMembers::Exact, .optional_fields = FIELDS }));
    RawRequestOptions options;
    if (auto const* temperature = TRY(fields.optional_value("temperature"))) {
        if (!is_number(*temperature))
            return fail(fmt::format(
                "invalid type for field `temperature`: expected f32, found {}", describe_json_value(*temperature)));
        options.temperature = nearest_float(number_value(*temperature));
    }
    if (auto const* max_output_tokens = TRY(fields.optional_value("max_output_tokens"))) {
        auto const& tokens = *max_output_tokens;
        // The upper limit is tested before the cast because the cast would wrap: 4294967297 would
        // become 1 and then pass the later check for [1, 32768].
        if (tokens.kind != Kind::Unsigned || tokens.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
            return fail(fmt::format("invalid value for field `max_output_tokens`: expected u32, found {}{}",
                describe_json_value(tokens), position_suffix(tokens.end)));
        options.max_output_tokens = static_cast<std::uint32_t>(tokens.unsigned_integer);
    }
    return options;
}

Result<RawOutboundAiRequest> read_raw_request(StrictJson const& value)
{
    static constexpr std::string_view FIELDS[]
        = { "system_prompt", "user_message", "context", "model", "request_options" };
    auto fields = TRY(RecordFields::read(value, "RawOutboundAiRequest", FIELDS, { .members = RecordMembers::Exact }));
    RawOutboundAiRequest request;
    request.system_prompt = TRY(fields.required_string("system_prompt"));
    request.user_message = TRY(fields.required_string("user_message"));
    request.context = TRY(context_from_json(*TRY(fields.required_value("context"))));
    request.model = TRY(fields.required_string("model"));
    request.request_options = TRY(read_options(*TRY(fields.required_value("request_options"))));
    return request;
}

std::string float_text(float value)
{
    char buffer[128];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    (void)error;  // 128 bytes hold every finite float in positional form
    return std::string(buffer, end);
}

// Written by hand, so the parts must be added in byte order of their keys to keep the text
// canonical: {"max_output_tokens":256,"temperature":0.7}. With neither option set the result is
// {}.
std::string options_json(RawRequestOptions const& options)
{
    std::vector<std::string> parts;
    if (options.max_output_tokens)
        parts.push_back(fmt::format("\"max_output_tokens\":{}", *options.max_output_tokens));
    if (options.temperature)
        parts.push_back(fmt::format("\"temperature\":{}", float_text(*options.temperature)));
    return fmt::format("{{{}}}", fmt::join(parts, ","));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits at Unicode white space; the words are views into text and must not outlive it. The test
// at > start drops empty words: in "a  b" the first blank yields "a" and sets start to 2, the
// second finds at equal to start and only moves it to 3, and the tail yields "b".
std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode_at(text, at);
        if (is_unicode_white_space(decoded.code_point)) {
            if (at > start)
                words.push_back(text.substr(start, at - start));
            start = at + decoded.length;
        }
        at += decoded.length;
    }
    if (text.size() > start)
        words.push_back(text.substr(start));
    return words;
}

// Takes the first `@`, which needs something on both sides, and then a dot in the part after it:
// "a@b" fails for want of one.
bool looks_like_email(std::string_view word)
{
    auto at = word.find('@');
    if (at == std::string_view::npos || at == 0 || at == word.size() - 1)
        return false;
    auto domain = word.substr(at + 1);
    return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !word.ends_with('.');
}

// "AB-12-3456" has 2 hyphens and 8 letters or digits, so it matches; "follow-up" has one hyphen
// and does not. Any character of another sort, punctuation included, rules the word out.
bool looks_like_reference_word(std::string_view word)
{
    int hyphens = 0;
    int alphanumerics = 0;
    for (char c : word) {
        if (c == '-')
            ++hyphens;
        else if (is_letter(c) || is_digit(c))
            ++alphanumerics;
        else
            return false;
    }
    return hyphens >= 2 && alphanumerics >= 6;
}

// The digit right after the marker, or after exactly one blank.
bool digit_follows(std::string_view text, std::size_t after)
{
    if (after < text.size() && is_digit(text[after]))
        return true;
    return after + 1 < text.size() && text[after] == ' ' && is_digit(text[after + 1]);
}

bool has_currency_amount(std::string_view text)
{
    // Signs are matched as byte strings, and sign.size() steps over all bytes of a multi-byte one.
    // The search resumes one byte past each hit, so "$x $5" fails at the first sign and matches at
    // the second.
    for (std::string_view sign : { "$", "\xE2\x82\xAC", "\xC2\xA3" }) {
        for (auto at = text.find(sign); at != std::string_view::npos; at = text.find(sign, at + 1))
            if (digit_follows(text, at + sign.size()))
                return true;
    }
    for (std::string_view code : { "USD", "PHP", "EUR", "GBP", "JPY" }) {
        for (auto at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1))
            if (digit_follows(text, at + code.size()))
                return true;
    }
    return false;
}

// Counts digits across blanks, brackets and hyphens, while any other character starts the count
// again. In "+1 (555) 123-4567" the count reaches 7 at the 3, and the scan stops there. The
// threshold applies to any run of digits, so "1234567" matches too.
bool has_phone_number(std::string_view text)
{
    int digits = 0;
    for (char c : text) {
        if (is_digit(c))
            ++digits;
        else if (c != ' ' && c != '(' && c != ')' && c != '-')
            digits = 0;
        if (digits >= 7)
            return true;
    }
    return false;
}

}

// Tries the kinds in a fixed order and reports the first that fits, so a text with both an e-mail
// address and an amount gives "email". The result names the kind and the field but does not carry
// the matched text, which keeps it out of the error.
std::optional<BoundaryPersonalData> screen_personal_data(std::string_view text, std::string_view field)
{
    auto found = [&](char const* kind) { return BoundaryPersonalData { kind, std::string(field) }; };
    auto words = words_of(text);
    if (std::any_of(words.begin(), words.end(), looks_like_email))
        return found("email");
    if (text.find("INV-") != std::string_view::npos)
        return found("invoice");
    for (auto at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1))
        if (at + 1 < text.size() && (is_letter(text[at + 1]) || is_digit(text[at + 1])))
            return found("invoice");
    if (std::any_of(words.begin(), words.end(), looks_like_reference_word))
        return found("invoice");
    if (has_currency_amount(text))
        return found("currency");
    if (has_phone_number(text))
        return found("phone");
    return std::nullopt;
}

std::expected<CanonicalAiRequest, BoundaryError> validate_outbound_ai_request(std::string_view raw)
{
    auto reject = [](BoundaryError error) { return std::unexpected<BoundaryError>(std::move(error)); };
    auto parsed = parse_strict_json(raw);
    if (!parsed)
        return reject(schema("", "JSON"));
    auto const& root = *parsed;
    if (root.kind != Kind::Object)
        return reject(schema("", "object"));

    static constexpr std::string_view ROOT_KEYS[]
        = { "system_prompt", "user_message", "context", "model", "request_options" };
    std::vector<std::string_view> keys;
    for (auto const& m : root.members)
        keys.push_back(m.key);
    // Sorting makes the reported key independent of the order in the document: with `zeta` before
    // `alpha`, both unknown, the error names `alpha`. The keys are views into parsed, which lives
    // until the function returns.
    std::sort(keys.begin(), keys.end());
    for (auto key : keys)
        if (std::find(std::begin(ROOT_KEYS), std::end(ROOT_KEYS), key) == std::end(ROOT_KEYS))
            return reject(BoundaryUnknownKey { std::string(key) });
    for (auto key : ROOT_KEYS)
        if (!member(root, key))
            return reject(schema(std::string(key), "present"));
    for (std::string_view key : { "system_prompt", "user_message", "model" })
        if (member(root, key)->kind != Kind::String)
            return reject(schema(std::string(key), "string"));
    if (auto violation = walk_context(*member(root, "context")))
        return reject(*violation);
    if (auto violation = walk_request_options(*member(root, "request_options")))
        return reject(*violation);

    // The walk has already checked the shape, so a failure here means that the walkers and the
    // typed readers disagree about it; hence the internal error with the reader's message.
    auto typed = read_raw_request(root);
    if (!typed)
        return reject(
            BoundaryInternal { "internal: typed deserialization failed after walker passed: " + typed.error() });
    auto& request = *typed;

    if (auto personal = screen_personal_data(request.system_prompt, "system_prompt"))
        return reject(*personal);
    if (auto personal = screen_personal_data(request.user_message, "user_message"))
        return reject(*personal);

    auto const& options = request.request_options;
    // Written as a negated range so that a NaN, for which both comparisons are false, would be
    // refused as well. An option that is not set skips its check.
    if (options.temperature && !(*options.temperature >= 0.0f && *options.temperature <= 2.0f))
        return reject(schema("request_options.temperature", "temperature in [0.0, 2.0]"));
    if (options.max_output_tokens && (*options.max_output_tokens < 1 || *options.max_output_tokens > 32768))
        return reject(schema("request_options.max_output_tokens", "max_output_tokens in [1, 32768]"));

    auto context_text = to_jcs_string(context_to_json(request.context));
    if (!context_text)
        return reject(BoundaryInternal { "context JCS failed: " + context_text.error() });

    // options refers to request.request_options, which none of these moves touches, so
    // options_json still reads intact values.
    return CanonicalAiRequest { std::move(request.system_prompt), std::move(request.user_message),
        std::move(*context_text), std::move(request.model), options_json(options) };
}

// context_json and options_json go in as strings, not as nested objects: their quotes are escaped,
// and a reader has to parse them a second time.
std::string canonical_request_json(CanonicalAiRequest const& request)
{
    nlohmann::json object = {
        { "system_prompt", request.system_prompt },
        { "user_message", request.user_message },
        { "context_json", request.context_json },
        { "model", request.model },
        { "options_json", request.options_json },
    };
    auto text = to_jcs_string(object);
    // Strings only: the writer cannot refuse them (non-UTF-8 names aside, and these are ASCII).
    return text ? *text : std::string();
}

// std::visit needs a call operator for each alternative of BoundaryError, so adding one without an
// overload that accepts it stops the build here.
std::string boundary_error_debug(BoundaryError const& error)
{
    struct Visitor {
        std::string operator()(BoundaryUnknownKey const& e) const { return "UnknownKey(" + debug_quoted(e.path) + ")"; }
        std::string operator()(BoundarySchemaViolation const& e) const
        {
            return fmt::format(
                "SchemaViolation {{ path: {}, expected: {} }}", debug_quoted(e.path), debug_quoted(e.expected));
        }
        std::string operator()(BoundaryPersonalData const& e) const
        {
            return fmt::format("PersonalData {{ kind: {}, field: {} }}", debug_quoted(e.kind), debug_quoted(e.field));
        }
        std::string operator()(BoundaryUnknownOption const& e) const
        {
            return "UnknownOption(" + debug_quoted(e.key) + ")";
        }
        std::string operator()(BoundaryInternal const& e) const { return "Internal(" + debug_quoted(e.message) + ")"; }
    };
    return std::visit(Visitor {}, error);
}

}
