// gemini_ai: the "gemini-ai" connector: one canonical AI request to the Gemini API's content
// generation (POST {base}/v1beta/models/{model}:generateContent), answered with the first text
// of the first candidate as {"answer": text}; the test lists the models (GET {base}/v1beta/models).
// The base URL is built in (a seam for the test host), passes the address guard at build time,
// and every call is resolved, screened and pinned anew. The model goes into the path
// percent-encoded as one segment.
#pragma once

#include "connectors/address_guard.h"
#include "connectors/connector.h"
#include "connectors/provider_seams.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarnu {

struct ProviderCall;

[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_gemini_adapter(
    ConnectorSettings, ProviderSeams const& = installed_provider_seams());

// The kind of a refused AI call: 401/403 AuthenticationFailed, 429 RateLimited, other below 500
// ProviderPermanentError, 500 and above ProviderTransientError.
ConnectorErrorKind ai_status_kind(std::uint16_t status);

// The calls of the AI adapters: every status below 400 is read, a refusal reads
// "{provider} returned HTTP {status}" with the kind above, a transport failure
// "{provider} transport error: {text}". `provider` is a literal ("gemini", "openai").
ProviderCall ai_provider_call(std::string_view provider);

}
