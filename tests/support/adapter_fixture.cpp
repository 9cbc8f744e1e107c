/*
 * Sets up a fake provider and the seams that lead an adapter to it, and checks what adapters make
 * of stored settings. The constructor chosen decides between plain HTTP and TLS; seams() later
 * tells the two apart by whether certificates exist.
 */
#include "adapter_fixture.h"

#include "connectors/address_guard.h"

#include <utility>

namespace tarnu::test {

ProviderFakeTest::ProviderFakeTest()
    : m_host("127.0.0.1")
{
}

// Relies on the members' declaration order: m_host takes the moved name, the certificates are made
// for m_host, and the fake gets a pointer to them, so they have to outlive it.
ProviderFakeTest::ProviderFakeTest(std::string host)
    : m_host(std::move(host))
    , m_certificates(std::in_place, std::vector { m_host })
    , m_fake(&*m_certificates)
{
}

ProviderSeams ProviderFakeTest::seams(std::string_view provider, std::string_view path) const
{
    ProviderSeams out;
    if (!provider.empty())
        out.base_urls[std::string(provider)] = base() + std::string(path);
    // Without certificates the host is already an address, so there is nothing to resolve and no
    // CA to trust.
    if (m_certificates) {
        out.fixed_addresses[m_host] = { *IpAddress::parse("127.0.0.1") };
        out.ca_file = m_certificates->ca_file().string();
    }
    return out;
}

std::string ProviderFakeTest::base() const { return m_fake.url(m_host); }

std::string ProviderFakeTest::host_header() const { return m_host + ":" + std::to_string(m_fake.port()); }

ConnectorSettings connector_settings(std::string credential, nlohmann::json configuration)
{
    return ConnectorSettings { { credential.begin(), credential.end() }, std::move(configuration) };
}

std::string canonical_ai_request(std::string options, std::string model, std::string user)
{
    // ordered_json keeps the members as written here; plain json would sort them by name.
    nlohmann::ordered_json request = {
        { "system_prompt", "You are careful." },
        { "user_message", std::move(user) },
        { "context_json", R"({"band":"B"})" },
        { "model", std::move(model) },
        { "options_json", std::move(options) },
    };
    return request.dump();
}

void expect_settings_checks(std::span<SettingsCase const> cases, AdapterBuilder const& build)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.credential + " " + c.configuration.dump());
        auto built = build(connector_settings(c.credential, c.configuration), ProviderSeams {});
        if (!c.error) {
            EXPECT_TRUE(built) << built.error().message;
            continue;
        }
        // ASSERT_FALSE returns from the function, so an adapter built against expectation ends the
        // run of the table; the later cases are not tried.
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, ConnectorErrorKind::LocalConfigurationError);
        EXPECT_EQ(built.error().message, c.error);
    }
}

void expect_message_or_prefix(std::string const& message, std::string const& expected)
{
    if (expected.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(expected)) << message;
    } else {
        EXPECT_EQ(message, expected);
    }
}

}
