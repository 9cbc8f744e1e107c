/*
 * Sends an SMS, or checks an account, with one HTTP call to Twilio. parse_twilio_settings refuses
 * incomplete or blank settings and otherwise builds an adapter that owns its credential, sender,
 * endpoint and client. Both operations start from account_url, sign with twilio_basic_auth and go
 * through call_provider. Because the account SID is part of the URL, twilio_call also passes along
 * a filter that takes it out of the client's error text.
 */
#include "connectors/twilio_sms.h"

#include "base/utf8.h"
#include "connectors/adapter_support.h"
#include "connectors/provider_call.h"

#include <fmt/format.h>

namespace tarnu {

using namespace adapter_support;

namespace {

// A 400 counts as a bad recipient whatever its body says, since the kind is looked up by status
// alone.
constexpr StatusKind TWILIO_REFUSALS[] = {
    { { 400, 400 }, ConnectorErrorKind::InvalidRecipient },
    { { 401, 401 }, ConnectorErrorKind::AuthenticationFailed },
    { { 403, 403 }, ConnectorErrorKind::AuthenticationFailed },
    { { 429, 429 }, ConnectorErrorKind::RateLimited },
    { { 500, 599 }, ConnectorErrorKind::ProviderTransientError },
};
// SENT, CHECKED, read_sent_reply and refuse also exist in the unnamed namespace of
// resend_email.cpp. They stay apart only while the two sources are separate translation units; a
// unity build that joins them would see redefinitions.
constexpr StatusRange SENT[] = { { 200, 201 } };
constexpr StatusRange CHECKED[] = { { 200, 200 } };

ConnectorResult<ConnectorSendResult> read_sent_reply(HttpResponse const& response)
{
    auto parsed = parse_strict_json(std::span<std::uint8_t const>(response.body));
    auto reply = provider_object(parsed, "TwilioMessage", { "sid", "status" });
    auto sid = reply ? string_of(reply->find("sid")) : std::nullopt;
    // An empty reply also leaves sid empty, so the left test keeps the right one from reading
    // through it. A `status` of another type fails the whole reply even when a sid was found.
    if (!sid || !is_optional_string(reply->find("status")))
        return connector_fail(ConnectorErrorKind::ResponseParseError, "Twilio success response was not valid JSON");
    return ConnectorSendResult { true, std::move(sid), string_of(reply->find("status")), std::nullopt };
}

class TwilioAdapter final : public ConnectorAdapter {
public:
    TwilioAdapter(std::string account_sid, std::string auth_token, std::string sender, std::string base_url,
        std::unique_ptr<HttpClient> client)
        : m_account_sid(std::move(account_sid))
        , m_auth_token(std::move(auth_token))
        , m_sender(std::move(sender))
        , m_base_url(std::move(base_url))
        , m_client(std::move(client))
    {
    }

    ConnectorResult<ConnectorSendResult> send(OutboundMessage const& message) override
    {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = account_url() + "/Messages.json";
        request.headers = {
            { "Authorization", twilio_basic_auth(m_account_sid, m_auth_token) },
            { "Content-Type", "application/x-www-form-urlencoded" },
        };
        request.body
            = bytes_of(form_urlencode({ { "To", message.to }, { "From", m_sender }, { "Body", message.body } }));
        return call_provider(*m_client, request, twilio_call(SENT), read_sent_reply);
    }

    ConnectorResult<void> test_connection() override
    {
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = account_url() + ".json";
        request.headers = { { "Authorization", twilio_basic_auth(m_account_sid, m_auth_token) } };
        return call_provider(*m_client, request, twilio_call(CHECKED), ignore_reply);
    }

    std::string_view connector_code() const override { return TWILIO_SMS; }

private:
    // Encoding keeps a `/` or `?` inside the SID from changing which path is called. twilio_call
    // searches for the same encoded form, so the two must be changed together.
    std::string account_url() const { return m_base_url + "/Accounts/" + percent_encode_segment(m_account_sid); }

    // The client's text names the URL, whose path holds the account SID: it is part of the
    // credential, so it is left out of the error. Only the path's segment is replaced, and the
    // search goes on after each replacement, so a SID that occurs in the placeholder or in the
    // client's own words ("c", "accountSid") neither loops nor garbles the text.
    ProviderCall twilio_call(std::span<StatusRange const> accepted) const
    {
        // The lambda owns its copy of the segment and does not refer back to the adapter. For SID
        // "AC1" and the text "GET /Accounts/AC1.json failed", the match is at 4 and 13 bytes long:
        // "GET " and the placeholder are appended, from becomes 17, and the last append adds
        // ".json failed". A text without the segment comes back unchanged.
        auto hide_account
            = [segment = "/Accounts/" + percent_encode_segment(m_account_sid)](std::string const& message) {
                  std::string hidden;
                  std::size_t from = 0;
                  for (auto at = message.find(segment); at != std::string::npos; at = message.find(segment, from)) {
                      hidden.append(message, from, at - from).append("/Accounts/{accountSid}");
                      from = at + segment.size();
                  }
                  hidden.append(message, from);
                  return hidden;
              };
        return ProviderCall { "HTTP", accepted, map_twilio_http_error, std::move(hide_account) };
    }

    std::string m_account_sid;
    std::string m_auth_token;
    std::string m_sender;
    std::string m_base_url;
    std::unique_ptr<HttpClient> m_client;
};

std::unexpected<ConnectorError> refuse(char const* message)
{
    return connector_fail(ConnectorErrorKind::LocalConfigurationError, message);
}

}

// Joins the two with a colon before encoding, so "a" and "b" give "Basic YTpi". Basic
// authentication splits at the first colon: a SID containing one would be read as a shorter name
// and a longer password.
std::string twilio_basic_auth(std::string_view account_sid, std::string_view auth_token)
{
    return "Basic " + base64_encode(std::string(account_sid) + ":" + std::string(auth_token));
}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> parse_twilio_settings(
    ConnectorSettings settings, std::unique_ptr<HttpClient> client, std::string base_url)
{
    if (!is_utf8(settings.credential_value))
        return refuse("Twilio credential is not valid UTF-8");
    auto credential = parse_strict_json(std::span<std::uint8_t const>(settings.credential_value));
    auto record = provider_object(credential, "TwilioCredential", { "accountSid", "authToken" });
    auto account_sid = record ? string_of(record->find("accountSid")) : std::nullopt;
    auto auth_token = record ? string_of(record->find("authToken")) : std::nullopt;
    if (!account_sid || !auth_token)
        return refuse("Twilio credential JSON is malformed or missing 'accountSid'/'authToken'");
    // Absent and blank values get different messages, which is why this follows the test above.
    // Trimming serves only the test; the adapter receives the value with its white space.
    if (trim_white_space(*account_sid).empty())
        return refuse("Twilio credential has empty 'accountSid'");
    if (trim_white_space(*auth_token).empty())
        return refuse("Twilio credential has empty 'authToken'");
    auto sender = configuration_string(settings.configuration, "from");
    if (!sender)
        return refuse("Twilio configuration is missing 'from'");
    if (trim_white_space(*sender).empty())
        return refuse("Twilio configuration has empty 'from'");
    return std::make_unique<TwilioAdapter>(
        std::move(*account_sid), std::move(*auth_token), std::move(*sender), std::move(base_url), std::move(client));
}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_twilio_adapter(
    ConnectorSettings settings, ProviderSeams const& seams)
{
    return parse_twilio_settings(
        std::move(settings), build_http_client(seams.http_options()), seams.base_url(TWILIO_PROVIDER));
}

ConnectorError map_twilio_http_error(std::uint16_t status, std::span<std::uint8_t const> body)
{
    std::string text = "<no message>";
    if (auto parsed = parse_strict_json(body)) {
        if (auto record = provider_object(parsed, "TwilioError", { "message", "code", "status" })) {
            StrictJson const* message = record->find("message");
            // The message is used only if all three fields have a fitting type. A `code` given as
            // text, or one above the 32-bit maximum 4294967295, leaves "<no message>" in place;
            // the error's kind is unaffected.
            if (is_optional_string(message) && is_optional_unsigned(record->find("code"), 4294967295ULL)
                && is_optional_unsigned(record->find("status"), 65535)) {
                if (auto found = string_of(message))
                    text = *found;
            }
        }
    }
    return ConnectorError { refused_status_kind(TWILIO_REFUSALS, status),
        fmt::format("Twilio returned HTTP {}: {}", status, text), std::nullopt };
}

}
