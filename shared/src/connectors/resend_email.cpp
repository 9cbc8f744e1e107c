#include "connectors/resend_email.h"

#include "base/utf8.h"
#include "connectors/adapter_support.h"

#include <fmt/format.h>

namespace tarnu {

using namespace adapter_support;

namespace {

class ResendAdapter final : public ConnectorAdapter {
public:
    ResendAdapter(std::string api_key, std::string sender, std::string base_url, std::unique_ptr<HttpClient> client)
        : m_api_key(std::move(api_key))
        , m_sender(std::move(sender))
        , m_base_url(std::move(base_url))
        , m_client(std::move(client))
    {
    }

    ConnectorResult<ConnectorSendResult> send(OutboundMessage const& message) override
    {
        // nlohmann::json keeps keys in byte order: from, subject, text, to.
        nlohmann::json body = {
            { "from", m_sender },
            { "text", message.body },
            { "to", nlohmann::json::array({ message.to }) },
        };
        if (message.subject)
            body["subject"] = *message.subject;
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = m_base_url + "/emails";
        request.headers = { { "Authorization", "Bearer " + m_api_key }, { "Content-Type", "application/json" } };
        request.body = bytes_of(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

        auto response = m_client->send(request);
        if (!response)
            return connector_fail(ConnectorErrorKind::TransportError, fmt::format("HTTP transport error: {}", response.error().message));
        if (response->status != 200 && response->status != 201)
            return std::unexpected(map_resend_http_error(response->status, response->body));

        auto parsed = parse_strict_json(std::span<std::uint8_t const>(response->body));
        auto reply = provider_object(parsed, "ResendEmail", { "id" });
        auto id = reply ? string_of(reply->find("id")) : std::nullopt;
        if (!id)
            return connector_fail(ConnectorErrorKind::ResponseParseError, "Resend success response was not valid JSON");
        return ConnectorSendResult { true, std::move(id), std::nullopt, std::nullopt };
    }

    ConnectorResult<void> test_connection() override
    {
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = m_base_url + "/domains";
        request.headers = { { "Authorization", "Bearer " + m_api_key } };
        auto response = m_client->send(request);
        if (!response)
            return connector_fail(ConnectorErrorKind::TransportError, fmt::format("HTTP transport error: {}", response.error().message));
        if (response->status != 200)
            return std::unexpected(map_resend_http_error(response->status, response->body));
        return {};
    }

    std::string_view connector_code() const override { return RESEND_EMAIL; }

private:
    std::string m_api_key;
    std::string m_sender;
    std::string m_base_url;
    std::unique_ptr<HttpClient> m_client;
};

std::unexpected<ConnectorError> refuse(char const* message)
{
    return connector_fail(ConnectorErrorKind::LocalConfigurationError, message);
}

}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> parse_resend_settings(ConnectorSettings settings,
    std::unique_ptr<HttpClient> client, std::string base_url)
{
    if (!is_utf8(settings.credential_value))
        return refuse("Resend credential is not valid UTF-8");
    auto credential = parse_strict_json(std::span<std::uint8_t const>(settings.credential_value));
    auto record = provider_object(credential, "ResendCredential", { "apiKey" });
    auto api_key = record ? string_of(record->find("apiKey")) : std::nullopt;
    if (!api_key)
        return refuse("Resend credential JSON is malformed or missing 'apiKey'");
    auto sender = configuration_string(settings.configuration, "from");
    if (!sender)
        return refuse("Resend configuration is missing 'from'");
    return std::make_unique<ResendAdapter>(std::move(*api_key), std::move(*sender), std::move(base_url), std::move(client));
}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_resend_adapter(ConnectorSettings settings, ProviderSeams const& seams)
{
    return parse_resend_settings(std::move(settings), build_http_client(seams.http_options()), seams.base_url(RESEND_PROVIDER));
}

ConnectorError map_resend_http_error(std::uint16_t status, std::span<std::uint8_t const> body)
{
    std::string text = "<no message>";
    if (auto parsed = parse_strict_json(body)) {
        if (auto record = provider_object(parsed, "ResendError", { "message", "name", "statusCode" })) {
            StrictJson const* message = record->find("message");
            if (is_optional_string(message) && is_optional_string(record->find("name"))
                && is_optional_unsigned(record->find("statusCode"), 65535)) {
                if (auto found = string_of(message))
                    text = *found;
            }
        }
    }
    ConnectorErrorKind kind = ConnectorErrorKind::ProviderPermanentError;
    if (status == 401 || status == 403)
        kind = ConnectorErrorKind::AuthenticationFailed;
    else if (status == 422)
        kind = ConnectorErrorKind::InvalidRecipient;
    else if (status == 429)
        kind = ConnectorErrorKind::RateLimited;
    else if (status >= 500 && status <= 599)
        kind = ConnectorErrorKind::ProviderTransientError;
    return ConnectorError { kind, fmt::format("Resend returned HTTP {}: {}", status, text), std::nullopt };
}

}
