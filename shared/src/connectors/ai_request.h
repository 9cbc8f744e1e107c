// ai_request: reading the canonical AI request text that the AI connectors receive as the
// message body: exactly the five string members system_prompt, user_message, context_json, model,
// options_json (or an array of five strings in that order), nothing but blanks after it.
#pragma once

#include "base/result.h"
#include "connectors/connector.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnu {

struct CanonicalAiRequest {
    std::string system_prompt;
    std::string user_message;
    std::string context_json;  // RFC 8785 JSON text, sent to the provider as a string
    std::string model;
    std::string options_json;  // JSON text; its temperature and max_output_tokens are used
    bool operator==(CanonicalAiRequest const&) const = default;
};

// The error is the reader's message (position, never the input).
[[nodiscard]] Result<CanonicalAiRequest> parse_canonical_ai_request(std::string_view text);

// What an AI adapter sends from: the canonical request and its options_json parsed. Either
// failing is the local configuration's fault, never the provider's.
struct AiRequestToSend {
    CanonicalAiRequest request;
    nlohmann::json options;
};
[[nodiscard]] ConnectorResult<AiRequestToSend> read_ai_request_to_send(std::string_view body);

}
