#include "connectors/ai_request.h"

#include "json/strict_json.h"

#include <array>

namespace tarnu {

namespace {

constexpr std::array<std::string_view, 5> FIELDS = { "system_prompt", "user_message", "context_json", "model", "options_json" };

}

Result<CanonicalAiRequest> parse_canonical_ai_request(std::string_view text)
{
    auto value = TRY(parse_strict_json(text));
    auto fields = TRY(RecordFields::read(value, "CanonicalAiRequest", FIELDS));
    if (value.kind == StrictJson::Kind::Object) {
        for (auto const& member : value.members) {
            bool declared = false;
            for (auto field : FIELDS)
                declared = declared || member.key == field;
            if (!declared)
                return fail("unknown field in CanonicalAiRequest" + position_suffix(member.key_end));
        }
    }
    CanonicalAiRequest request;
    request.system_prompt = TRY(fields.required_string("system_prompt"));
    request.user_message = TRY(fields.required_string("user_message"));
    request.context_json = TRY(fields.required_string("context_json"));
    request.model = TRY(fields.required_string("model"));
    request.options_json = TRY(fields.required_string("options_json"));
    return request;
}

}
