// provider_seams: where the connectors reach their providers: the built-in endpoints, the
// resolver of the address guard and the certificates the HTTP clients trust.
//
// The application uses the built-in seams only. Tests build their own ProviderSeams and hand
// them to connector_registry; the headless test host installs one process-wide at start-up
// (install_provider_seams) from its command-line flags. Nothing here reads the environment.
// Thread safety: install before the first command runs; installed_provider_seams may be called
// from any thread.
#pragma once

#include "connectors/address_guard.h"
#include "http/http_client.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// Provider names of the endpoint overrides.
inline constexpr std::string_view RESEND_PROVIDER = "resend";
inline constexpr std::string_view TWILIO_PROVIDER = "twilio";
inline constexpr std::string_view MOCEAN_PROVIDER = "mocean";
inline constexpr std::string_view GEMINI_PROVIDER = "gemini";

// The built-in endpoint of a provider name above ("" for another name).
std::string_view built_in_provider_url(std::string_view provider);

struct ProviderSeams {
    std::map<std::string, std::string, std::less<>> base_urls;      // provider name -> base URL
    std::map<std::string, std::vector<IpAddress>> fixed_addresses;  // host -> exempt answers
    std::optional<std::string> ca_file;                             // PEM bundle trusted besides the system store

    // The override, else the built-in endpoint.
    std::string base_url(std::string_view provider) const;
    // The connectors' client settings (30 s connect, 60 s whole request) with ca_file.
    HttpClientOptions http_options() const;
    // The guard's resolver: the system's, with fixed_addresses answered first.
    std::unique_ptr<HostResolver> resolver() const;
};

void install_provider_seams(ProviderSeams);
ProviderSeams const& installed_provider_seams();

}
