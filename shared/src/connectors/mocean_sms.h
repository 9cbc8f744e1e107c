// mocean_sms: the "mocean-sms" connector: one SMS through the Mocean API (POST {base}/rest/2/sms,
// form body, Bearer token), where a success status is read further: the first message's status
// decides; and a token check against the account balance
// (GET {base}/rest/2/account/balance?mocean-resp-format=json).
#pragma once

#include "connectors/connector.h"
#include "connectors/provider_seams.h"
#include "http/http_client.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarnu {

[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_mocean_adapter(
    ConnectorSettings, ProviderSeams const& = installed_provider_seams());
[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> parse_mocean_settings(
    ConnectorSettings, std::unique_ptr<HttpClient>, std::string base_url);

// "Mocean returned HTTP {status}: {err_msg, else the body's first 200 characters, else
// <no message>}", kind by status.
ConnectorError map_mocean_http_error(std::uint16_t status, std::span<std::uint8_t const> body);

}
