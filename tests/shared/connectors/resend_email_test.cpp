// The e-mail connector against a loopback fake of the Resend API: the requests byte for byte,
// the settings checks in order, and the mapping of a table of provider replies.
#include "connectors/resend_email.h"

#include "adapter_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tarnu {
namespace {

constexpr char const* API_KEY = "re_secret_KEY_123";

using test::connector_settings;

// Resend's address is not part of its configuration, so the fake is put in its place through the
// seams, under the provider's name.
class ResendFake : public test::ProviderFakeTest {
protected:
    // Returns nullptr after recording a failed build. The callers use the result without a check,
    // so the credential and sender given here have to stay acceptable to the builder.
    std::unique_ptr<ConnectorAdapter> adapter()
    {
        auto built = build_resend_adapter(connector_settings(fmt::format(R"({{"apiKey":"{}"}})", API_KEY),
                                              { { "from", "Desk <desk@tarnu.example>" } }),
            seams(RESEND_PROVIDER));
        EXPECT_TRUE(built) << built.error().message;
        return built ? std::move(*built) : nullptr;
    }
};

TEST_F(ResendFake, send_posts_the_json_body_with_its_headers_in_order)
{
    m_fake.reply(201, R"({"id":"em_1","object":"email"})");
    // The quotes and the line break in the text have to come out escaped in the JSON body. The
    // third member, ignored@x, must not appear in the request at all.
    auto sent = adapter()->send(OutboundMessage { "ann@example.com", "Pay \"now\"\nplease", "ignored@x", "Reminder" });
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(sent->success);
    EXPECT_EQ(sent->provider_message_id, "em_1");
    // Resend's reply gives only an id to keep. Its object member is passed over, and status and
    // response stay unset.
    EXPECT_FALSE(sent->provider_status);
    EXPECT_FALSE(sent->provider_response);

    // In this raw string the backslashes are real characters, so \" and \n are the JSON escapes as
    // sent. The single recipient is wrapped in an array.
    std::string const body
        = R"({"from":"Desk <desk@tarnu.example>","subject":"Reminder","text":"Pay \"now\"\nplease","to":["ann@example.com"]})";
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format("POST /emails HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            host_header(), API_KEY, body.size(), body));
}

TEST_F(ResendFake, the_subject_key_is_present_exactly_when_the_message_has_one)
{
    m_fake.reply(200, R"({"id":"em_2"})");
    // One adapter serves both sends, and the reply set once on the fake answers both. The recorded
    // body has to be read between them, because last_request() moves on with the second send.
    auto a = adapter();
    ASSERT_TRUE(a->send(OutboundMessage { "a@x", "b", "", std::nullopt }));
    EXPECT_EQ(m_fake.last_request()->body, R"({"from":"Desk <desk@tarnu.example>","text":"b","to":["a@x"]})");
    // An empty subject is still a subject: it is written as "", while std::nullopt above leaves
    // the key out.
    ASSERT_TRUE(a->send(OutboundMessage { "a@x", "b", "", "" }));
    EXPECT_EQ(
        m_fake.last_request()->body, R"({"from":"Desk <desk@tarnu.example>","subject":"","text":"b","to":["a@x"]})");
}

TEST_F(ResendFake, the_test_gets_the_domains_with_the_key_and_accepts_only_200)
{
    // The body is not JSON and the check still passes, so only the status counts here.
    m_fake.reply(200, "not even json");
    ASSERT_TRUE(adapter()->test_connection());
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format("GET /domains HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nAuthorization: Bearer {}\r\n\r\n",
            host_header(), API_KEY));

    // A send accepts 201, but the connection check does not. The body {} is valid JSON without a
    // message, which gives the placeholder text.
    m_fake.reply(201, "{}");
    auto refused = adapter()->test_connection();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConnectorErrorKind::ProviderPermanentError);
    EXPECT_EQ(refused.error().message, "Resend returned HTTP 201: <no message>");
}

// One row of the reply table. An empty message marks a success, and kind is then not compared, so
// the value in those rows has no meaning. A failure whose provider message is empty can still be
// told apart, because its text keeps the "Resend returned HTTP 422: " part.
struct ReplyCase {
    int status;
    std::string body;
    ConnectorErrorKind kind;
    std::string message;  // "" for a success
};

TEST_F(ResendFake, replies_map_to_their_kinds_and_texts)
{
    // Well-formed JSON, but nested 500 deep. It must be refused both as a success body and as an
    // error body, where it costs the message but leaves the kind as it is.
    std::string const deep = std::string(500, '[') + std::string(500, ']');
    // A success needs exactly one id, and it must be a string; other members and a closing line
    // break are accepted, while a repeated id or text after the object is not. For failures the
    // status alone picks the kind: 500 to 599 are transient, but 600 is permanent again, and so is
    // 302. The provider's message is used only if the whole error body fits its types, so a
    // negative statusCode or a numeric name turns "m" into <no message>. An empty message is kept,
    // unlike a null one.
    ReplyCase const cases[] = {
        { 200, "{}", ConnectorErrorKind::ResponseParseError, "Resend success response was not valid JSON" },
        { 200, "", ConnectorErrorKind::ResponseParseError, "Resend success response was not valid JSON" },
        { 200, R"({"id":5})", ConnectorErrorKind::ResponseParseError, "Resend success response was not valid JSON" },
        { 200, R"({"id":"a","id":"b"})", ConnectorErrorKind::ResponseParseError,
            "Resend success response was not valid JSON" },
        { 200, R"({"id":"a"} x)", ConnectorErrorKind::ResponseParseError,
            "Resend success response was not valid JSON" },
        { 200, R"({"id":"a"})", ConnectorErrorKind::ResponseParseError, "" },
        { 201, "{\"id\":\"a\",\"extra\":[1]}\n", ConnectorErrorKind::ResponseParseError, "" },
        { 200, deep, ConnectorErrorKind::ResponseParseError, "Resend success response was not valid JSON" },
        { 400, R"({"message":"bad from","name":"validation_error","statusCode":400})",
            ConnectorErrorKind::ProviderPermanentError, "Resend returned HTTP 400: bad from" },
        { 401, R"({"message":"API key is invalid"})", ConnectorErrorKind::AuthenticationFailed,
            "Resend returned HTTP 401: API key is invalid" },
        { 403, "", ConnectorErrorKind::AuthenticationFailed, "Resend returned HTTP 403: <no message>" },
        { 404, R"({"message":null})", ConnectorErrorKind::ProviderPermanentError,
            "Resend returned HTTP 404: <no message>" },
        { 422, R"({"message":""})", ConnectorErrorKind::InvalidRecipient, "Resend returned HTTP 422: " },
        { 429, R"({"message":"slow down"})", ConnectorErrorKind::RateLimited, "Resend returned HTTP 429: slow down" },
        { 500, "<html>oops</html>", ConnectorErrorKind::ProviderTransientError,
            "Resend returned HTTP 500: <no message>" },
        { 503, "", ConnectorErrorKind::ProviderTransientError, "Resend returned HTTP 503: <no message>" },
        { 599, R"(["message"])", ConnectorErrorKind::ProviderTransientError, "Resend returned HTTP 599: <no message>" },
        { 600, R"({"message":"odd"})", ConnectorErrorKind::ProviderPermanentError, "Resend returned HTTP 600: odd" },
        { 400, R"({"message":"m","statusCode":"400"})", ConnectorErrorKind::ProviderPermanentError,
            "Resend returned HTTP 400: <no message>" },
        { 400, R"({"message":"m","statusCode":-1})", ConnectorErrorKind::ProviderPermanentError,
            "Resend returned HTTP 400: <no message>" },
        { 400, R"({"message":"m","name":7})", ConnectorErrorKind::ProviderPermanentError,
            "Resend returned HTTP 400: <no message>" },
        { 400, R"({"message":"a","message":"b"})", ConnectorErrorKind::ProviderPermanentError,
            "Resend returned HTTP 400: <no message>" },
        { 400, deep, ConnectorErrorKind::ProviderPermanentError, "Resend returned HTTP 400: <no message>" },
        { 302, R"({"message":"moved"})", ConnectorErrorKind::ProviderPermanentError,
            "Resend returned HTTP 302: moved" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 60)));
        // Each row has a fake of its own instead of m_fake, so the seams are filled by hand. It is
        // declared before the adapter and so outlives it, since locals are destroyed in reverse
        // order.
        test::ProviderFake fake;
        fake.reply(c.status, c.body);
        ProviderSeams seams;
        seams.base_urls[std::string(RESEND_PROVIDER)] = fake.url();
        auto a = *build_resend_adapter(
            connector_settings(fmt::format(R"({{"apiKey":"{}"}})", API_KEY), { { "from", "f" } }), seams);
        auto sent = a->send(OutboundMessage { "to@x", "b", "", std::nullopt });
        if (c.message.empty()) {
            ASSERT_TRUE(sent) << sent.error().message;
            // Every success row must use the id "a", because the table has no column for it.
            EXPECT_EQ(sent->provider_message_id, "a");
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, c.kind);
        EXPECT_EQ(sent.error().message, c.message);
        // The provider's reply is not attached to the error, even where its message was quoted.
        EXPECT_FALSE(sent.error().provider_response);
    }
}

TEST_F(ResendFake, a_body_over_the_cap_and_an_absent_server_are_transport_errors)
{
    // One byte over the limit is the smallest body that must fail. Although the status is 200, the
    // error is a transport error and not a parse error, since the body was never read in full.
    m_fake.reply(200, std::string(MAX_RESPONSE_BYTES + 1, 'x'));
    auto huge = adapter()->send(OutboundMessage { "a@x", "b", "", std::nullopt });
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, ConnectorErrorKind::TransportError);
    EXPECT_TRUE(huge.error().message.starts_with("HTTP transport error: failed to read response body: "))
        << huge.error().message;

    ProviderSeams closed;
    {
        // The fake lives only until the end of this block. Its address stays in the seams, so the
        // adapter below connects to a port whose server has been shut down.
        test::ProviderFake gone;
        closed.base_urls[std::string(RESEND_PROVIDER)] = gone.url();
    }
    auto a = *build_resend_adapter(
        connector_settings(fmt::format(R"({{"apiKey":"{}"}})", API_KEY), { { "from", "f" } }), closed);
    auto refused = a->test_connection();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConnectorErrorKind::TransportError);
    // Only the beginning is fixed; what follows is the detail for libcurl's failure.
    EXPECT_TRUE(refused.error().message.starts_with("HTTP transport error: libcurl: ")) << refused.error().message;
    // The request carried the key in its Authorization header, and the error text must not repeat
    // it.
    EXPECT_EQ(refused.error().message.find(API_KEY), std::string::npos);
}

TEST(ResendSettings, are_checked_in_order_with_their_texts)
{
    // The first row is wrong on both sides, and the credential is the one reported; the row with
    // key instead of apiKey shows the same for a null configuration. A repeated apiKey is refused,
    // yet a repeated unknown member is not. Only presence and string type are checked, so an empty
    // or blank apiKey and from are accepted in the last two rows.
    test::SettingsCase const cases[] = {
        { "\xFF{}", nlohmann::json(7), "Resend credential is not valid UTF-8" },
        { "", { { "from", "f" } }, "Resend credential JSON is malformed or missing 'apiKey'" },
        { R"({"apiKey":1})", { { "from", "f" } }, "Resend credential JSON is malformed or missing 'apiKey'" },
        { R"({"apiKey":"a","apiKey":"b"})", { { "from", "f" } },
            "Resend credential JSON is malformed or missing 'apiKey'" },
        { R"({"apiKey":"a"} x)", { { "from", "f" } }, "Resend credential JSON is malformed or missing 'apiKey'" },
        { R"(["a"])", { { "from", "f" } }, "Resend credential JSON is malformed or missing 'apiKey'" },
        { R"({"key":"a"})", nlohmann::json(nullptr), "Resend credential JSON is malformed or missing 'apiKey'" },
        { R"({"apiKey":"a"})", nlohmann::json(nullptr), "Resend configuration is missing 'from'" },
        { R"({"apiKey":"a"})", { { "from", 5 } }, "Resend configuration is missing 'from'" },
        { R"({"apiKey":"a"})", { { "from", nullptr } }, "Resend configuration is missing 'from'" },
        { R"({"apiKey":"a"})", nlohmann::json::array({ "f" }), "Resend configuration is missing 'from'" },
        { "{\"apiKey\":\"\",\"other\":1,\"other\":2}\n", { { "from", "" }, { "x", 1 } }, nullptr },
        { R"({"apiKey":"   "})", { { "from", " " } }, nullptr },
    };
    test::expect_settings_checks(cases, build_resend_adapter);
}

}
}
