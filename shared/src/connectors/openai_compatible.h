// openai_compatible: the "openai-compatible" connector: one canonical AI request as a chat
// completion (POST {base_url}/chat/completions) at the base URL of the configuration, answered
// with choices[0].message.content as {"answer": text}; the test lists the models
// (GET {base_url}/models). The base URL passes the address guard at build time and every call
// is resolved, screened and pinned anew.
#pragma once

#include "connectors/address_guard.h"
#include "connectors/connector.h"
#include "connectors/provider_seams.h"

#include <memory>
#include <string_view>

namespace tarnu {

[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_openai_adapter(
    ConnectorSettings, ProviderSeams const& = installed_provider_seams());

// The base's normalized text, "/" and the path without leading "/"; refused with
// "base_url already ends with /{path}" when the base path already ends in it.
[[nodiscard]] ConnectorResult<std::string> join_url(ValidatedBaseUrl const&, std::string_view path);

}
