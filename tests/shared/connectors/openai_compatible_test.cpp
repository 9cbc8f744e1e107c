// The OpenAI-compatible connector over TLS through the real address guard, at the base URL of
// its configuration: the request byte for byte, the reply table, URL joining and the settings.
#include "connectors/openai_compatible.h"

#include "adapter_fixture.h"

#include <fmt/format.h>

namespace tarnu {
namespace {

using test::canonical_ai_request;

constexpr char const* API_KEY = "sk-secret-KEY-8";

// The provider address comes from base_url in the configuration here, so seams() is called without
// a provider name or address.
class OpenAiFake : public test::ProviderFakeTest {
protected:
    OpenAiFake()
        : ProviderFakeTest("llm.provider.test")
    {
    }

    // Builds a new adapter on each call, with path appended to the fake's base, so a test can vary
    // the base's ending. A refused build is recorded with EXPECT_TRUE because the ASSERT macros
    // return without a value and can't be used in a function that returns one. Callers chain
    // straight onto the result, so they count on these settings being accepted.
    std::unique_ptr<ConnectorAdapter> adapter(std::string path = "/v1")
    {
        // fmt turns {{ and }} into single braces, which leaves one JSON object. The configured
        // model differs from the request's, so the body shows which of the two was used.
        auto built = build_openai_adapter(test::connector_settings(fmt::format(R"({{"apiKey":"{}"}})", API_KEY),
                                              { { "model", "conf-model" }, { "base_url", base() + path } }),
            seams());
        EXPECT_TRUE(built) << built.error().message;
        return built ? std::move(*built) : nullptr;
    }
    // Only the body carries the AI request. The other members hold a word that is absent from the
    // expected bytes, so a connector that began to send one of them would fail the exact
    // comparison.
    static OutboundMessage message(std::string body)
    {
        return OutboundMessage { "ignored", std::move(body), "ignored", "ignored" };
    }
};

TEST_F(OpenAiFake, send_posts_the_chat_completion_with_its_headers_in_order)
{
    // Two choices are offered and the first must win; taking the last would give "no".
    m_fake.reply(200,
        R"({"id":"chat-1","choices":[{"message":{"role":"assistant","content":"the answer"}},{"message":{"content":"no"}}]})");
    // The base ends in a slash here, yet the request line must show a single one between v1 and
    // chat.
    auto sent = adapter("/v1/")->send(message(canonical_ai_request()));
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->provider_message_id, "chat-1");
    // The reply has no status member, so this word is the connector's own.
    EXPECT_EQ(sent->provider_status, "completed");
    EXPECT_EQ(sent->provider_response, (nlohmann::json { { "answer", "the answer" } }));

    // Keys are in alphabetical order, as nlohmann::json writes its objects. The model is the
    // request's, not conf-model from the configuration, and the JSON text with the band travels as
    // the content of a second user message, hence the escaped quotes.
    std::string const body
        = R"({"max_tokens":1024,"messages":[{"content":"You are careful.","role":"system"},{"content":"Summarize","role":"user"},)"
          R"({"content":"{\"band\":\"B\"}","role":"user"}],"model":"req-model","temperature":0.2})";
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\ncontent-type: application/json\r\n"
            "authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
            host_header(), API_KEY, body.size(), body));
}

TEST_F(OpenAiFake, options_and_messages_follow_the_request)
{
    m_fake.reply(200, R"({"choices":[{"message":{"content":"x"}}]})");
    // The option max_tokens leaves no trace: the body has neither max_tokens nor temperature. The
    // empty model is sent as "" with no fallback to conf-model, and the empty user message keeps
    // its place in the list.
    ASSERT_TRUE(adapter()->send(message(canonical_ai_request(R"({"max_tokens":5})", "", ""))));
    EXPECT_EQ(m_fake.last_request()->body,
        R"({"messages":[{"content":"You are careful.","role":"system"},{"content":"","role":"user"},{"content":"{\"band\":\"B\"}","role":"user"}],"model":""})");
}

TEST_F(OpenAiFake, replies_map_to_their_kinds_and_texts)
{
    struct Case {
        int status;
        std::string body;
        ConnectorErrorKind kind;
        std::string message;  // "" for a success with "x"
        // Expected message id of a success. It stays unset when the reply has no id or one that is
        // not a string, such as the number 7.
        std::optional<std::string> id {};
    };
    std::string const missing = "openai response missing choices[0].message.content";
    // Replies with 200, 201 and 301 are judged by their body, so the 301 row ends as a parse error
    // and not as an HTTP error. The 4xx and 5xx rows follow the status alone: the error text in
    // the 422 body does not reach the message. 129 nested arrays are well-formed, yet they count
    // as not JSON, so nesting depth is limited.
    Case const cases[] = {
        { 200, R"({"id":"c","choices":[{"message":{"content":"x"}}]})", {}, "", "c" },
        { 200, R"({"id":7,"choices":[{"message":{"content":"x"}}]})", {}, "" },
        { 201, R"({"choices":[{"message":{"content":"x"}}]})", {}, "" },
        { 200, R"({"choices":[]})", ConnectorErrorKind::ResponseParseError, missing },
        { 200, R"({"choices":[{"message":{"content":null}}]})", ConnectorErrorKind::ResponseParseError, missing },
        { 200, R"({"choices":[{"message":"x"}]})", ConnectorErrorKind::ResponseParseError, missing },
        { 200, R"({"choices":[1]})", ConnectorErrorKind::ResponseParseError, missing },
        { 301, "<html>", ConnectorErrorKind::ResponseParseError, "openai response is not JSON: " },
        { 200, std::string(129, '[') + std::string(129, ']'), ConnectorErrorKind::ResponseParseError,
            "openai response is not JSON: " },
        { 401, "", ConnectorErrorKind::AuthenticationFailed, "openai returned HTTP 401" },
        { 403, "", ConnectorErrorKind::AuthenticationFailed, "openai returned HTTP 403" },
        { 404, "", ConnectorErrorKind::ProviderPermanentError, "openai returned HTTP 404" },
        { 422, R"({"error":"bad"})", ConnectorErrorKind::ProviderPermanentError, "openai returned HTTP 422" },
        { 429, "", ConnectorErrorKind::RateLimited, "openai returned HTTP 429" },
        { 500, "", ConnectorErrorKind::ProviderTransientError, "openai returned HTTP 500" },
        { 502, "", ConnectorErrorKind::ProviderTransientError, "openai returned HTTP 502" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 50)));
        m_fake.reply(c.status, c.body);
        auto sent = adapter()->send(message(canonical_ai_request()));
        if (c.message.empty()) {
            ASSERT_TRUE(sent) << sent.error().message;
            EXPECT_EQ(sent->provider_response, (nlohmann::json { { "answer", "x" } }));
            EXPECT_EQ(sent->provider_message_id, c.id);
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, c.kind);
        test::expect_message_or_prefix(sent.error().message, c.message);
    }
}

TEST_F(OpenAiFake, the_test_lists_the_models_only)
{
    // An empty body is enough, since the status alone decides this check.
    m_fake.reply(200, "");
    ASSERT_TRUE(adapter()->test_connection());
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format("GET /v1/models HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nauthorization: Bearer {}\r\n\r\n",
            host_header(), API_KEY));
    m_fake.reply(404, "");
    auto refused = adapter()->test_connection();
    ASSERT_FALSE(refused);
    EXPECT_EQ(connector_error_display(refused.error()), "ProviderPermanentError: openai returned HTTP 404");
    // Each call costs one request, so a refusal is not tried again. Both adapters talk to the same
    // fake, whose list therefore holds both calls.
    EXPECT_EQ(m_fake.requests().size(), 2u);
}

TEST(OpenAiJoinUrl, joins_once_path_and_refuses_a_doubled_ending)
{
    auto base = *validate_base_url("https://llm.example.com/api/v1");
    EXPECT_EQ(join_url(base, "/chat/completions").value(), "https://llm.example.com/api/v1/chat/completions");
    EXPECT_EQ(join_url(base, "models").value(), "https://llm.example.com/api/v1/models");
    EXPECT_EQ(join_url(base, "").value(), "https://llm.example.com/api/v1/");
    // Leading slashes are dropped before the comparison, so //v1 counts as v1, which the base
    // already ends with; joining them would give /api/v1/v1. The same ending is accepted below for
    // a base that has no path.
    auto doubled = join_url(base, "//v1");
    ASSERT_FALSE(doubled);
    EXPECT_EQ(doubled.error().message, "base_url already ends with /v1");
    EXPECT_EQ(join_url(*validate_base_url("https://llm.example.com"), "/v1").value(), "https://llm.example.com/v1");
}

TEST(OpenAiSettings, are_checked_in_order_credential_first)
{
    // Supplies a valid model, so a row built with it can only fail on its base URL.
    auto config = [](char const* base) { return nlohmann::json { { "model", "m" }, { "base_url", base } }; };
    // A null expected text means the settings must build. The first three rows pair a bad
    // credential with a null configuration, and the credential is the one reported. An extra
    // member such as x is refused like a missing one. The suffix check looks at the end, overlooks
    // a closing slash and minds letter case, so /chat/completions/x and /Chat/Completions build.
    // The last row shows that arrays are read by position, while the one-element array above it is
    // too short.
    test::SettingsCase const cases[] = {
        { "\xFF", nullptr, "credential value is not valid UTF-8" },
        { R"({"apiKey":5})", nullptr, R"(credential value must be JSON {"apiKey": "..."})" },
        { R"({"apiKey":""})", nullptr, "apiKey is empty" },
        { R"({"apiKey":"k"})", { { "model", "m" } },
            R"(configuration must be JSON {"model": "...", "base_url": "..."})" },
        { R"({"apiKey":"k"})", { { "model", "m" }, { "base_url", "https://x.example" }, { "x", "y" } },
            R"(configuration must be JSON {"model": "...", "base_url": "..."})" },
        { R"({"apiKey":"k"})", nlohmann::json::array({ "m" }),
            R"(configuration must be JSON {"model": "...", "base_url": "..."})" },
        { R"({"apiKey":"k"})", { { "model", "" }, { "base_url", "" } }, "model is empty" },
        { R"({"apiKey":"k"})", config(""), "base_url is empty" },
        { R"({"apiKey":"k"})", config("http://llm.example.com/v1"), "base URL must use the https scheme" },
        { R"({"apiKey":"k"})", config("https://192.168.1.5/v1"),
            "base URL host must be a hostname, not an IP literal" },
        { R"({"apiKey":"k"})", config("https://llm.example.com/v1/chat/completions"),
            "base_url must not include the /chat/completions suffix" },
        { R"({"apiKey":"k"})", config("https://llm.example.com/v1/chat/completions/"),
            "base_url must not include the /chat/completions suffix" },
        { R"({"apiKey":"k"})", config("https://llm.example.com/v1/chat/completions/x"), nullptr },
        { R"({"apiKey":"k"})", config("https://llm.example.com/v1/Chat/Completions"), nullptr },
        { R"(["k"])", nlohmann::json::array({ "m", "https://llm.example.com" }), nullptr },
    };
    test::expect_settings_checks(cases, build_openai_adapter);
}

}
}
