/*
 * Builds and runs an adapter that sends one AI request as a chat completion to a configured base
 * URL. The builder checks the credential, the model and the base URL, then hands the adapter a
 * guarded connector, which call_provider asks for a client on each call. Sending reads the
 * request, builds the body and joins the URL before it touches the network, so a failure in one of
 * those steps sends nothing. Error texts and the call label say "openai" whatever host the base
 * URL names.
 */
#include "connectors/openai_compatible.h"

#include "connectors/adapter_support.h"
#include "connectors/ai_request.h"
#include "connectors/gemini_ai.h"
#include "connectors/provider_call.h"

#include <fmt/format.h>

namespace tarnu {

using namespace adapter_support;

namespace {

constexpr std::string_view CHAT_COMPLETIONS = "/chat/completions";

ConnectorResult<ConnectorSendResult> read_chat_completion(HttpResponse const& response)
{
    auto reply = parse_strict_json(std::span<std::uint8_t const>(response.body));
    if (!reply)
        return connector_fail(
            ConnectorErrorKind::ResponseParseError, fmt::format("openai response is not JSON: {}", reply.error()));
    // Each step down the reply gives nullptr when its member is missing, so the one test of
    // `content` covers every break in the path. The array and emptiness checks are needed before
    // front(), and choices after the first are ignored.
    StrictJson const* choices = find_member(*reply, "choices");
    StrictJson const* choice = choices && choices->kind == StrictJson::Kind::Array && !choices->elements.empty()
        ? &choices->elements.front()
        : nullptr;
    StrictJson const* message = choice ? find_member(*choice, "message") : nullptr;
    auto content = string_of(message ? find_member(*message, "content") : nullptr);
    if (!content)
        return connector_fail(
            ConnectorErrorKind::ResponseParseError, "openai response missing choices[0].message.content");
    // The id is optional: a reply without one still succeeds. For example,
    // {"id":"c1","choices":[{"message":{"content":"Hi"}}]} gives the id "c1", the status
    // "completed" and {"answer":"Hi"}.
    return ConnectorSendResult { true, string_of(find_member(*reply, "id")), std::string("completed"),
        nlohmann::json { { "answer", *content } } };
}

class OpenAiCompatibleAdapter final : public ConnectorAdapter {
public:
    OpenAiCompatibleAdapter(std::string api_key, std::string model, ValidatedBaseUrl base_url,
        std::unique_ptr<GuardedHttpConnector> connector)
        : m_api_key(std::move(api_key))
        , m_model(std::move(model))
        , m_base_url(std::move(base_url))
        , m_connector(std::move(connector))
    {
    }

    ConnectorResult<ConnectorSendResult> send(OutboundMessage const& message) override
    {
        // The message body is not plain text but a serialized AI request; when it cannot be read,
        // its error is passed on as it is.
        auto to_send = read_ai_request_to_send(message.body);
        if (!to_send)
            return std::unexpected(std::move(to_send.error()));
        auto const& canonical = to_send->request;
        auto const& options = to_send->options;

        // Used for all three messages below. The context goes out as a second user message, after
        // the user's own, and as a string rather than as nested JSON.
        auto message_of = [](char const* role, std::string const& content) {
            return nlohmann::json { { "content", content }, { "role", role } };
        };
        // Byte-ordered keys: max_tokens, messages, model, temperature.
        nlohmann::json body = {
            { "messages",
                nlohmann::json::array({
                    message_of("system", canonical.system_prompt),
                    message_of("user", canonical.user_message),
                    message_of("user", canonical.context_json),
                }) },
            { "model", canonical.model },
        };
        // Only these two options are forwarded, and the first is renamed:
        // {"max_output_tokens":256} becomes "max_tokens":256. Each is looked up with contains
        // first, because operator[] on a const JSON object must not be given a missing key. An
        // absent option leaves its key out of the body.
        if (options.is_object()) {
            if (options.contains("max_output_tokens"))
                body["max_tokens"] = options["max_output_tokens"];
            if (options.contains("temperature"))
                body["temperature"] = options["temperature"];
        }
        auto body_text = request_body_text(body, "openai");
        if (!body_text)
            return std::unexpected(std::move(body_text.error()));

        auto url = join_url(m_base_url, CHAT_COMPLETIONS);
        if (!url)
            return std::unexpected(std::move(url).error());
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = std::move(*url);
        request.headers = { { "content-type", "application/json" }, { "authorization", "Bearer " + m_api_key } };
        request.body = bytes_of(*body_text);
        return call_provider(*m_connector, m_base_url, request, ai_provider_call("openai"), read_chat_completion);
    }

    // Shows that the endpoint accepts the key. The returned list is dropped by ignore_reply, so
    // the configured model is not checked against it.
    ConnectorResult<void> test_connection() override
    {
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = m_base_url.normalized + "/models";
        request.headers = { { "authorization", "Bearer " + m_api_key } };
        return call_provider(*m_connector, m_base_url, request, ai_provider_call("openai"), ignore_reply);
    }

    std::string_view connector_code() const override { return OPENAI_COMPATIBLE; }

private:
    std::string m_api_key;
    std::string m_model;  // checked at build; the body names the request's own model
    ValidatedBaseUrl m_base_url;
    std::unique_ptr<GuardedHttpConnector> m_connector;
};

std::unexpected<ConnectorError> refuse(std::string message)
{
    return connector_fail(ConnectorErrorKind::LocalConfigurationError, std::move(message));
}

}

ConnectorResult<std::string> join_url(ValidatedBaseUrl const& base, std::string_view path)
{
    // Leading slashes go because the return line adds the separator, so "/chat/completions" and
    // "chat/completions" give the same URL.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    // Slashes are trimmed from this view for the comparison only; the result is built from
    // base.normalized.
    std::string_view trimmed = base.path;
    while (trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    // The path counts as repeated only when it starts at a segment boundary: for
    // "chat/completions", a base path of "/v1/chat/completions" is refused and
    // "/v1/mychat/completions" is not. The size comparison has to come before the index, which
    // would otherwise wrap below zero when both are equally long.
    if (!path.empty() && trimmed.size() > path.size() && trimmed.ends_with(path)
        && trimmed[trimmed.size() - path.size() - 1] == '/')
        return refuse(fmt::format("base_url already ends with /{}", path));
    return base.normalized + "/" + std::string(path);
}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_openai_adapter(
    ConnectorSettings settings, ProviderSeams const& seams)
{
    // The credential is checked before the configuration, so when both are bad only the
    // credential's error is reported.
    auto key = read_api_key_credential(settings.credential_value);
    if (!key)
        return std::unexpected(std::move(key.error()));
    auto configuration = strict_strings(settings.configuration, { "model", "base_url" });
    if (!configuration)
        return refuse(R"(configuration must be JSON {"model": "...", "base_url": "..."})");
    // The positions follow the order of the names passed to strict_strings. Both are references,
    // so the moves below take the strings out of `configuration`.
    auto& model = (*configuration)[0];
    auto& base_url_text = (*configuration)[1];
    if (model.empty())
        return refuse("model is empty");
    if (base_url_text.empty())
        return refuse("base_url is empty");
    auto base_url = validate_base_url(base_url_text);
    if (!base_url)
        return std::unexpected(std::move(base_url).error());
    // The adapter appends this suffix itself when sending, so a base that already holds it would
    // name the endpoint twice.
    if (base_url->path.ends_with(CHAT_COMPLETIONS))
        return refuse(fmt::format("base_url must not include the {} suffix", CHAT_COMPLETIONS));
    return std::make_unique<OpenAiCompatibleAdapter>(std::move(*key), std::move(model), std::move(*base_url),
        guarded_http_connector(seams.resolver(), seams.http_options()));
}

}
