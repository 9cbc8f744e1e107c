/*
 * Assembles, from constants and the given asset table, the one value that describes the
 * application to its shell. generate_app_context fills in identity and window, derives the content
 * security policy with the help of https_origin, and takes the permissions from
 * main_window_grants. permission_denied_text only words a refusal; the decision itself lies with
 * FacilityAllowList::allows.
 */
#include "app_context.h"

#include <fmt/format.h>

namespace tarnu {

#ifndef TARNU_SERVER_URL_DEFAULT
#define TARNU_SERVER_URL_DEFAULT "https://sync.tarnu.example"
#endif

// Works on the text alone and matches the scheme in lower case only. The authority ends at the
// first '/', '?' or '#', and everything up to its last '@' is dropped, so after the scheme
// "u:p@host:8443/x" is reduced to "host:8443".
std::string https_origin(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme))
        return {};
    std::size_t const end = url.find_first_of("/?#", scheme.size());
    std::string_view authority
        = url.substr(scheme.size(), end == std::string_view::npos ? std::string_view::npos : end - scheme.size());
    // Credentials never belong in a policy header.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty())
        return {};
    return std::string(scheme) + std::string(authority);
}

std::string permission_denied_text(std::string_view operation, std::string_view window)
{
    return fmt::format(
        "{} not allowed on window \"{}\": the operation is not granted to this window", operation, window);
}

FacilityAllowList main_window_grants()
{
    FacilityAllowList grants;
    grants.window_label = std::string(MAIN_WINDOW_LABEL);
    grants.operations = { std::string(EVENT_LISTEN), std::string(EVENT_UNLISTEN), std::string(DIALOG_OPEN) };
    return grants;
}

AppContext generate_app_context(AssetTable const& assets)
{
    AppContext context;
    auto& config = context.configuration;
    config.product_name = "Tarnu Agent (0.1.0)";
    config.main_binary_name = "tarnu-agent";
    config.version = "0.1.0";
    config.identifier = std::string(APP_IDENTIFIER);
    config.main_window.title = "TARNU Agent";
    config.main_window.url = "index.html";

    // The page may connect to its own origin and to the server's. A default URL that is not https
    // yields no origin, and the directive then stays at 'self'.
    std::string connect_src = "'self'";
    if (auto origin = https_origin(TARNU_SERVER_URL_DEFAULT); !origin.empty())
        connect_src += " " + origin;
    config.content_security_policy = {
        { "connect-src", connect_src },
        { "default-src", "'self'" },
        { "font-src", "'self'" },
        { "img-src", "'self' data: blob:" },
        { "media-src", "'self'" },
        { "object-src", "'none'" },
        { "script-src", "'self'" },
        { "style-src", "'self' 'unsafe-inline'" },
    };

    auto& package = context.package;
    package.name = config.product_name;
    package.version = "0.1.0";
    package.version_major = 0;
    package.version_minor = 1;
    package.version_patch = 0;
    package.authors = "Tarnu Team";
    package.description = "Tarnu Agent Dashboard";
    package.package_name = "tarnu-agent";

    // Only the address is stored, so the table must outlive the context and its copies.
    context.assets = &assets;
    context.permissions = main_window_grants();
    return context;
}

}
