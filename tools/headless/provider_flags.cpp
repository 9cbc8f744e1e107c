/*
 * Turns one command-line flag and its value at a time into provider settings. The caller screens a
 * flag by name, then hands it over with its value; each value is checked before anything is
 * stored, so a failed call leaves the accumulated ProviderFlags as it was. Errors come back as a
 * Result whose message begins with the flag concerned, or names the unknown flag.
 */
#include "provider_flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace tarnu::headless {

namespace {

std::pair<std::string, std::string> split_pair(std::string_view value)
{
    auto equals = value.find('=');
    if (equals == std::string_view::npos)
        return {};
    return { std::string(value.substr(0, equals)), std::string(value.substr(equals + 1)) };
}

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_loopback_host(std::string_view host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    auto address = IpAddress::parse(host);
    return address && !address->is_v6 && address->bytes[0] == 127;
}

Result<void> check_provider_url(std::string const& url)
{
    if (url.starts_with("https://") && url.size() > 8)
        return {};
    if (!url.starts_with("http://"))
        return fail("--provider-url: the URL must use https, or http to a loopback address");
    std::string_view rest = std::string_view(url).substr(7);
    // For "[::1]:8080" this gives 5, keeping the brackets. With no closing bracket, npos + 1 wraps
    // to 0 and the empty host is refused.
    auto host_end = rest.starts_with('[') ? rest.find(']') + 1 : rest.find_first_of(":/");
    if (!is_loopback_host(rest.substr(0, host_end)))
        return fail("--provider-url: http is accepted only to a loopback address");
    return {};
}

}

bool is_provider_flag(std::string_view flag)
{
    return flag == "--provider-url" || flag == "--resolve" || flag == "--ca-file" || flag == "--now-offset";
}

Result<void> apply_provider_flag(ProviderFlags& flags, std::string_view flag, std::string_view value)
{
    if (flag == "--provider-url") {
        auto [name, url] = split_pair(value);
        if (built_in_provider_url(name).empty())
            return fail("--provider-url: NAME must be resend, twilio, mocean or gemini");
        TRY(check_provider_url(url));
        // Runs before the Gemini check, so the form validated is the form stored.
        while (url.ends_with('/'))
            url.pop_back();
        // The Gemini connector goes through the address guard, which takes only https to a host
        // name: a URL it refuses would fail every analysis later, so it is refused here.
        if (name == GEMINI_PROVIDER) {
            if (auto usable = validate_base_url(url); !usable)
                return fail(
                    fmt::format("--provider-url: the Gemini connector cannot use {}: {} (give https to a host name, "
                                "with --resolve HOST=127.0.0.1 for a loopback fake)",
                        url, usable.error().message));
        }
        // A repeated NAME replaces the earlier URL, whereas a repeated HOST below adds another
        // address.
        flags.seams.base_urls[name] = url;
        return {};
    }
    if (flag == "--resolve") {
        auto [host, text] = split_pair(value);
        auto address = IpAddress::parse(text);
        if (host.empty() || !address)
            return fail("--resolve: expected HOST=ADDRESS with an IPv4 or IPv6 address");
        flags.seams.fixed_addresses[lower(host)].push_back(*address);
        return {};
    }
    if (flag == "--ca-file") {
        if (!std::filesystem::is_regular_file(std::filesystem::path(value)))
            return fail("--ca-file: not a regular file");
        flags.seams.ca_file = std::string(value);
        return {};
    }
    if (flag == "--now-offset") {
        long long seconds = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // The end test refuses trailing text such as "60s"; empty or overflowing input sets the
        // error. A leading minus is accepted.
        if (error != std::errc() || end != value.data() + value.size())
            return fail("--now-offset: expected a whole number of seconds");
        flags.clock_offset = std::chrono::seconds(seconds);
        return {};
    }
    return fail(fmt::format("unknown flag {}", flag));
}

}
