// ai_boundary: the gate every AI request passes. The raw request text is parsed again and admitted
// only with exactly the allowed shape (fixed keys and kinds, options in range, no personal or
// account data in the two free texts); what passes is rewritten in canonical form, and its
// RFC 8785 text is the only thing an AI adapter receives.
//
// Pure functions; callable from any thread.
#pragma once

#include "connectors/ai_request.h"  // CanonicalAiRequest: one struct for the boundary and the adapters
#include "copilot/context.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnu {

struct BoundaryUnknownKey {
    std::string path;  // bare at the top level, dotted inside `context`
};
struct BoundarySchemaViolation {
    std::string path;
    std::string expected;  // "JSON", "object", "present", "string", "integer", ...
};
struct BoundaryPersonalData {
    std::string kind;   // "email", "invoice", "currency", "phone"
    std::string field;  // "system_prompt" or "user_message"
};
struct BoundaryUnknownOption {
    std::string key;
};
struct BoundaryInternal {
    std::string message;
};
using BoundaryError = std::variant<BoundaryUnknownKey, BoundarySchemaViolation, BoundaryPersonalData,
    BoundaryUnknownOption, BoundaryInternal>;

// For tests and diagnostics: UnknownKey("path"), SchemaViolation { path: "...", expected: "..." }, ...
std::string boundary_error_debug(BoundaryError const&);

[[nodiscard]] std::expected<CanonicalAiRequest, BoundaryError> validate_outbound_ai_request(std::string_view raw);

// The RFC 8785 text of the five string members, in the order context_json, model, options_json,
// system_prompt, user_message.
std::string canonical_request_json(CanonicalAiRequest const&);

// Nothing, or the first kind of personal data found (checks: email, invoice, currency, phone).
std::optional<BoundaryPersonalData> screen_personal_data(std::string_view text, std::string_view field);

}
