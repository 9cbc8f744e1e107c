// registry: the connector registry, code to adapter factory, built anew for every use.
#pragma once

#include "connectors/connector.h"
#include "connectors/provider_seams.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnu {

// Exact, case-sensitive codes; only look-ups are made, nothing iterates it.
class ConnectorRegistry {
public:
    void add(std::string code, AdapterFactory);
    // nullptr when no factory has exactly that code.
    AdapterFactory const* find(std::string_view code) const;

private:
    std::unordered_map<std::string, AdapterFactory> m_factories;
};

// The five factories ("resend-email", "twilio-sms", "mocean-sms", "gemini-ai",
// "openai-compatible"), each reaching its provider through `seams`.
ConnectorRegistry connector_registry(ProviderSeams const& seams = installed_provider_seams());

}
