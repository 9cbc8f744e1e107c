/*
 * Picks the server's base URL, from the environment or else from the build's default, and checks
 * it before use. Both sources pass through the same check, which takes https to a named host, or
 * http to a loopback one. The result is the text as given, less its trailing slashes, or an error
 * that says why it was refused.
 */
#include "server_url.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>

#ifndef TARNU_SERVER_URL_DEFAULT
#define TARNU_SERVER_URL_DEFAULT "https://sync.tarnu.example"
#endif

namespace tarnu {

namespace {

std::string lowercase(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_loopback_host(std::string host)
{
    // Only the name itself: the clients connect to it without asking the resolver, while a
    // name below it ("x.localhost") would be looked up like any other.
    host = lowercase(host);
    if (host == "localhost")
        return true;
    // An IPv6 host keeps its brackets up to here; inet_pton takes the address without them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address {};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1
            && IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address {};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}

Result<std::string> check_server_url(std::string_view url)
{
    auto const refuse = [&](std::string_view shown, std::string_view reason) {
        return fail(fmt::format("Invalid organization server URL {}: {}", shown, reason));
    };
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return refuse(url, "it is not an absolute http(s) URL");
    std::string const scheme = lowercase(url.substr(0, scheme_end));
    auto rest = url.substr(scheme_end + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Comes before the refusals below, which quote the whole URL: here only the scheme is shown,
    // so a password stays out of the error text.
    if (authority.find('@') != std::string_view::npos)
        return refuse(fmt::format("{}://...", scheme), "user information is not allowed");
    if (rest.find_first_of("?#") != std::string_view::npos)
        return refuse(url, "a query or fragment is not allowed");
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return refuse(url, "it holds blanks or control characters");
    }
    std::string_view host = authority;
    // The port is cut off for the host checks only. A bracketed host ends at its bracket, since
    // its address holds colons itself: "[::1]:8080" gives "[::1]".
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return refuse(url, "the host is not valid");
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty())
        return refuse(url, "it names no host");
    if (scheme == "http") {
        if (!is_loopback_host(std::string(host)))
            return refuse(url, "only https is allowed, or http to a loopback host");
    } else if (scheme != "https") {
        return refuse(url, "only https is allowed, or http to a loopback host");
    }
    std::string checked(url);
    while (checked.ends_with('/'))
        checked.pop_back();
    return checked;
}

Result<std::string> organization_server_url()
{
    char const* configured = std::getenv("TARNU_SERVER_URL");
    // A variable set to an empty text counts as unset.
    if (configured != nullptr && *configured != '\0')
        return check_server_url(configured);
    return check_server_url(TARNU_SERVER_URL_DEFAULT);
}

}
