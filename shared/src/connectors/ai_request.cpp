/*
 * Reads the body of an AI call in two layers: the outer text yields five strings, and one of
 * those, options_json, is itself JSON text and is parsed a second time into a tree. The inner
 * reader reports plain text errors; the outer one prefixes them and makes both failures
 * LocalConfigurationError, so a caller can tell which layer was malformed.
 */
#include "connectors/ai_request.h"

#include "json/strict_json.h"

#include <fmt/format.h>

#include <array>

namespace tarnu {

namespace {

// In the array form a value is known only by its position, so reordering these names would
// silently swap fields.
constexpr std::array<std::string_view, 5> FIELDS
    = { "system_prompt", "user_message", "context_json", "model", "options_json" };

}

Result<CanonicalAiRequest> parse_canonical_ai_request(std::string_view text)
{
    auto value = TRY(parse_strict_json(text));
    auto fields = TRY(RecordFields::read(value, "CanonicalAiRequest", FIELDS));
    // Refused only after every member was read, so a repeated field is reported first.
    if (auto const* undeclared = fields.first_undeclared())
        return fail("unknown field in CanonicalAiRequest" + position_suffix(undeclared->key_end));
    CanonicalAiRequest request;
    request.system_prompt = TRY(fields.required_string("system_prompt"));
    request.user_message = TRY(fields.required_string("user_message"));
    request.context_json = TRY(fields.required_string("context_json"));
    request.model = TRY(fields.required_string("model"));
    request.options_json = TRY(fields.required_string("options_json"));
    return request;
}

ConnectorResult<AiRequestToSend> read_ai_request_to_send(std::string_view body)
{
    auto canonical = parse_canonical_ai_request(body);
    if (!canonical)
        return connector_fail(ConnectorErrorKind::LocalConfigurationError,
            fmt::format("canonical AI request malformed: {}", canonical.error()));
    // Nothing here requires the options to be an object; the adapter that uses them has to test
    // that before looking up a member.
    auto options = parse_strict_json_tree(canonical->options_json);
    if (!options)
        return connector_fail(
            ConnectorErrorKind::LocalConfigurationError, fmt::format("options_json is not JSON: {}", options.error()));
    return AiRequestToSend { std::move(*canonical), std::move(*options) };
}

}
