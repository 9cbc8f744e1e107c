// resend_email: the "resend-email" connector: one plain-text e-mail through the Resend API
// (POST {base}/emails), and a key check (GET {base}/domains).
#pragma once

#include "connectors/connector.h"
#include "connectors/provider_seams.h"
#include "http/http_client.h"

#include <cstdint>
#include <memory>
#include <span>

namespace tarnu {

// The factory: the plain client over the seams' options, the endpoint from the seams.
[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_resend_adapter(
    ConnectorSettings, ProviderSeams const& = installed_provider_seams());

// The adapter over a given client and endpoint; the settings' checks in order, each a
// LocalConfigurationError with its fixed text.
[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> parse_resend_settings(
    ConnectorSettings, std::unique_ptr<HttpClient>, std::string base_url);

// "Resend returned HTTP {status}: {message or <no message>}", kind by status.
ConnectorError map_resend_http_error(std::uint16_t status, std::span<std::uint8_t const> body);

}
