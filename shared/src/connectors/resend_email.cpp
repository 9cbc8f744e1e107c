/*
 * Sends an e-mail, or checks a key, with one HTTP call to Resend. parse_resend_settings turns the
 * settings into an adapter that owns its key, sender, endpoint and client, so send and
 * test_connection read no configuration later. Both build a request and hand it to call_provider
 * with a ProviderCall, which carries the accepted statuses and the mapper for refusals, and with a
 * reader for the reply. Refused settings, refused statuses and unreadable replies all come back as
 * ConnectorError values.
 */
#include "connectors/resend_email.h"

#include "base/utf8.h"
#include "connectors/adapter_support.h"
#include "connectors/provider_call.h"

#include <fmt/format.h>

namespace tarnu {

using namespace adapter_support;

namespace {

// Both ends of a range count, so { 500, 599 } takes in 599 as well. The status alone picks the
// kind; the reply's body only supplies text.
constexpr StatusKind RESEND_REFUSALS[] = {
    { { 401, 401 }, ConnectorErrorKind::AuthenticationFailed },
    { { 403, 403 }, ConnectorErrorKind::AuthenticationFailed },
    { { 422, 422 }, ConnectorErrorKind::InvalidRecipient },
    { { 429, 429 }, ConnectorErrorKind::RateLimited },
    { { 500, 599 }, ConnectorErrorKind::ProviderTransientError },
};
constexpr StatusRange SENT[] = { { 200, 201 } };
constexpr StatusRange CHECKED[] = { { 200, 200 } };

// The span only points at SENT or CHECKED, which have static storage, so it stays valid however
// long the ProviderCall is kept.
ProviderCall resend_call(std::span<StatusRange const> accepted)
{
    return ProviderCall { "HTTP", accepted, map_resend_http_error };
}

ConnectorResult<ConnectorSendResult> read_sent_reply(HttpResponse const& response)
{
    auto parsed = parse_strict_json(std::span<std::uint8_t const>(response.body));
    auto reply = provider_object(parsed, "ResendEmail", { "id" });
    // reply is tested before it is read through, and an `id` that is missing or not a string
    // leaves this empty, which ends in ResponseParseError below.
    auto id = reply ? string_of(reply->find("id")) : std::nullopt;
    if (!id)
        return connector_fail(ConnectorErrorKind::ResponseParseError, "Resend success response was not valid JSON");
    return ConnectorSendResult { true, std::move(id), std::nullopt, std::nullopt };
}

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
        // Without a subject the key is left out of the body altogether, not sent as null.
        if (message.subject)
            body["subject"] = *message.subject;
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = m_base_url + "/emails";
        request.headers = { { "Authorization", "Bearer " + m_api_key }, { "Content-Type", "application/json" } };
        // The replace handler turns bytes that are not UTF-8 into U+FFFD. With the default handler
        // dump would throw out of send, whose failures are otherwise reported through its result.
        request.body = bytes_of(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return call_provider(*m_client, request, resend_call(SENT), read_sent_reply);
    }

    ConnectorResult<void> test_connection() override
    {
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = m_base_url + "/domains";
        request.headers = { { "Authorization", "Bearer " + m_api_key } };
        return call_provider(*m_client, request, resend_call(CHECKED), ignore_reply);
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

ConnectorResult<std::unique_ptr<ConnectorAdapter>> parse_resend_settings(
    ConnectorSettings settings, std::unique_ptr<HttpClient> client, std::string base_url)
{
    // Tested before parsing, so that wrong bytes get their own message and not the one for
    // malformed JSON.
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
    // The client changes hands only here; on each earlier return it is destroyed along with the
    // parameter.
    return std::make_unique<ResendAdapter>(
        std::move(*api_key), std::move(*sender), std::move(base_url), std::move(client));
}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_resend_adapter(
    ConnectorSettings settings, ProviderSeams const& seams)
{
    return parse_resend_settings(
        std::move(settings), build_http_client(seams.http_options()), seams.base_url(RESEND_PROVIDER));
}

ConnectorError map_resend_http_error(std::uint16_t status, std::span<std::uint8_t const> body)
{
    std::string text = "<no message>";
    if (auto parsed = parse_strict_json(body)) {
        if (auto record = provider_object(parsed, "ResendError", { "message", "name", "statusCode" })) {
            StrictJson const* message = record->find("message");
            // One field of the wrong type discards the whole record:
            // {"message":"bad","statusCode":"x"} under status 422 gives "Resend returned HTTP 422:
            // <no message>". The limit 65535 is the largest value of a 16-bit status.
            if (is_optional_string(message) && is_optional_string(record->find("name"))
                && is_optional_unsigned(record->find("statusCode"), 65535)) {
                if (auto found = string_of(message))
                    text = *found;
            }
        }
    }
    return ConnectorError { refused_status_kind(RESEND_REFUSALS, status),
        fmt::format("Resend returned HTTP {}: {}", status, text), std::nullopt };
}

}
