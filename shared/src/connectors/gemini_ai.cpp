/*
 * Builds the Gemini adapter from stored settings and runs its two calls, a content generation and
 * a model listing. The factory checks key, model and base URL once, so the adapter's methods use
 * them without checking again. A send turns the canonical request into Gemini's JSON, posts it
 * through the guarded connector and digs the answer text out of the reply. Both calls share one
 * table of status rules, which is also exposed to other AI adapters through ai_provider_call.
 */
#include "connectors/gemini_ai.h"

#include "connectors/adapter_support.h"
#include "connectors/ai_request.h"
#include "connectors/provider_call.h"

#include <fmt/format.h>

namespace tarnu {

using namespace adapter_support;

namespace {

// The ranges do not overlap, so their order carries no meaning. A status such as 404 matches no
// row and gets the fallback kind of refused_status_kind; 65535 is simply the largest value a
// 16-bit status can hold.
constexpr StatusKind AI_REFUSALS[] = {
    { { 401, 401 }, ConnectorErrorKind::AuthenticationFailed },
    { { 403, 403 }, ConnectorErrorKind::AuthenticationFailed },
    { { 429, 429 }, ConnectorErrorKind::RateLimited },
    { { 500, 65535 }, ConnectorErrorKind::ProviderTransientError },
};
constexpr StatusRange AI_ACCEPTED[] = { { 0, 399 } };

}

ConnectorErrorKind ai_status_kind(std::uint16_t status) { return refused_status_kind(AI_REFUSALS, status); }

ProviderCall ai_provider_call(std::string_view provider)
{
    // The lambda copies the view, not the characters, so the provider name must outlive the
    // returned ProviderCall; a literal does. The reply body is left unnamed because the error
    // carries only the status, for example "gemini returned HTTP 429".
    auto refusal = [provider](std::uint16_t status, std::span<std::uint8_t const>) {
        return ConnectorError { ai_status_kind(status), fmt::format("{} returned HTTP {}", provider, status),
            std::nullopt };
    };
    return ProviderCall { provider, AI_ACCEPTED, std::move(refusal) };
}

namespace {

// The inner json must be spelled out: with bare braces nlohmann::json would read the pair as a
// two-element array and produce [["text", "..."]] instead of [{"text": "..."}].
nlohmann::json text_part(std::string const& text)
{
    return nlohmann::json::array({ nlohmann::json { { "text", text } } });
}

// Walks candidates[0].content.parts[0].text, passing null on as soon as a step is missing, so
// every gap ends in the same error. For {"candidates": []} first_element gives null, content and
// part stay null, and the result is ResponseParseError. Further candidates or parts are ignored,
// not joined.
ConnectorResult<ConnectorSendResult> read_answer(HttpResponse const& response)
{
    auto first_element = [](StrictJson const* array) -> StrictJson const* {
        if (!array || array->kind != StrictJson::Kind::Array || array->elements.empty())
            return nullptr;
        return &array->elements.front();
    };
    auto reply = parse_strict_json(std::span<std::uint8_t const>(response.body));
    if (!reply)
        return connector_fail(
            ConnectorErrorKind::ResponseParseError, fmt::format("gemini response is not JSON: {}", reply.error()));
    StrictJson const* candidate = first_element(find_member(*reply, "candidates"));
    StrictJson const* content = candidate ? find_member(*candidate, "content") : nullptr;
    StrictJson const* part = content ? first_element(find_member(*content, "parts")) : nullptr;
    auto answer = string_of(part ? find_member(*part, "text") : nullptr);
    if (!answer)
        return connector_fail(
            ConnectorErrorKind::ResponseParseError, "gemini response missing candidates[0].content.parts[0].text");
    return ConnectorSendResult { true, std::nullopt, std::string("completed"),
        nlohmann::json { { "answer", *answer } } };
}

class GeminiAdapter final : public ConnectorAdapter {
public:
    GeminiAdapter(std::string api_key, std::string model, ValidatedBaseUrl base_url,
        std::unique_ptr<GuardedHttpConnector> connector)
        : m_api_key(std::move(api_key))
        , m_model(std::move(model))
        , m_base_url(std::move(base_url))
        , m_connector(std::move(connector))
    {
    }

    // The model in the URL is the configured one; the model named inside the canonical request is
    // not read here. User message and context travel as two separate user turns, in that order,
    // while the system prompt has its own member.
    ConnectorResult<ConnectorSendResult> send(OutboundMessage const& message) override
    {
        auto to_send = read_ai_request_to_send(message.body);
        if (!to_send)
            return std::unexpected(std::move(to_send.error()));
        auto const& canonical = to_send->request;
        auto const& options = to_send->options;

        // nlohmann::json writes every object's members in byte order of their keys.
        nlohmann::json body = {
            { "contents",
                nlohmann::json::array({
                    { { "parts", text_part(canonical.user_message) }, { "role", "user" } },
                    { { "parts", text_part(canonical.context_json) }, { "role", "user" } },
                }) },
            { "systemInstruction", { { "parts", text_part(canonical.system_prompt) } } },
        };
        // Only two options are carried over, renamed where Gemini's spelling differs, and their
        // values are passed on unchecked. {"temperature": 0.2, "x": 1} gives generationConfig
        // {"temperature": 0.2}; {} or a non-object adds no generationConfig at all. The contains
        // tests are required because operator[] on a const json must not be given an absent key.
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

        HttpRequest request;
        request.method = HttpMethod::Post;
        // The normalized base never ends in a slash, so the joined path has no double one. Only
        // the model is encoded: "a/b" becomes "a%2Fb" and stays one segment, while the
        // ":generateContent" suffix is added afterwards and keeps its colon.
        request.url = m_base_url.normalized + "/v1beta/models/" + percent_encode_segment(m_model) + ":generateContent";
        request.headers = { { "content-type", "application/json" }, { "x-goog-api-key", m_api_key } };
        request.body = bytes_of(*body_text);
        return call_provider(*m_connector, m_base_url, request, ai_provider_call("gemini"), read_answer);
    }

    // Listing models exercises the key and the destination but never uses m_model, so a misspelled
    // model name passes this test and shows up only on send.
    ConnectorResult<void> test_connection() override
    {
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = m_base_url.normalized + "/v1beta/models";
        request.headers = { { "x-goog-api-key", m_api_key } };
        return call_provider(*m_connector, m_base_url, request, ai_provider_call("gemini"), ignore_reply);
    }

    std::string_view connector_code() const override { return GEMINI_AI; }

private:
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

// The checks run in the order key, model, base URL, and the first failure is returned, so a bad
// key hides an empty model. The seams are used only during this call; the adapter keeps the
// connector built from them, not the reference.
ConnectorResult<std::unique_ptr<ConnectorAdapter>> build_gemini_adapter(
    ConnectorSettings settings, ProviderSeams const& seams)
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
