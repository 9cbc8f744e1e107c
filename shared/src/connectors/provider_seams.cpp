/*
 * Decides where a provider is reached and with which HTTP options and resolver, taking overrides
 * from a ProviderSeams before the built-in values. One process-wide instance, default-constructed
 * until replaced, can be installed and read. The mutex orders installers among themselves only:
 * readers get a plain reference without locking, so installing must be finished before another
 * thread reads.
 */
#include "connectors/provider_seams.h"

#include <mutex>

namespace tarnu {

std::string_view built_in_provider_url(std::string_view provider)
{
    if (provider == RESEND_PROVIDER)
        return "https://api.resend.com";
    if (provider == TWILIO_PROVIDER)
        return "https://api.twilio.com/2010-04-01";
    if (provider == MOCEAN_PROVIDER)
        return "https://rest.moceanapi.com";
    if (provider == GEMINI_PROVIDER)
        return "https://generativelanguage.googleapis.com";
    return {};
}

std::string ProviderSeams::base_url(std::string_view provider) const
{
    // An entry wins even when its URL is empty. A name found neither here nor among the built-in
    // ones gives an empty string.
    if (auto found = base_urls.find(provider); found != base_urls.end())
        return found->second;
    return std::string(built_in_provider_url(provider));
}

HttpClientOptions ProviderSeams::http_options() const
{
    auto options = provider_http_options();
    options.extra_ca_file = ca_file;
    return options;
}

std::unique_ptr<HostResolver> ProviderSeams::resolver() const
{
    if (fixed_addresses.empty())
        return system_host_resolver();
    return fixed_host_resolver(fixed_addresses);
}

namespace {

// Written once by a test host before its first command; read-only afterwards.
ProviderSeams& installed()
{
    // Constructed on the first call, so it does not depend on the initialization order of other
    // globals.
    static ProviderSeams seams;
    return seams;
}
std::mutex g_install_mutex;

}

void install_provider_seams(ProviderSeams seams)
{
    std::lock_guard lock(g_install_mutex);
    installed() = std::move(seams);
}

ProviderSeams const& installed_provider_seams() { return installed(); }

}
