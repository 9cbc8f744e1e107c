// The Gemini connector over TLS through the real address guard: the request byte for byte, the
// options, the model kept to one path segment, the reply table and the settings checks.
#include "connectors/gemini_ai.h"

#include "adapter_fixture.h"

#include <fmt/format.h>

namespace tarnu {
namespace {

using test::canonical_ai_request;

// Runs the Gemini adapter against a local TLS fake and checks both what goes out and how replies
// come back. A test queues a reply on the fake, builds a fresh adapter, calls send or
// test_connection, then inspects the result and the request the fake recorded. The order matters:
// the reply has to be set before the call, and last_request is read after it. Tests of local
// failures instead check that the fake recorded no request at all. The settings test needs no
// fake, since it hands the build function straight to a shared checker.
constexpr char const* API_KEY = "AIza_secret_KEY_5";

class GeminiFake : public test::ProviderFakeTest {
protected:
    GeminiFake()
        : ProviderFakeTest("gemini.provider.test")
    {
    }

    // Builds a new adapter for each call, pointed at the fake through the seams. The doubled
    // braces in the format string are fmt's escape for the literal braces of the JSON credential.
    std::unique_ptr<ConnectorAdapter> adapter(std::string model = "gemini-pro")
    {
        auto built = build_gemini_adapter(
            test::connector_settings(fmt::format(R"({{"apiKey":"{}"}})", API_KEY), { { "model", model } }),
            seams(GEMINI_PROVIDER));
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_TRUE(built) << built.error().message;
        return built ? std::move(*built) : nullptr;
    }
    // Only the body carries the AI request. The other fields hold a marker word that would show up
    // in the byte for byte comparison if the adapter sent them.
    static OutboundMessage message(std::string body)
    {
        return OutboundMessage { "ignored", std::move(body), "ignored", "ignored" };
    }
};

// Two candidates, the first with two parts, so that the tests can tell the first text of the first
// candidate from a joined or a later one.
constexpr char const* ANSWER
    = R"({"candidates":[{"content":{"parts":[{"text":"the answer"},{"text":"second"}]}},{"content":{"parts":[{"text":"other"}]}}]})";

TEST_F(GeminiFake, send_posts_the_body_to_the_configured_model_with_its_headers_in_order)
{
    m_fake.reply(200, ANSWER);
    auto sent = adapter()->send(message(canonical_ai_request()));
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(sent->success);
    // The reply carries no message id, so the result must leave it unset rather than empty.
    EXPECT_FALSE(sent->provider_message_id);
    EXPECT_EQ(sent->provider_status, "completed");
    EXPECT_EQ(sent->provider_response, (nlohmann::json { { "answer", "the answer" } }));

    // Keys are in alphabetical order at every level, as nlohmann::json writes them. The user
    // message and the context are two separate user contents, in that order, and the context
    // travels as a string, which is why its quotes are escaped.
    std::string const body
        = R"({"contents":[{"parts":[{"text":"Summarize"}],"role":"user"},{"parts":[{"text":"{\"band\":\"B\"}"}],"role":"user"}],)"
          R"("generationConfig":{"maxOutputTokens":1024,"temperature":0.2},"systemInstruction":{"parts":[{"text":"You are careful."}]}})";
    // Compares the whole request, so an added, missing or reordered header fails. Content-Length
    // is taken from the expected body.
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format("POST /v1beta/models/gemini-pro:generateContent HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
                    "content-type: application/json\r\nx-goog-api-key: {}\r\nContent-Length: {}\r\n\r\n{}",
            host_header(), API_KEY, body.size(), body));
}

TEST_F(GeminiFake, options_give_the_generation_config_only_for_their_two_keys)
{
    struct Case {
        char const* options;
        char const* config;  // "" when absent
    };
    // Options that are valid JSON but not an object count as having no options, not as an error.
    // Values are passed on unchecked: a null temperature stays null and the array [1] stays an
    // array, while the unknown max_tokens is dropped.
    Case const cases[] = {
        { "{}", "" },
        { "[]", "" },
        { "null", "" },
        { "7", "" },
        { R"({"max_output_tokens":1024})", R"({"maxOutputTokens":1024})" },
        { R"({"temperature":null,"max_tokens":5})", R"({"temperature":null})" },
        { R"({"temperature":0.2,"max_output_tokens":[1]})", R"({"maxOutputTokens":[1],"temperature":0.2})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options);
        m_fake.reply(200, ANSWER);
        ASSERT_TRUE(adapter()->send(message(canonical_ai_request(c.options))));
        auto body = nlohmann::json::parse(m_fake.last_request()->body);
        if (*c.config == '\0') {
            EXPECT_FALSE(body.contains("generationConfig"));
        } else {
            EXPECT_EQ(body["generationConfig"].dump(), c.config);
        }
        // The two fixed members are contents and systemInstruction, and generationConfig makes
        // three. Counting them catches an option that leaks into the top level.
        EXPECT_EQ(body.size(), *c.config == '\0' ? 2u : 3u);
    }
}

TEST_F(GeminiFake, a_stored_model_cannot_change_the_path_or_query_and_the_request_model_is_not_used)
{
    m_fake.reply(200, ANSWER);
    // The slashes, the question mark and the hash are percent-encoded, so "../x?y#z/m" becomes
    // "..%2Fx%3Fy%23z%2Fm" and stays one segment. The dots can stay, since without a bare slash
    // they form no parent step.
    ASSERT_TRUE(adapter("../x?y#z/m")->send(message(canonical_ai_request("{}", "other-model"))));
    EXPECT_EQ(m_fake.last_request()->target, "/v1beta/models/..%2Fx%3Fy%23z%2Fm:generateContent");
}

TEST_F(GeminiFake, a_bad_request_fails_before_any_network_access)
{
    struct Case {
        std::string body;
        char const* prefix;
    };
    // Parsed as ordered_json to keep the key order, so that the extra or the erased key is the
    // only difference from a good request.
    nlohmann::ordered_json six = nlohmann::ordered_json::parse(canonical_ai_request());
    six["extra"] = "x";
    nlohmann::ordered_json no_model = nlohmann::ordered_json::parse(canonical_ai_request());
    no_model.erase("model");
    // Both an unknown key and a missing one make the request malformed. The last two rows have a
    // sound outer request and fail only when the options text inside it is parsed, which gives the
    // other prefix.
    Case const cases[] = {
        { six.dump(), "canonical AI request malformed: " },
        { no_model.dump(), "canonical AI request malformed: " },
        { "not json", "canonical AI request malformed: " },
        { canonical_ai_request(""), "options_json is not JSON: " },
        { canonical_ai_request("{"), "options_json is not JSON: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto sent = adapter()->send(message(c.body));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, ConnectorErrorKind::LocalConfigurationError);
        // Only the prefix is compared, leaving the parser's own detail after it free to change.
        EXPECT_TRUE(sent.error().message.starts_with(c.prefix)) << sent.error().message;
    }
    // Checked once after the loop, so it covers the sends of all the rows.
    EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(GeminiFake, replies_map_to_their_kinds_and_texts)
{
    struct Case {
        int status;
        std::string body;
        // Left as {} in the success rows, where it is not compared.
        ConnectorErrorKind kind;
        std::string message;  // "" for a success with "x"
    };
    std::string const missing = "gemini response missing candidates[0].content.parts[0].text";
    // Statuses below 400 are judged by their body alone: a 302 with a proper answer succeeds, and
    // a 302 with "moved" fails as bad JSON. The row of 200 nested arrays is balanced, well-formed
    // JSON, so its refusal shows a depth limit in the parsing. A wrong type or an empty list
    // anywhere along the path gives the same "missing" text.
    Case const cases[] = {
        { 200, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", {}, "" },
        { 201, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", {}, "" },
        { 204, "", ConnectorErrorKind::ResponseParseError, "gemini response is not JSON: " },
        { 302, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", {}, "" },
        { 200, R"({"candidates":[]})", ConnectorErrorKind::ResponseParseError, missing },
        { 200, R"({"candidates":[{"content":{"parts":[{}]}}]})", ConnectorErrorKind::ResponseParseError, missing },
        { 200, R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", ConnectorErrorKind::ResponseParseError,
            missing },
        { 200, R"({"candidates":[{"content":{"parts":[]}}]})", ConnectorErrorKind::ResponseParseError, missing },
        { 200, R"({"candidates":["x"]})", ConnectorErrorKind::ResponseParseError, missing },
        { 200, R"([1])", ConnectorErrorKind::ResponseParseError, missing },
        { 302, "moved", ConnectorErrorKind::ResponseParseError, "gemini response is not JSON: " },
        { 200, "", ConnectorErrorKind::ResponseParseError, "gemini response is not JSON: " },
        { 200, std::string(200, '[') + std::string(200, ']'), ConnectorErrorKind::ResponseParseError,
            "gemini response is not JSON: " },
        { 400, R"({"error":{"message":"bad"}})", ConnectorErrorKind::ProviderPermanentError,
            "gemini returned HTTP 400" },
        { 401, "", ConnectorErrorKind::AuthenticationFailed, "gemini returned HTTP 401" },
        { 403, "", ConnectorErrorKind::AuthenticationFailed, "gemini returned HTTP 403" },
        { 404, "", ConnectorErrorKind::ProviderPermanentError, "gemini returned HTTP 404" },
        { 429, "", ConnectorErrorKind::RateLimited, "gemini returned HTTP 429" },
        { 500, "", ConnectorErrorKind::ProviderTransientError, "gemini returned HTTP 500" },
        { 503, "details of the outage", ConnectorErrorKind::ProviderTransientError, "gemini returned HTTP 503" },
    };
    for (auto const& c : cases) {
        // The body is cut to 50 characters to keep the 400 brackets of the nested row out of the
        // trace.
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 50)));
        m_fake.reply(c.status, c.body);
        auto sent = adapter()->send(message(canonical_ai_request()));
        if (c.message.empty()) {
            ASSERT_TRUE(sent) << sent.error().message;
            EXPECT_EQ(sent->provider_response, (nlohmann::json { { "answer", "x" } }));
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, c.kind);
        test::expect_message_or_prefix(sent.error().message, c.message);
    }
}

TEST_F(GeminiFake, the_test_lists_the_models_and_accepts_every_status_below_400)
{
    // A body that is not JSON, to show that the test call judges the status only.
    m_fake.reply(200, "not read");
    ASSERT_TRUE(adapter()->test_connection());
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format("GET /v1beta/models HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nx-goog-api-key: {}\r\n\r\n",
            host_header(), API_KEY));
    // 399 is the highest status that still passes.
    m_fake.reply(399, "");
    EXPECT_TRUE(adapter()->test_connection());
    m_fake.reply(404, "");
    auto refused = adapter()->test_connection();
    ASSERT_FALSE(refused);
    EXPECT_EQ(connector_error_display(refused.error()), "ProviderPermanentError: gemini returned HTTP 404");
}

TEST_F(GeminiFake, a_refused_destination_sends_nothing)
{
    // "localhost" goes to the system resolver, which answers a loopback address: refused.
    auto s = seams();
    // Replaces the fake's test name with localhost on the same port, so the name no longer matches
    // the fixed address entry and gets no exemption from the guard.
    s.base_urls[std::string(GEMINI_PROVIDER)] = fmt::format("https://localhost:{}", m_fake.port());
    auto built = build_gemini_adapter(test::connector_settings(R"({"apiKey":"k"})", { { "model", "m" } }), s);
    // Building succeeds because the address is only checked when a call is made.
    ASSERT_TRUE(built);
    // Both calls must pass the guard, so each is tried on the same adapter.
    for (bool test : { false, true }) {
        auto error
            = test ? (*built)->test_connection().error() : (*built)->send(message(canonical_ai_request())).error();
        EXPECT_EQ(error.kind, ConnectorErrorKind::TransportError);
        EXPECT_TRUE(error.message.starts_with("prohibited destination address ")) << error.message;
    }
    // An http base is refused when the adapter is built.
    s.base_urls[std::string(GEMINI_PROVIDER)] = fmt::format("http://gemini.provider.test:{}", m_fake.port());
    // The host is the fake's own test name again, which leaves the scheme as the only reason to
    // refuse.
    auto http = build_gemini_adapter(test::connector_settings(R"({"apiKey":"k"})", { { "model", "m" } }), s);
    ASSERT_FALSE(http);
    EXPECT_EQ(connector_error_display(http.error()), "LocalConfigurationError: base URL must use the https scheme");
    // Covers the localhost calls and the http build together.
    EXPECT_TRUE(m_fake.requests().empty());
}

TEST(GeminiSettings, are_checked_in_order_credential_first)
{
    // The rows with a bad credential also have a null configuration, so getting the credential's
    // text proves that it is checked first. Duplicate, extra and trailing content is refused. The
    // one-element arrays are accepted as a positional form of the single field, and so is a key of
    // two blanks, because only a zero-length key counts as empty.
    test::SettingsCase const cases[] = {
        { "\xFF", nullptr, "credential value is not valid UTF-8" },
        { R"({"apiKey":"k","other":"x"})", nullptr, R"(credential value must be JSON {"apiKey": "..."})" },
        { R"({"apiKey":"k","apiKey":"k"})", nullptr, R"(credential value must be JSON {"apiKey": "..."})" },
        { R"({"apiKey":"k"} x)", nullptr, R"(credential value must be JSON {"apiKey": "..."})" },
        { R"(["k","l"])", nullptr, R"(credential value must be JSON {"apiKey": "..."})" },
        { R"({"apiKey":""})", nullptr, "apiKey is empty" },
        { R"({"apiKey":"k"})", { { "model", "m" }, { "base_url", "https://x.example" } },
            R"(configuration must be JSON {"model": "..."})" },
        { R"({"apiKey":"k"})", { { "model", 1 } }, R"(configuration must be JSON {"model": "..."})" },
        { R"({"apiKey":"k"})", { { "model", "" } }, "model is empty" },
        { "[\"k\"]\n", nlohmann::json::array({ "m" }), nullptr },
        { R"({"apiKey":"  "})", { { "model", "m" } }, nullptr },
    };
    test::expect_settings_checks(cases, build_gemini_adapter);
}

}
}
