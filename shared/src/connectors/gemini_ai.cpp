#include "connectors/gemini_ai.h"

#include "connectors/adapter_support.h"
#include "connectors/ai_request.h"

#include <fmt/format.h>

namespace tarnu {

using namespace adapter_support;

ConnectorErrorKind ai_status_kind(std::uint16_t status)
{
    if (status == 401 || status == 403)
        return ConnectorErrorKind::AuthenticationFailed;
    if (status == 429)
        return ConnectorErrorKind::RateLimited;
    if (status < 500)
        return ConnectorErrorKind::ProviderPermanentError;
    return ConnectorErrorKind::ProviderTransientError;
}

namespace {

nlohmann::json text_part(std::string const& text)
{
    return nlohmann::json::array({ nlohmann::json { { "text", text } } });
}

class GeminiAdapter final : public ConnectorAdapter {
public:
    GeminiAdapter(std::string api_key, std::string model, ValidatedBaseUrl base_url, std::unique_ptr<GuardedHttpConnector> connector)
        : m_api_key(std::move(api_key))
        , m_model(std::move(model))
        , m_base_url(std::move(base_url))
        , m_connector(std::move(connector))
    {
    }

    ConnectorResult<ConnectorSendResult> send(OutboundMessage const& message) override
    {
        auto to_send = read_ai_request_to_send(message.body);
        if (!to_send)
            return std::unexpected(std::move(to_send.error()));
        auto const& canonical = to_send->request;
        auto const& options = to_send->options;

        // nlohmann::json writes every object's members in byte order of their keys.
        nlohmann::json body = {
            { "contents", nlohmann::json::array({
                              { { "parts", text_part(canonical.user_message) }, { "role", "user" } },
                              { { "parts", text_part(canonical.context_json) }, { "role", "user" } },
                          }) },
            { "systemInstruction", { { "parts", text_part(canonical.system_prompt) } } },
        };
        if (options.is_object()) {
            nlohmann::json generation = nlohmann::json::object();
            if (options.contains("max_output_tokens"))
                generation["maxOutputTokens"] = options["max_output_tokens"];
            if (options.contains("temperature"))
                generation["temperature"] = options["temperature"];
            if (!generation.empty())
                body["generationConfig"] = std::move(generation);
        }
        auto body_text = request_body_text(body, "gemini");
        if (!body_text)
            return std::unexpected(std::move(body_text.error()));

        auto client = m_connector->connect(m_base_url);
        if (!client)
            return std::unexpected(std::move(client).error());
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = m_base_url.normalized + "/v1beta/models/" + percent_encode_segment(m_model) + ":generateContent";
        request.headers = { { "content-type", "application/json" }, { "x-goog-api-key", m_api_key } };
        request.body = bytes_of(*body_text);
        auto response = (*client)->send(request);
        if (!response)
            return connector_fail(ConnectorErrorKind::TransportError, fmt::format("gemini transport error: {}", response.error().message));
        if (response->status >= 400)
            return connector_fail(ai_status_kind(response->status), fmt::format("gemini returned HTTP {}", response->status));

        auto reply = parse_strict_json(std::span<std::uint8_t const>(response->body));
        if (!reply)
            return connector_fail(ConnectorErrorKind::ResponseParseError, fmt::format("gemini response is not JSON: {}", reply.error()));
        auto answer = answer_text(*reply);
        if (!answer)
            return connector_fail(ConnectorErrorKind::ResponseParseError, "gemini response missing candidates[0].content.parts[0].text");
        return ConnectorSendResult { true, std::nullopt, std::string("completed"), nlohmann::json { { "answer", *answer } } };
    }

    ConnectorResult<void> test_connection() override
    {
        auto client = m_connector->connect(m_base_url);
        if (!client)
            return std::unexpected(std::move(client).error());
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = m_base_url.normalized + "/v1beta/models";
        request.headers = { { "x-goog-api-key", m_api_key } };
        auto response = (*client)->send(request);
        if (!response)
            return connector_fail(ConnectorErrorKind::TransportError, fmt::format("gemini transport error: {}", response.error().message));
        if (response->status >= 400)
            return connector_fail(ai_status_kind(response->status), fmt::format("gemini returned HTTP {}", response->status));
        return {};
    }

    std::string_view connector_code() const override { return GEMINI_AI; }

private:
    static std::optional<std::string> answer_text(StrictJson const& reply)
    {
        auto first_element = [](StrictJson const* array) -> StrictJson const* {
            if (!array || array->kind != StrictJson::Kind::Array || array->elements.empty())
                return nullptr;
            return &array->elements.front();
        };
        StrictJson const* candidate = first_element(find_member(reply, "candidates"));
        StrictJson const* content = candidate ? find_member(*candidate, "content") : nullptr;
        StrictJson const* part = content ? first_element(find_member(*content, "parts")) : nullptr;
        StrictJson const* text = part ? find_member(*part, "text") : nullptr;
        return string_of(text);
    }

    std::string m_api_key;
    std::string m_model;
    ValidatedBaseUrl m_base_url;
    std::unique_ptr<GuardedHttpConnector> m_connector;
};

std::unexpected<ConnectorError> refuse(char const* message)
{
    return connector_fail(ConnectorErrorKind::LocalConfigurationError, message);
}

}

ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_gemini_adapter(ConnectorSettings settings, ProviderSeams const& seams)
{
    auto key = read_api_key_credential(settings.credential_value);
    if (!key)
        return std::unexpected(std::move(key.error()));
    auto model = strict_strings(settings.configuration, { "model" });
    if (!model)
        return refuse(R"(configuration must be JSON {"model": "..."})");
    if (model->front().empty())
        return refuse("model is empty");
    auto base_url = validate_base_url(seams.base_url(GEMINI_PROVIDER));
    if (!base_url)
        return std::unexpected(std::move(base_url).error());
    return std::make_unique<GeminiAdapter>(std::move(*key), std::move(model->front()), std::move(*base_url),
        guarded_http_connector(seams.resolver(), seams.http_options()));
}

}
