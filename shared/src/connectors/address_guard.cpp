/*
 * Takes a configured base URL to an HTTP client bound to a screened address. validate_base_url
 * comes first and yields the host, port and path; connect then resolves the host, checks the
 * addresses against the special-purpose ranges and builds the client for the first one. URL
 * refusals are LocalConfigurationError, while resolution, screening and client failures are
 * TransportError. The resolver is the one replaceable step: it supplies the addresses and may
 * exempt some of them from screening.
 */
#include "connectors/address_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarnu {

// ---- Addresses ------------------------------------------------------------------------------

std::optional<IpAddress> IpAddress::parse(std::string_view text)
{
    // A "%" would introduce an IPv6 zone such as "fe80::1%eth0", which IpAddress does not take.
    if (text.empty() || text.size() > 64 || text.find('%') != std::string_view::npos)
        return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string const copy(text);
    IpAddress address;
    // An IPv4 address fills the first 4 bytes. inet_pton takes only the four-part decimal form
    // here; shorter and hexadecimal spellings are left to reads_as_ipv4.
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1)
        return address;
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        address.is_v6 = true;
        return address;
    }
    return std::nullopt;
}

std::string IpAddress::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

namespace {

// A block of addresses: those whose first `prefix` bits equal the network's. Whether it is IPv4 or
// IPv6 follows from the list it stands in, as has_prefix sees only bytes.
struct Range {
    IpAddress network;
    unsigned prefix;
};

std::vector<Range> ranges_of(std::initializer_list<std::pair<char const*, unsigned>> list)
{
    std::vector<Range> out;
    // The parse result is dereferenced unchecked, so each text in the lists must be a well-formed
    // address.
    for (auto const& [text, prefix] : list)
        out.push_back({ *IpAddress::parse(text), prefix });
    return out;
}

// The IANA IPv4 and IPv6 special-purpose registries, with multicast added.
std::vector<Range> const& ipv4_ranges()
{
    static auto const ranges = ranges_of({
        { "0.0.0.0", 8 },
        { "0.0.0.0", 32 },
        { "10.0.0.0", 8 },
        { "100.64.0.0", 10 },
        { "127.0.0.0", 8 },
        { "169.254.0.0", 16 },
        { "172.16.0.0", 12 },
        { "192.0.0.0", 24 },
        { "192.0.0.0", 29 },
        { "192.0.0.8", 32 },
        { "192.0.0.9", 32 },
        { "192.0.0.10", 32 },
        { "192.0.0.170", 32 },
        { "192.0.0.171", 32 },
        { "192.0.2.0", 24 },
        { "192.31.196.0", 24 },
        { "192.52.193.0", 24 },
        { "192.88.99.0", 24 },
        { "192.88.99.2", 32 },
        { "192.168.0.0", 16 },
        { "192.175.48.0", 24 },
        { "198.18.0.0", 15 },
        { "198.51.100.0", 24 },
        { "203.0.113.0", 24 },
        { "224.0.0.0", 4 },
        { "240.0.0.0", 4 },
        { "255.255.255.255", 32 },
    });
    return ranges;
}

std::vector<Range> const& ipv6_ranges()
{
    // 2001::/23 runs up to 2001:1ff:..., so it already covers the entries from 2001:1::1 to
    // 2001:30::; 2001:db8::/32 lies outside it and needs its own line.
    static auto const ranges = ranges_of({
        { "::", 128 },
        { "::1", 128 },
        { "64:ff9b::", 96 },
        { "64:ff9b:1::", 48 },
        { "100::", 64 },
        { "100:0:0:1::", 64 },
        { "2001::", 23 },
        { "2001::", 32 },
        { "2001:1::1", 128 },
        { "2001:1::2", 128 },
        { "2001:1::3", 128 },
        { "2001:2::", 48 },
        { "2001:3::", 32 },
        { "2001:4:112::", 48 },
        { "2001:10::", 28 },
        { "2001:20::", 28 },
        { "2001:30::", 28 },
        { "2001:db8::", 32 },
        { "2002::", 16 },
        { "2620:4f:8000::", 48 },
        { "3fff::", 20 },
        { "5f00::", 16 },
        { "fc00::", 7 },
        { "fe80::", 10 },
        { "ff00::", 8 },
    });
    return ranges;
}

bool has_prefix(std::uint8_t const* address, std::uint8_t const* network, unsigned prefix)
{
    unsigned const whole = prefix / 8;
    if (std::memcmp(address, network, whole) != 0)
        return false;
    unsigned const rest = prefix % 8;
    // This return is also a bounds check: for a /128 prefix, address[whole] would be byte 16, one
    // past the end.
    if (rest == 0)
        return true;
    auto const mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address[whole] & mask) == (network[whole] & mask);
}

bool in_any(std::uint8_t const* address, std::vector<Range> const& ranges)
{
    return std::any_of(ranges.begin(), ranges.end(),
        [&](Range const& r) { return has_prefix(address, r.network.bytes.data(), r.prefix); });
}

}

bool is_prohibited_address(IpAddress const& address)
{
    if (!address.is_v6)
        return in_any(address.bytes.data(), ipv4_ranges());
    static constexpr std::uint8_t MAPPED_PREFIX[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
    if (std::memcmp(address.bytes.data(), MAPPED_PREFIX, sizeof MAPPED_PREFIX) == 0)
        return in_any(address.bytes.data() + 12, ipv4_ranges());
    return in_any(address.bytes.data(), ipv6_ranges());
}

// ---- Base URL -------------------------------------------------------------------------------

namespace {

// Owns one libcurl URL handle for its scope. The handle is null when curl could not allocate it,
// so check it before use.
struct CurlUrl {
    CURLU* handle { curl_url() };
    ~CurlUrl() { curl_url_cleanup(handle); }

    // Copies the part out and frees curl's string. An absent part and a failed lookup both give
    // nullopt, and callers choose the default.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const
    {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

std::unexpected<ConnectorError> refuse(std::string message)
{
    return connector_fail(ConnectorErrorKind::LocalConfigurationError, std::move(message));
}

std::string lower_ascii(std::string text)
{
    // The cast matters because std::tolower is undefined for negative char values, which non-ASCII
    // bytes can be.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The URL Standard's input clean-up: leading and trailing C0 controls and spaces go, and every
// tab and line break inside is dropped.
std::string strip_url_input(std::string_view text)
{
    // Without the cast, bytes from 80 up would be negative where char is signed and would be
    // stripped as if they were controls.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    }
    return out;
}

// The scheme as the URL text starts with it, lower-cased ("" when there is none).
std::string raw_scheme(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    for (char c : text.substr(0, colon)) {
        // A character that no scheme can contain means the colon belongs to something else, so
        // "a/b:c" has no scheme.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return lower_ascii(std::string(text.substr(0, colon)));
}

// One part of the URL Standard's IPv4 parser: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    int radix = 10;
    // "0x7f" is read as 127 and "010" as 8; a lone "0" is too short for either prefix and stays
    // decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here from reads_as_ipv4, which refuses empty labels itself; it counts
    // as zero.
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (radix == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (radix == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        // A digit too large for the radix fails the whole number, so "08" is an error and not a
        // decimal 8.
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Checked before multiplying: at most 2^40 * 16 + 15 is formed, far inside 64 bits however
        // long the text is.
        if (value > (std::uint64_t(1) << 40))
            return std::nullopt;  // far beyond any valid part
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// The result has at least one entry, even for an empty host, so reads_as_ipv4 may use back()
// freely. Empty labels are kept: "a..b" gives "a", "" and "b".
std::vector<std::string_view> split_labels(std::string_view host)
{
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return labels;
}

// The URL Standard treats a host whose last label is a number as an IPv4 address ("127.1",
// "0x7f.0.0.1", "2130706433"). Returns whether it is one; nullopt when the parse fails (the
// whole URL is then malformed).
std::optional<bool> reads_as_ipv4(std::string_view host)
{
    auto labels = split_labels(host);
    // One trailing dot is allowed, so "127.0.0.1." is still recognized as an address.
    if (labels.size() > 1 && labels.back().empty())
        labels.pop_back();
    auto const& last = labels.back();
    bool const all_digits
        = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool const hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')
        && std::all_of(
            last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // Only the last label decides: "1.2.3.example" is an ordinary name, while "example.1" goes on
    // and fails as a malformed address.
    if (!all_digits && !hex)
        return false;
    if (labels.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto label : labels) {
        if (label.empty())
            return std::nullopt;
        auto number = ipv4_number(label);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // Every number before the last stands for one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // The last number fills the bytes left over. "2130706433" stands alone and may go up to 2^32 -
    // 1, the 1 in "127.1" may go up to 2^24 - 1, and the last of four up to 255.
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size()))))
        return std::nullopt;
    return true;
}

// Host to its ASCII form (UTS #46, non-transitional, as the URL Standard asks); nullopt when
// the name is not valid.
std::optional<std::string> domain_to_ascii(std::string const& host)
{
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // There is no retry with a larger buffer: if the result does not fit, ICU sets a failing
    // status and the name is refused.
    std::string out(host.size() * 4 + 64, '\0');
    std::int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<std::int32_t>(host.size()), out.data(),
        static_cast<std::int32_t>(out.size()), &info, &status);
    // Closed before the results are judged, so the returns below do not leak it.
    uidna_close(idna);
    // Label-length and empty-label findings are not failures for the URL Standard.
    std::uint32_t const ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
        | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
        | UIDNA_ERROR_HYPHEN_3_4;
    // status reports trouble with the call itself, while info.errors holds the findings about the
    // name; both have to be checked.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Meant for the converted name, because the mapping can create delimiters: a full-width slash
// (U+FF0F) becomes "/", which would end the host early in the normalized URL.
bool has_forbidden_domain_code_point(std::string_view host)
{
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F)
            return true;
        if (std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return true;
    }
    return false;
}

}

// Runs from the cleaned text to the parsed parts and stops at the first rule broken, so the order
// of the checks decides which message a URL with several faults gets.
ConnectorResult<ValidatedBaseUrl> validate_base_url(std::string_view given)
{
    std::string const text = strip_url_input(given);
    CurlUrl url;
    if (!url.handle)
        return refuse("malformed URL");
    // The flag lets curl parse schemes it does not support, so that they reach the https message
    // below instead of "malformed URL".
    CURLUcode const parsed = curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // After this failure the handle has no parts to ask for, so the scheme is taken from the text
    // to choose between the two messages.
    if (parsed == CURLUE_NO_HOST) {
        if (raw_scheme(text) != "https")
            return refuse("base URL must use the https scheme");
        return refuse("base URL host is missing");
    }
    if (parsed != CURLUE_OK)
        return refuse("malformed URL");

    if (lower_ascii(url.part(CURLUPART_SCHEME).value_or("")) != "https")
        return refuse("base URL must use the https scheme");

    // Percent escapes are decoded before the host is judged; otherwise "%3127.0.0.1" would not
    // look like an address.
    auto raw_host = url.part(CURLUPART_HOST, CURLU_URLDECODE);
    if (!raw_host)
        return refuse("base URL host is missing");
    if (raw_host->empty())
        return refuse("base URL host is empty");

    std::string host;
    // A bracketed host is an IPv6 literal and not a domain name, so it skips the IDNA step and
    // goes on to the literal check.
    if (raw_host->front() == '[') {
        host = lower_ascii(*raw_host);
    } else {
        auto ascii = domain_to_ascii(*raw_host);
        if (!ascii || has_forbidden_domain_code_point(*ascii))
            return refuse("malformed URL");
        host = *ascii;
        if (host.empty())
            return refuse("base URL host is empty");
    }

    std::string_view bare = host;
    if (bare.starts_with('['))
        bare.remove_prefix(1);
    if (bare.ends_with(']'))
        bare.remove_suffix(1);
    // Catches plain IPv4 and IPv6 literals, public ones included; this is about the form of the
    // host, not its range.
    if (IpAddress::parse(bare))
        return refuse("base URL host must be a hostname, not an IP literal");
    // Needed after the literal check because getaddrinfo also accepts spellings such as "0x7f.1",
    // which IpAddress::parse does not recognize.
    auto numeric = reads_as_ipv4(bare);
    if (!numeric)
        return refuse("malformed URL");
    if (*numeric)
        return refuse("base URL host must be a hostname, not an IP literal");

    // An empty user or password counts the same as none.
    if (!url.part(CURLUPART_USER).value_or("").empty() || !url.part(CURLUPART_PASSWORD).value_or("").empty())
        return refuse("base URL must not contain userinfo");

    std::uint16_t port = 443;
    // The part exists only if the URL names a port. Zero gets its own message, because it is a
    // number but not a usable port.
    if (auto named = url.part(CURLUPART_PORT)) {
        unsigned long const value = std::strtoul(named->c_str(), nullptr, 10);
        if (value == 0)
            return refuse("base URL port must be in 1..=65535");
        if (value > 65535)
            return refuse("malformed URL");
        port = static_cast<std::uint16_t>(value);
    }

    // Presence, not content: even a bare "?" or "#" is refused. The first "#" starts the
    // fragment, and a "?" before it starts the query.
    auto const hash = text.find('#');
    auto const question = text.find('?');
    if (question != std::string::npos && (hash == std::string::npos || question < hash))
        return refuse("base URL must not contain a query string");
    if (hash != std::string::npos)
        return refuse("base URL must not contain a fragment");

    std::string path = url.part(CURLUPART_PATH).value_or("");
    while (!path.empty() && path.back() == '/')
        path.pop_back();

    ValidatedBaseUrl out;
    out.host = host;
    out.port = port;
    out.path = path;
    out.normalized = "https://" + host + (port != 443 ? fmt::format(":{}", port) : std::string()) + path;
    return out;
}

// ---- Resolution and screening ---------------------------------------------------------------

ConnectorResult<std::vector<IpAddress>> resolve_host_system(std::string const& host)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int const status = getaddrinfo(host.c_str(), "0", &hints, &results);
    if (status != 0)
        return connector_fail(ConnectorErrorKind::TransportError,
            fmt::format("DNS resolution failed for {}: {}", host, gai_strerror(status)));
    std::vector<IpAddress> addresses;
    // The system's order is kept, and check_resolved_addresses later picks the first entry.
    for (addrinfo* entry = results; entry; entry = entry->ai_next) {
        IpAddress address;
        if (entry->ai_family == AF_INET) {
            auto const* v4 = reinterpret_cast<sockaddr_in const*>(entry->ai_addr);
            std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        } else if (entry->ai_family == AF_INET6) {
            auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr);
            address.is_v6 = true;
            std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        } else {
            continue;
        }
        addresses.push_back(address);
    }
    // The addresses have been copied by now, so the list can go before the empty case returns.
    freeaddrinfo(results);
    if (addresses.empty())
        return connector_fail(
            ConnectorErrorKind::TransportError, fmt::format("DNS returned no addresses for {}", host));
    return addresses;
}

namespace {

class SystemHostResolver final : public HostResolver {
public:
    ConnectorResult<std::vector<IpAddress>> resolve(std::string const& host) override
    {
        return resolve_host_system(host);
    }
};

// Answers listed hosts from a table and the rest from the system. Keys are matched exactly against
// the validated host, so they must be in its lower-case ASCII form.
class FixedHostResolver final : public HostResolver {
public:
    explicit FixedHostResolver(std::map<std::string, std::vector<IpAddress>> answers)
        : m_answers(std::move(answers))
    {
    }

    ConnectorResult<std::vector<IpAddress>> resolve(std::string const& host) override
    {
        if (auto found = m_answers.find(host); found != m_answers.end())
            return found->second;
        return resolve_host_system(host);
    }

    bool is_exempt(std::string const& host, IpAddress const& address) const override
    {
        auto found = m_answers.find(host);
        return found != m_answers.end()
            && std::find(found->second.begin(), found->second.end(), address) != found->second.end();
    }

private:
    std::map<std::string, std::vector<IpAddress>> m_answers;
};

class PinningConnector final : public GuardedHttpConnector {
public:
    PinningConnector(std::unique_ptr<HostResolver> resolver, HttpClientOptions options)
        : m_resolver(std::move(resolver))
        , m_options(std::move(options))
    {
    }

    // Resolves and screens again on each call, so an earlier answer is not reused for a new
    // client.
    ConnectorResult<std::unique_ptr<HttpClient>> connect(ValidatedBaseUrl const& base) override
    {
        auto destination = check_resolved_addresses(base, *m_resolver);
        if (!destination)
            return std::unexpected(std::move(destination).error());
        // The screened address goes along with the host name; the name alone would leave the
        // choice to a later lookup whose answer was not screened.
        auto client
            = build_pinned_http_client(destination->host, destination->address.text(), destination->port, m_options);
        if (!client)
            return connector_fail(ConnectorErrorKind::TransportError, std::move(client).error());
        return std::move(*client);
    }

private:
    std::unique_ptr<HostResolver> m_resolver;
    HttpClientOptions m_options;
};

}

std::unique_ptr<HostResolver> system_host_resolver() { return std::make_unique<SystemHostResolver>(); }

std::unique_ptr<HostResolver> fixed_host_resolver(std::map<std::string, std::vector<IpAddress>> answers)
{
    return std::make_unique<FixedHostResolver>(std::move(answers));
}

ConnectorResult<ScreenedDestination> check_resolved_addresses(ValidatedBaseUrl const& base, HostResolver& resolver)
{
    auto addresses = resolver.resolve(base.host);
    if (!addresses)
        return std::unexpected(std::move(addresses).error());
    // A resolver may succeed with an empty list, as the fixed table can; front() below needs at
    // least one entry.
    if (addresses->empty())
        return connector_fail(
            ConnectorErrorKind::TransportError, fmt::format("no addresses resolved for {}", base.host));
    for (auto const& address : *addresses) {
        if (is_prohibited_address(address) && !resolver.is_exempt(base.host, address)) {
            return connector_fail(ConnectorErrorKind::TransportError,
                fmt::format("prohibited destination address {} for host {}", address.text(), base.host));
        }
    }
    return ScreenedDestination { base.host, addresses->front(), base.port };
}

// Takes over the resolver, which must not be null because connect dereferences it.
std::unique_ptr<GuardedHttpConnector> guarded_http_connector(
    std::unique_ptr<HostResolver> resolver, HttpClientOptions options)
{
    return std::make_unique<PinningConnector>(std::move(resolver), std::move(options));
}

}
