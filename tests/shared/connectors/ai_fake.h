// ai_fake: what the AI connector tests share: a TLS fake provider under a test name that only
// the injected resolver knows, reached through the real address guard, and canonical requests.
#pragma once

#include "connectors/address_guard.h"
#include "connectors/provider_seams.h"
#include "provider_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tarnu::test {

class AiFake : public ::testing::Test {
protected:
    explicit AiFake(std::string host) : m_host(std::move(host)), m_certificates({ m_host }), m_fake(&m_certificates) { }

    // Seams under which m_host answers 127.0.0.1 (exempt from the ranges) and the CA is trusted.
    ProviderSeams seams() const
    {
        ProviderSeams out;
        out.fixed_addresses[m_host] = { *IpAddress::parse("127.0.0.1") };
        out.ca_file = m_certificates.ca_file().string();
        return out;
    }
    std::string base() const { return m_fake.url(m_host); }
    std::string host_header() const { return m_host + ":" + std::to_string(m_fake.port()); }

    static std::string canonical(std::string options = R"({"max_output_tokens":1024,"temperature":0.2})",
        std::string model = "req-model", std::string user = "Summarize")
    {
        nlohmann::ordered_json request = {
            { "system_prompt", "You are careful." },
            { "user_message", std::move(user) },
            { "context_json", R"({"band":"B"})" },
            { "model", std::move(model) },
            { "options_json", std::move(options) },
        };
        return request.dump();
    }

    std::string m_host;
    TestCertificates m_certificates;
    ProviderFake m_fake;
};

inline ConnectorSettings ai_settings(std::string credential, nlohmann::json configuration)
{
    return ConnectorSettings { { credential.begin(), credential.end() }, std::move(configuration) };
}

}
