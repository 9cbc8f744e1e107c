// adapter_fixture: what the tests of the provider adapters share: one fake provider and the seams
// that lead an adapter to it, over plain HTTP on 127.0.0.1 or over TLS under a test host name
// that only the seams' resolver knows (reached through the real address guard); stored settings;
// the canonical AI request; and the run of a table of settings checks.
#pragma once

#include "connectors/connector.h"
#include "connectors/provider_seams.h"
#include "provider_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnu::test {

class ProviderFakeTest : public ::testing::Test {
protected:
    // Plain HTTP on 127.0.0.1.
    ProviderFakeTest();
    // TLS under `host`, which the seams answer with 127.0.0.1 (exempt from the guard's ranges),
    // with the test CA trusted.
    explicit ProviderFakeTest(std::string host);

    // Seams that reach the fake; with a provider, its base URL is base() followed by `path`.
    ProviderSeams seams(std::string_view provider = {}, std::string_view path = {}) const;
    std::string base() const;         // "http://127.0.0.1:PORT" or "https://{host}:PORT"
    std::string host_header() const;  // "{host}:PORT", as the client sends it

    std::string m_host;
    std::optional<TestCertificates> m_certificates;
    ProviderFake m_fake;
};

// The stored settings of a connector: the credential as its bytes and the configuration.
ConnectorSettings connector_settings(std::string credential, nlohmann::json configuration);

// A canonical AI request text with the five members in order.
std::string canonical_ai_request(std::string options = R"({"max_output_tokens":1024,"temperature":0.2})",
    std::string model = "req-model", std::string user = "Summarize");

struct SettingsCase {
    std::string credential;
    nlohmann::json configuration;
    char const* error;  // nullptr: built
};

// Builds an adapter from each case: built when the case has no error, else refused with
// LocalConfigurationError and exactly that text.
using AdapterBuilder
    = std::function<ConnectorResult<std::unique_ptr<ConnectorAdapter>>(ConnectorSettings, ProviderSeams const&)>;
void expect_settings_checks(std::span<SettingsCase const>, AdapterBuilder const&);

// A message text is equal to `expected`; one expected to end in ": " is a prefix, the rest being
// the JSON reader's position text.
void expect_message_or_prefix(std::string const& message, std::string const& expected);

}
