// The outbound address guard: the base URL checks in their order, the prohibited ranges at their
// bounds, resolution and screening, and pinning of a real TLS call to the screened address.
#include "connectors/address_guard.h"
#include "provider_fake.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnu {
namespace {

// The defaults let a refused row stop after its error and an accepted one leave out port 443. For
// refused rows the host and port are not compared.
struct UrlCase {
    char const* input;
    char const* normalized;  // nullptr: refused with `error`
    char const* error = "";
    char const* host = "";
    std::uint16_t port = 443;
};

// A refusal here is a LocalConfigurationError, as the fault lies in the configured text and is
// found without any lookup. Rows with several faults fix the order: scheme first, then IP literal,
// then userinfo, with the port and query after that.
TEST(ValidateBaseUrl, applies_its_checks_in_order_with_their_texts)
{
    UrlCase const cases[] = {
        { "https://API.Example.COM/v1/", "https://api.example.com/v1", "", "api.example.com" },
        { "https://api.example.com", "https://api.example.com", "", "api.example.com" },
        { "https://api.example.com/", "https://api.example.com", "", "api.example.com" },
        { "https://api.example.com:443/x", "https://api.example.com/x", "", "api.example.com" },
        { "https://api.example.com:8443/x", "https://api.example.com:8443/x", "", "api.example.com", 8443 },
        { "https://api.example.com/a//", "https://api.example.com/a", "", "api.example.com" },
        { "https://bücher.example/x", "https://xn--bcher-kva.example/x", "", "xn--bcher-kva.example" },
        { "  https://api.example.com/x\n", "https://api.example.com/x", "", "api.example.com" },
        { "not a url", nullptr, "malformed URL" },
        { "https://api.example.com:65536/", nullptr, "malformed URL" },
        { "http://api.example.com/", nullptr, "base URL must use the https scheme" },
        { "ftp://api.example.com/", nullptr, "base URL must use the https scheme" },
        { "https://10.1.2.3/", nullptr, "base URL host must be a hostname, not an IP literal" },
        { "https://[::1]/", nullptr, "base URL host must be a hostname, not an IP literal" },
        { "https://127.1/", nullptr, "base URL host must be a hostname, not an IP literal" },
        { "https://0x7f.0.0.1/", nullptr, "base URL host must be a hostname, not an IP literal" },
        { "https://2130706433/", nullptr, "base URL host must be a hostname, not an IP literal" },
        { "https://user@api.example.com/", nullptr, "base URL must not contain userinfo" },
        { "https://user:pw@api.example.com/", nullptr, "base URL must not contain userinfo" },
        { "https://api.example.com:0/", nullptr, "base URL port must be in 1..=65535" },
        { "https://api.example.com/v1?", nullptr, "base URL must not contain a query string" },
        { "https://api.example.com/v1?key=1", nullptr, "base URL must not contain a query string" },
        { "https://api.example.com/v1#", nullptr, "base URL must not contain a fragment" },
        { "https://api.example.com/v1#?x", nullptr, "base URL must not contain a fragment" },
        // The first failing check wins.
        { "http://user@10.0.0.1:0/?#", nullptr, "base URL must use the https scheme" },
        { "https://user@10.0.0.1/", nullptr, "base URL host must be a hostname, not an IP literal" },
        { "https://user@api.example.com:0/?", nullptr, "base URL must not contain userinfo" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto validated = validate_base_url(c.input);
        if (!c.normalized) {
            ASSERT_FALSE(validated);
            EXPECT_EQ(validated.error().kind, ConnectorErrorKind::LocalConfigurationError);
            EXPECT_EQ(validated.error().message, c.error);
            // No provider has been contacted, so there is no response to attach.
            EXPECT_FALSE(validated.error().provider_response);
            continue;
        }
        ASSERT_TRUE(validated) << validated.error().message;
        EXPECT_EQ(validated->normalized, c.normalized);
        // The host is the lowercase ASCII form, punycode included; this is the name later given to
        // the resolver.
        EXPECT_EQ(validated->host, c.host);
        EXPECT_EQ(validated->port, c.port);
        // Callers append paths such as "/models" to the normalized URL, and a slash left at its
        // end would double up.
        EXPECT_FALSE(validated->normalized.ends_with('/'));
    }
}

struct RangeCase {
    char const* address;
    bool prohibited;
};

TEST(ProhibitedAddress, every_range_is_refused_at_its_bounds_and_its_neighbours_pass)
{
    RangeCase const cases[] = {
        { "0.0.0.0", true },
        { "0.255.255.255", true },
        { "1.0.0.0", false },
        { "9.255.255.255", false },
        { "10.0.0.0", true },
        { "10.255.255.255", true },
        { "11.0.0.0", false },
        { "100.63.255.255", false },
        { "100.64.0.0", true },
        { "100.127.255.255", true },
        { "100.128.0.0", false },
        { "126.255.255.255", false },
        { "127.0.0.0", true },
        { "127.255.255.255", true },
        { "128.0.0.0", false },
        { "169.253.255.255", false },
        { "169.254.0.0", true },
        { "169.254.255.255", true },
        { "169.255.0.0", false },
        { "172.15.255.255", false },
        { "172.16.0.0", true },
        { "172.31.255.255", true },
        { "172.32.0.0", false },
        { "191.255.255.255", false },
        { "192.0.0.0", true },
        { "192.0.0.255", true },
        { "192.0.1.0", false },
        { "192.0.1.255", false },
        { "192.0.2.0", true },
        { "192.0.2.255", true },
        { "192.0.3.0", false },
        { "192.31.195.255", false },
        { "192.31.196.0", true },
        { "192.31.196.255", true },
        { "192.31.197.0", false },
        { "192.52.192.255", false },
        { "192.52.193.0", true },
        { "192.52.193.255", true },
        { "192.52.194.0", false },
        { "192.88.98.255", false },
        { "192.88.99.0", true },
        { "192.88.99.255", true },
        { "192.88.100.0", false },
        { "192.167.255.255", false },
        { "192.168.0.0", true },
        { "192.168.255.255", true },
        { "192.169.0.0", false },
        { "192.175.47.255", false },
        { "192.175.48.0", true },
        { "192.175.48.255", true },
        { "192.175.49.0", false },
        { "198.17.255.255", false },
        { "198.18.0.0", true },
        { "198.19.255.255", true },
        { "198.20.0.0", false },
        { "198.51.99.255", false },
        { "198.51.100.0", true },
        { "198.51.100.255", true },
        { "198.51.101.0", false },
        { "203.0.112.255", false },
        { "203.0.113.0", true },
        { "203.0.113.255", true },
        { "203.0.114.0", false },
        { "223.255.255.255", false },
        { "224.0.0.0", true },
        { "239.255.255.255", true },
        { "240.0.0.0", true },
        { "255.255.255.254", true },
        { "255.255.255.255", true },
        { "8.8.8.8", false },
        { "93.184.216.34", false },

        { "::", true },
        { "::1", true },
        { "::2", false },
        { "64:ff9b::", true },
        { "64:ff9b::ffff:ffff", true },
        { "64:ff9b::1:0:0", false },
        { "64:ff9b:1::", true },
        { "64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true },
        { "64:ff9b:1:1::", true },
        { "64:ff9b:2::", false },
        { "100::", true },
        { "100::ffff:ffff:ffff:ffff", true },
        { "100:0:0:1::", true },
        { "100:0:0:1:ffff:ffff:ffff:ffff", true },
        { "100:0:0:2::", false },
        { "ff::ffff", false },
        { "2001::", true },
        { "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2001:200::", false },
        { "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "2001:db8::", true },
        { "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2001:db9::", false },
        { "2001:1::1", true },
        { "2001:1::3", true },
        { "2001:4:112::", true },
        { "2001:10::", true },
        { "2001:3f:ffff::", true },
        { "2001:ffff::", false },
        { "2002::", true },
        { "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2003::", false },
        { "2620:4f:7fff:ffff:ffff:ffff:ffff:ffff", false },
        { "2620:4f:8000::", true },
        { "2620:4f:8000:ffff:ffff:ffff:ffff:ffff", true },
        { "2620:4f:8001::", false },
        { "3ffe:ffff::", false },
        { "3fff::", true },
        { "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "3fff:1000::", false },
        { "5eff:ffff::", false },
        { "5f00::", true },
        { "5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "5f01::", false },
        { "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "fc00::", true },
        { "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "fe00::", false },
        { "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "fe80::", true },
        { "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "fec0::", false },
        { "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "ff00::", true },
        { "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2606:4700::1111", false },

        // IPv4-mapped addresses are judged by the IPv4 table only.
        { "::ffff:127.0.0.1", true },
        { "::ffff:10.0.0.1", true },
        { "::ffff:192.168.1.1", true },
        { "::ffff:8.8.8.8", false },
        { "::ffff:0.0.0.0", true },
        { "::ffff:255.255.255.255", true },
        // IPv4-compatible (not mapped) addresses are ordinary IPv6 addresses.
        { "::8.8.8.8", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto address = IpAddress::parse(c.address);
        // Stops on a row whose text does not parse, before the address is dereferenced.
        ASSERT_TRUE(address);
        EXPECT_EQ(is_prohibited_address(*address), c.prohibited);
    }
}

// A resolver with fixed answers and no exemptions, so every answer is screened.
class TableResolver final : public HostResolver {
public:
    // The answers stay text until resolve() parses them, so each must be a valid address; the
    // parse result there is dereferenced unchecked.
    explicit TableResolver(std::vector<std::string> answers)
        : m_answers(std::move(answers))
    {
    }
    // Returns the answers in the order given, whatever host is asked for. An empty list is
    // returned as a success, which leaves it to the guard to refuse a host with no addresses.
    ConnectorResult<std::vector<IpAddress>> resolve(std::string const& host) override
    {
        ++calls;
        asked = host;
        std::vector<IpAddress> out;
        for (auto const& text : m_answers)
            out.push_back(*IpAddress::parse(text));
        return out;
    }
    // Counts the lookups, so a test can tell a fresh resolution from a remembered one.
    int calls { 0 };
    // Holds the host of the latest call only.
    std::string asked;

private:
    std::vector<std::string> m_answers;
};

// One set of DNS answers with its outcome: the address that gets pinned, or the full text of the
// refusal.
struct ScreenCase {
    std::vector<std::string> answers;
    char const* pinned;  // nullptr: refused with `error`
    char const* error = "";
};

TEST(CheckResolvedAddresses, one_prohibited_address_refuses_the_host_and_the_first_good_one_is_pinned)
{
    // The message names the address as it was resolved, so a mapped one keeps its ::ffff: form
    // although the IPv4 table judged it. The last two rows show that the order of the answers
    // decides the pin, with no preference for IPv4 or IPv6.
    ScreenCase const cases[] = {
        { { "93.184.216.34", "10.0.0.7" }, nullptr, "prohibited destination address 10.0.0.7 for host ai.example.com" },
        { { "10.0.0.7", "93.184.216.34" }, nullptr, "prohibited destination address 10.0.0.7 for host ai.example.com" },
        { { "::ffff:127.0.0.1" }, nullptr, "prohibited destination address ::ffff:127.0.0.1 for host ai.example.com" },
        { { "2606:4700::1111", "fe80::1" }, nullptr, "prohibited destination address fe80::1 for host ai.example.com" },
        { {}, nullptr, "no addresses resolved for ai.example.com" },
        { { "93.184.216.34", "8.8.8.8" }, "93.184.216.34" },
        { { "2606:4700::1111", "8.8.8.8" }, "2606:4700::1111" },
    };
    // Mixed case and an unusual port, to show that the lowercase host reaches the resolver and
    // that the port survives to the result.
    auto base = *validate_base_url("https://AI.example.com:8443/v1");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pinned ? c.pinned : c.error);
        TableResolver resolver(c.answers);
        auto checked = check_resolved_addresses(base, resolver);
        // Stands before the branch, so refused rows also prove that the lookup used the normalized
        // name.
        EXPECT_EQ(resolver.asked, "ai.example.com");
        if (!c.pinned) {
            ASSERT_FALSE(checked);
            // The URL itself was valid; what failed is where its name leads, hence a transport
            // error and not a configuration one.
            EXPECT_EQ(checked.error().kind, ConnectorErrorKind::TransportError);
            EXPECT_EQ(checked.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(checked) << checked.error().message;
        EXPECT_EQ(checked->address.text(), c.pinned);
        EXPECT_EQ(checked->host, "ai.example.com");
        EXPECT_EQ(checked->port, 8443);
    }
}

// Uses the resolver of the machine the test runs on. The top-level domain .invalid is reserved and
// never delegated, so the first lookup has to fail.
TEST(SystemResolver, reports_failures_and_resolves_loopback_which_the_guard_then_refuses)
{
    auto missing = resolve_host_system("no-such-host.invalid");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ConnectorErrorKind::TransportError);
    EXPECT_TRUE(missing.error().message.starts_with("DNS resolution failed for no-such-host.invalid: "))
        << missing.error().message;

    auto resolver = system_host_resolver();
    // localhost passes the URL checks because it is a name and not an IP literal; only screening
    // the resolved address stops it.
    auto checked = check_resolved_addresses(*validate_base_url("https://localhost/"), *resolver);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message.starts_with("prohibited destination address ")) << checked.error().message;
    EXPECT_TRUE(checked.error().message.ends_with(" for host localhost"));
}

// DNS answers may change between two connects, so a remembered verdict could let a new address
// through unscreened. Both connects use the same base, which a cache would answer with a single
// lookup.
TEST(GuardedConnector, resolves_and_screens_on_every_connect_without_caching)
{
    auto table = std::make_unique<TableResolver>(std::vector<std::string> { "8.8.8.8" });
    // Ownership moves into the connector on the next line, so this plain pointer is taken first.
    // It may be used only while the connector is alive.
    auto* resolver = table.get();
    auto connector = guarded_http_connector(std::move(table), provider_http_options());
    auto base = *validate_base_url("https://ai.example.com");
    ASSERT_TRUE(connector->connect(base));
    ASSERT_TRUE(connector->connect(base));
    EXPECT_EQ(resolver->calls, 2);
}

// Runs a TLS server on this machine with a certificate for ai.provider.test alone. Each test gets
// its own certificates and server, so recorded requests do not carry over from one test to the
// next.
class PinnedTls : public ::testing::Test {
protected:
    // Must stay declared before m_fake, which is given its address: members are built in this
    // order and destroyed in reverse, so the certificates outlast the server.
    test::TestCertificates m_certificates { { "ai.provider.test" } };
    test::ProviderFake m_fake { &m_certificates };

    // The provider options plus the test CA. Tests that need the server's certificate to verify
    // pass these; the one about a missing CA passes provider_http_options() unchanged.
    HttpClientOptions options() const
    {
        auto out = provider_http_options();
        out.extra_ca_file = m_certificates.ca_file().string();
        return out;
    }
};

TEST_F(PinnedTls, the_call_goes_to_the_screened_address_while_tls_verifies_the_host_name)
{
    // The name does not exist anywhere: only the pinned address can carry the call.
    auto connector = guarded_http_connector(
        fixed_host_resolver({ { "ai.provider.test", { *IpAddress::parse("127.0.0.1") } } }), options());
    auto base = *validate_base_url(m_fake.url("ai.provider.test") + "/api");
    auto client = connector->connect(base);
    ASSERT_TRUE(client) << client.error().message;
    // The reply is set before send(), which waits for it.
    m_fake.reply(200, R"({"ok":true})");
    auto response = (*client)->send(HttpRequest { HttpMethod::Get, base.normalized + "/models", {}, {} });
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    auto request = m_fake.last_request();
    ASSERT_TRUE(request);
    // The path of the base URL is kept, and the appended part follows it.
    EXPECT_EQ(request->target, "/api/models");
    EXPECT_EQ(request->headers.at(0),
        (std::pair<std::string, std::string>("Host", "ai.provider.test:" + std::to_string(m_fake.port()))));
}

// The pinned address leads to the same server as in the test above, but the certificate does not
// cover other.provider.test. The name from the URL must decide, not the fact that the address was
// reached.
TEST_F(PinnedTls, a_certificate_for_another_name_is_refused)
{
    auto connector = guarded_http_connector(
        fixed_host_resolver({ { "other.provider.test", { *IpAddress::parse("127.0.0.1") } } }), options());
    auto base = *validate_base_url(m_fake.url("other.provider.test"));
    auto client = connector->connect(base);
    // connect() still succeeds, since it resolves the name and prepares a client; the certificate
    // is first seen in send().
    ASSERT_TRUE(client);
    auto response = (*client)->send(HttpRequest { HttpMethod::Get, base.normalized + "/models", {}, {} });
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("libcurl: ")) << response.error().message;
    // The handshake fails before any HTTP is sent, so neither the request line nor its headers
    // reach the server.
    EXPECT_TRUE(m_fake.requests().empty());
}

// Name, address and server match the successful call; only the test CA is absent from the options,
// so the refusal comes from the chain of trust and not from the name.
TEST_F(PinnedTls, without_the_test_ca_the_certificate_is_not_trusted)
{
    auto connector = guarded_http_connector(
        fixed_host_resolver({ { "ai.provider.test", { *IpAddress::parse("127.0.0.1") } } }), provider_http_options());
    auto base = *validate_base_url(m_fake.url("ai.provider.test"));
    auto response
        = (*connector->connect(base))->send(HttpRequest { HttpMethod::Get, base.normalized + "/models", {}, {} });
    ASSERT_FALSE(response);
    EXPECT_TRUE(m_fake.requests().empty());
}

// A followed redirect would go to a host or port that had not passed the URL checks and the
// screening for this base. The caller therefore gets the 302 itself, with its body.
TEST_F(PinnedTls, a_redirect_is_returned_unfollowed)
{
    auto connector = guarded_http_connector(
        fixed_host_resolver({ { "ai.provider.test", { *IpAddress::parse("127.0.0.1") } } }), options());
    auto base = *validate_base_url(m_fake.url("ai.provider.test"));
    // The target has the same host name but no port, so it means 443 and not the port of the fake.
    m_fake.reply(test::CannedReply { 302, "moved", { { "Location", "https://ai.provider.test/elsewhere" } } });
    auto response
        = (*connector->connect(base))->send(HttpRequest { HttpMethod::Get, base.normalized + "/models", {}, {} });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->body_text(), "moved");
    // Exactly one request: the redirect did not lead to a second call to this server.
    EXPECT_EQ(m_fake.requests().size(), 1u);
}

}
}
