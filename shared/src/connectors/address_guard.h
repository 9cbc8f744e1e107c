// address_guard: the outbound address guard of the AI connectors.
//
// A base URL is reduced once, when an adapter is built, to a plain public HTTPS destination
// (validate_base_url). On every call the host is resolved anew, every address it resolves to is
// screened against the special-purpose ranges, and the HTTP client is pinned to the first one,
// so a second resolution cannot move the call elsewhere; TLS still checks the host name.
// Nothing is cached. Runs on the caller's thread; name resolution blocks it.
#pragma once

#include "connectors/connector.h"
#include "http/http_client.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

struct IpAddress {
    bool is_v6 { false };
    std::array<std::uint8_t, 16> bytes {};  // IPv4 in the first four

    // Dotted quad or IPv6 text (no brackets, no zone); nullopt for anything else.
    static std::optional<IpAddress> parse(std::string_view);
    std::string text() const;  // the usual form: "10.0.0.1", "::ffff:127.0.0.1", "2001:db8::1"
    bool operator==(IpAddress const&) const = default;
};

// True when the address lies in one of the prohibited IPv4 or IPv6 ranges; an IPv4-mapped IPv6
// address is judged by its embedded IPv4 address.
bool is_prohibited_address(IpAddress const&);

struct ValidatedBaseUrl {
    std::string normalized;  // "https://" host [":" port] path, never ending in "/"
    std::string host;        // lower case, international names in ASCII form
    std::string path;        // without trailing "/" ("" for the root)
    std::uint16_t port { 443 };
};

// The nine checks in order, each failing with LocalConfigurationError and its fixed text.
[[nodiscard]] ConnectorResult<ValidatedBaseUrl> validate_base_url(std::string_view text);

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // The host's addresses in the resolver's order, or a TransportError.
    [[nodiscard]] virtual ConnectorResult<std::vector<IpAddress>> resolve(std::string const& host) = 0;
    // Whether an answer for `host` is exempt from the prohibited ranges. Only the test host's
    // fixed answers are; the system resolver's never are.
    virtual bool is_exempt(std::string const& /*host*/, IpAddress const&) const { return false; }
};

// The operating system's resolver (getaddrinfo, port 0); duplicates kept.
[[nodiscard]] ConnectorResult<std::vector<IpAddress>> resolve_host_system(std::string const& host);
std::unique_ptr<HostResolver> system_host_resolver();

// Answers the given hosts (lower-case names) with fixed addresses, which are exempt from the
// prohibited ranges; every other host goes to the system resolver and is screened.
std::unique_ptr<HostResolver> fixed_host_resolver(std::map<std::string, std::vector<IpAddress>> answers);

struct ScreenedDestination {
    std::string host;
    IpAddress address;  // the first resolved address
    std::uint16_t port { 443 };
};

// Resolves and screens; the first prohibited address refuses the host.
[[nodiscard]] ConnectorResult<ScreenedDestination> check_resolved_addresses(ValidatedBaseUrl const&, HostResolver&);

class GuardedHttpConnector {
public:
    virtual ~GuardedHttpConnector() = default;
    // A client pinned to the screened address, for one call.
    [[nodiscard]] virtual ConnectorResult<std::unique_ptr<HttpClient>> connect(ValidatedBaseUrl const&) = 0;
};

// check_resolved_addresses, then build_pinned_http_client with `options`.
std::unique_ptr<GuardedHttpConnector> guarded_http_connector(std::unique_ptr<HostResolver>, HttpClientOptions options);

}
