/*
 * Turns a stored credential and configuration into an SMS adapter and interprets the provider's
 * replies. Settings are checked one after another and the first failure is returned, so an adapter
 * is built only with a non-blank token and sender. Both operations go through call_provider with
 * MOCEAN_CALL: an accepted status leads to the operation's reader, another one to
 * map_mocean_http_error. The same envelope reader serves both paths, strictly for a sent reply and
 * as a best effort for the text of a refusal.
 */
#include "connectors/mocean_sms.h"

#include "base/utf8.h"
#include "connectors/adapter_support.h"
#include "connectors/provider_call.h"

#include <fmt/format.h>

namespace tarnu {

using namespace adapter_support;

namespace {

struct SendMessage {
    std::optional<std::int64_t> status;
    std::optional<std::string> msgid;
    std::optional<std::string> err_msg;
};

// The provider's envelope; nullopt when unreadable. `messages` absent reads as an empty list.
std::optional<std::vector<SendMessage>> read_envelope(std::span<std::uint8_t const> body)
{
    auto parsed = parse_strict_json(body);
    auto envelope = provider_object(parsed, "MoceanReply", { "messages" });
    if (!envelope)
        return std::nullopt;
    std::vector<SendMessage> messages;
    StrictJson const* list = envelope->find("messages");
    if (!list)
        return messages;
    // Unlike an absent member, a `messages` of another kind, such as a string, makes the envelope
    // unreadable.
    if (list->kind != StrictJson::Kind::Array)
        return std::nullopt;
    for (auto const& element : list->elements) {
        // One unreadable element discards the whole list, even when the first message is fine, so
        // a caller does not see a partial envelope.
        auto record = RecordFields::read(element, "MoceanMessage", { "status", "msgid", "err_msg" }, PROVIDER_OBJECT);
        if (!record)
            return std::nullopt;
        StrictJson const* status = record->find("status");
        if (!is_optional_int32(status) || !is_optional_string(record->find("msgid"))
            || !is_optional_string(record->find("err_msg")))
            return std::nullopt;
        SendMessage message;
        // The parser keeps unsigned and signed integers in separate fields, so the kind decides
        // which one is widened. A status that is neither stays unset, and read_sent_reply does not
        // count an unset status as success.
        if (status && status->kind == StrictJson::Kind::Unsigned)
            message.status = static_cast<std::int64_t>(status->unsigned_integer);
        else if (status && status->kind == StrictJson::Kind::Integer)
            message.status = status->integer;
        message.msgid = string_of(record->find("msgid"));
        message.err_msg = string_of(record->find("err_msg"));
        messages.push_back(std::move(message));
    }
    return messages;
}

// A success status is read further: the first message's status decides.
ConnectorResult<ConnectorSendResult> read_sent_reply(HttpResponse const& response)
{
    auto messages = read_envelope(response.body);
    if (!messages)
        return connector_fail(ConnectorErrorKind::ResponseParseError, "Mocean success response was not valid JSON");
    // This check must stay ahead of front(), which is undefined on an empty vector.
    if (messages->empty())
        return connector_fail(ConnectorErrorKind::ResponseParseError, "Mocean success response contained no messages");
    auto const& first = messages->front();
    // Later messages are not looked at. For example, [{"status":0,"msgid":"a1"}] succeeds with the
    // id a1, and a missing msgid would still be a success without an id.
    // [{"status":1,"err_msg":"No credit"}] becomes the permanent error "Mocean rejected the
    // message: No credit".
    if (first.status && *first.status == 0)
        return ConnectorSendResult { true, first.msgid, std::string("0"), std::nullopt };
    return connector_fail(ConnectorErrorKind::ProviderPermanentError,
        fmt::format("Mocean rejected the message: {}", first.err_msg.value_or("Mocean rejected the message")));
}

// Searched from the top by refused_status_kind. For example, 503 falls in the last range and is
// transient, while 404 is in no entry and becomes ProviderPermanentError.
constexpr StatusKind MOCEAN_REFUSALS[] = {
    { { 400, 400 }, ConnectorErrorKind::InvalidRecipient },
    { { 401, 401 }, ConnectorErrorKind::AuthenticationFailed },
    { { 403, 403 }, ConnectorErrorKind::AuthenticationFailed },
    { { 429, 429 }, ConnectorErrorKind::RateLimited },
    { { 500, 599 }, ConnectorErrorKind::ProviderTransientError },
};
// Sending and the balance check alike.
constexpr StatusRange ACCEPTED[] = { { 200, 200 }, { 202, 202 } };
// The span refers to ACCEPTED, which has static storage and so outlives each call. A success
// status outside it, such as 201, is still handled as a refusal.
ProviderCall const MOCEAN_CALL { "HTTP", ACCEPTED, map_mocean_http_error };

class MoceanAdapter final : public ConnectorAdapter {
public:
    MoceanAdapter(std::string api_token, std::string sender, std::string base_url, std::unique_ptr<HttpClient> client)
        : m_api_token(std::move(api_token))
        , m_sender(std::move(sender))
        , m_base_url(std::move(base_url))
        , m_client(std::move(client))
    {
    }

    ConnectorResult<ConnectorSendResult> send(OutboundMessage const& message) override
    {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = m_base_url + "/rest/2/sms";
        request.headers
            = { { "Authorization", "Bearer " + m_api_token }, { "Content-Type", "application/x-www-form-urlencoded" } };
        // The encoding keeps a "&" or "=" inside a value from starting another field: the text
        // "a&b" is sent as "a%26b".
        request.body = bytes_of(form_urlencode({
            { "mocean-to", message.to },
            { "mocean-from", m_sender },
            { "mocean-text", message.body },
            { "mocean-resp-format", "json" },
        }));
        return call_provider(*m_client, request, MOCEAN_CALL, read_sent_reply);
    }

    // The reply is dropped by ignore_reply, so the test passes on the status alone and the balance
    // itself is not looked at.
    ConnectorResult<void> test_connection() override
    {
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = m_base_url + "/rest/2/account/balance?mocean-resp-format=json";
        request.headers = { { "Authorization", "Bearer " + m_api_token } };
        return call_provider(*m_client, request, MOCEAN_CALL, ignore_reply);
    }

    std::string_view connector_code() const override { return MOCEAN_SMS; }

private:
    std::string m_api_token;
    std::string m_sender;
    std::string m_base_url;
    std::unique_ptr<HttpClient> m_client;
};

// The returned std::unexpected converts to a failed ConnectorResult of any value type, so each
// settings check can return it directly.
std::unexpected<ConnectorError> refuse(char const* message)
{
    return connector_fail(ConnectorErrorKind::LocalConfigurationError, message);
}

}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> parse_mocean_settings(
    ConnectorSettings settings, std::unique_ptr<HttpClient> client, std::string base_url)
{
    // Checked before parsing, so that bad bytes get a message of their own instead of the one for
    // malformed JSON.
    if (!is_utf8(settings.credential_value))
        return refuse("Mocean credential is not valid UTF-8");
    auto credential = parse_strict_json(std::span<std::uint8_t const>(settings.credential_value));
    auto record = provider_object(credential, "MoceanCredential", { "apiToken" });
    auto api_token = record ? string_of(record->find("apiToken")) : std::nullopt;
    if (!api_token)
        return refuse("Mocean credential JSON is malformed or missing 'apiToken'");
    // The trimmed text is only tested for emptiness; what moves on to the adapter is the token
    // itself.
    if (trim_white_space(*api_token).empty())
        return refuse("Mocean credential has empty 'apiToken'");
    auto sender = configuration_string(settings.configuration, "from");
    if (!sender)
        return refuse("Mocean configuration is missing 'from'");
    if (trim_white_space(*sender).empty())
        return refuse("Mocean configuration has empty 'from'");
    return std::make_unique<MoceanAdapter>(
        std::move(*api_token), std::move(*sender), std::move(base_url), std::move(client));
}

// Supplies the client and the endpoint from the seams. Since parse_mocean_settings takes both as
// arguments, it can also be run with another client or URL.
ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_mocean_adapter(
    ConnectorSettings settings, ProviderSeams const& seams)
{
    return parse_mocean_settings(
        std::move(settings), build_http_client(seams.http_options()), seams.base_url(MOCEAN_PROVIDER));
}

ConnectorError map_mocean_http_error(std::uint16_t status, std::span<std::uint8_t const> body)
{
    std::string text;
    // A refusal's body may be anything, so an unreadable envelope is no error of its own here.
    // That case, an empty list and a first message without err_msg all fall back to the start of
    // the raw body, and an empty body to the fixed text.
    auto messages = read_envelope(body);
    if (messages && !messages->empty() && messages->front().err_msg)
        text = *messages->front().err_msg;
    else if (auto prefix = lossy_utf8_prefix(body, 200); !prefix.empty())
        text = std::move(prefix);
    else
        text = "<no message>";
    // For example, status 429 with {"messages":[{"err_msg":"Slow down"}]} gives RateLimited and
    // "Mocean returned HTTP 429: Slow down".
    return ConnectorError { refused_status_kind(MOCEAN_REFUSALS, status),
        fmt::format("Mocean returned HTTP {}: {}", status, text), std::nullopt };
}

}
