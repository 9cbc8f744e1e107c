// twilio_sms: the "twilio-sms" connector: one SMS through the Twilio messaging API
// (POST {base}/Accounts/{sid}/Messages.json, form body, Basic auth) and an account check
// (GET {base}/Accounts/{sid}.json). The base already ends in the API version "/2010-04-01".
// The account SID goes into the path percent-encoded as one segment.
#pragma once

#include "connectors/connector.h"
#include "connectors/provider_seams.h"
#include "http/http_client.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarnu {

[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_twilio_adapter(
    ConnectorSettings, ProviderSeams const& = installed_provider_seams());
[[nodiscard]] ConnectorResult<std::unique_ptr<ConnectorAdapter>> parse_twilio_settings(
    ConnectorSettings, std::unique_ptr<HttpClient>, std::string base_url);

// "Basic " + Base64("{sid}:{token}")
std::string twilio_basic_auth(std::string_view account_sid, std::string_view auth_token);

// "Twilio returned HTTP {status}: {message or <no message>}", kind by status.
ConnectorError map_twilio_http_error(std::uint16_t status, std::span<std::uint8_t const> body);

}
