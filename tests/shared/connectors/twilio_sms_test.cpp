// The Twilio connector against a loopback fake: form body and Basic auth byte for byte, the
// account SID kept to one path segment, the settings checks and a table of provider replies.
#include "connectors/twilio_sms.h"

#include "adapter_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tarnu {
namespace {

constexpr char const* AUTH_TOKEN = "tw_secret_TOKEN_9";

using test::connector_settings;

// The seam's address includes the /2010-04-01 part, so the connector itself appends only what
// follows it, starting at /Accounts.
class TwilioFake : public test::ProviderFakeTest {
protected:
    // The account SID and the sender can be set because the first ends up in the URL path and the
    // second in the form body, where their encoding is under test.
    std::unique_ptr<ConnectorAdapter> adapter(
        std::string const& account_sid = "AC123", std::string const& sender = "+15550001")
    {
        // Built as a JSON value and then dumped, so a SID with quotes or other special characters
        // would still give a well-formed credential.
        nlohmann::json credential = { { "accountSid", account_sid }, { "authToken", AUTH_TOKEN } };
        auto built = build_twilio_adapter(
            connector_settings(credential.dump(), { { "from", sender } }), seams(TWILIO_PROVIDER, "/2010-04-01"));
        EXPECT_TRUE(built) << built.error().message;
        return built ? std::move(*built) : nullptr;
    }
};

TEST(TwilioBasicAuth, is_base64_of_sid_colon_token)
{
    // AC123:tok is nine bytes, which make twelve base64 characters without padding. The second
    // case keeps the colon although the token is empty: a: is two bytes, so one = is added.
    EXPECT_EQ(twilio_basic_auth("AC123", "tok"), "Basic QUMxMjM6dG9r");
    EXPECT_EQ(twilio_basic_auth("a", ""), "Basic YTo=");
}

TEST_F(TwilioFake, send_posts_the_form_with_basic_auth_and_its_headers_in_order)
{
    m_fake.reply(201, R"({"sid":"SM1","status":"queued","to":"+1"})");
    // The sender has spaces around it to show that it is sent as stored. The last two members must
    // not reach the form.
    auto sent
        = adapter("AC123", " +1555 ")->send(OutboundMessage { "+44 20 & co", "Pay 5+5=10 now", "ignored", "ignored" });
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->provider_message_id, "SM1");
    EXPECT_EQ(sent->provider_status, "queued");
    EXPECT_FALSE(sent->provider_response);

    // Form encoding writes a space as + and a real plus as %2B, so " +1555 " becomes +%2B1555+. An
    // unescaped & in the recipient would start a new field, and it is therefore sent as %26. The
    // fields keep the order To, From, Body.
    std::string const body = "To=%2B44+20+%26+co&From=+%2B1555+&Body=Pay+5%2B5%3D10+now";
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format(
            "POST /2010-04-01/Accounts/AC123/Messages.json HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
            "Authorization: {}\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
            host_header(), twilio_basic_auth("AC123", AUTH_TOKEN), body.size(), body));
}

TEST_F(TwilioFake, the_test_gets_the_account_and_accepts_only_200)
{
    // The body is empty, so the check rests on the status and the account document is not parsed.
    m_fake.reply(200, "");
    ASSERT_TRUE(adapter()->test_connection());
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format(
            "GET /2010-04-01/Accounts/AC123.json HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nAuthorization: {}\r\n\r\n",
            host_header(), twilio_basic_auth("AC123", AUTH_TOKEN)));
    // 201 is a success for a send but not for this check.
    m_fake.reply(201, "");
    EXPECT_EQ(adapter()->test_connection().error().message, "Twilio returned HTTP 201: <no message>");
}

TEST_F(TwilioFake, a_stored_account_sid_cannot_change_the_path_or_query)
{
    m_fake.reply(200, R"({"sid":"SM1"})");
    // Unescaped, the slashes in this SID would add path segments, ? would start the query and #
    // would cut the rest off as a fragment. Encoded as %2F, %3F and %23 they remain inside the one
    // segment after Accounts. The two leading dots can stay as they are, because the segment is
    // longer than a plain dot-dot.
    ASSERT_TRUE(adapter("../x?y=1#z/AC")->send(OutboundMessage { "+1", "b", "", std::nullopt }));
    EXPECT_EQ(m_fake.last_request()->target, "/2010-04-01/Accounts/..%2Fx%3Fy%3D1%23z%2FAC/Messages.json");
    // A SID of just two dots has no character that normally needs encoding, so the dots themselves
    // are written as %2E.
    ASSERT_TRUE(adapter("..")->test_connection());
    EXPECT_EQ(m_fake.last_request()->target, "/2010-04-01/Accounts/%2E%2E.json");
}

// One row of the reply table. An empty message marks a success, for which kind is not read and
// status_word is compared instead; it stays unset where the reply's status is missing or null.
struct ReplyCase {
    int status;
    std::string body;
    ConnectorErrorKind kind;
    std::string message;                        // "" for a success
    std::optional<std::string> status_word {};  // of a success
};

TEST_F(TwilioFake, replies_map_to_their_kinds_and_texts)
{
    // 300 opening braces that are never closed, so this is malformed as well as deep. As the body
    // of a 500 it only costs the message.
    std::string const deep = std::string(300, '{');
    // Only 200 and 201 count as success: 202 is a permanent error even with a valid sid. A status
    // of the wrong type spoils the whole success reply, while null is taken as absent. Each 400 is
    // an invalid recipient, whatever the code says. An error body gives its message only if its
    // numbers fit: 4294967296 is 2^32, one more than 32 unsigned bits hold, and 65536 is 2^16, one
    // more than 16 bits hold, so both lose "m".
    ReplyCase const cases[] = {
        { 201, R"({"sid":"SM1","status":"queued"})", {}, "", "queued" },
        { 200, R"({"sid":"SM1"})", {}, "" },
        { 200, R"({"sid":"SM1","status":null})", {}, "" },
        { 200, R"({"status":"queued"})", ConnectorErrorKind::ResponseParseError,
            "Twilio success response was not valid JSON" },
        { 200, R"({"sid":"SM1","status":3})", ConnectorErrorKind::ResponseParseError,
            "Twilio success response was not valid JSON" },
        { 200, "[", ConnectorErrorKind::ResponseParseError, "Twilio success response was not valid JSON" },
        { 202, R"({"sid":"SM1"})", ConnectorErrorKind::ProviderPermanentError,
            "Twilio returned HTTP 202: <no message>" },
        { 400, R"({"code":21211,"message":"Invalid 'To'","status":400})", ConnectorErrorKind::InvalidRecipient,
            "Twilio returned HTTP 400: Invalid 'To'" },
        { 401, R"({"message":"Authenticate"})", ConnectorErrorKind::AuthenticationFailed,
            "Twilio returned HTTP 401: Authenticate" },
        { 403, R"({"message":null})", ConnectorErrorKind::AuthenticationFailed,
            "Twilio returned HTTP 403: <no message>" },
        { 404, R"({"message":"not found"})", ConnectorErrorKind::ProviderPermanentError,
            "Twilio returned HTTP 404: not found" },
        { 429, "{}", ConnectorErrorKind::RateLimited, "Twilio returned HTTP 429: <no message>" },
        { 502, "Bad gateway", ConnectorErrorKind::ProviderTransientError, "Twilio returned HTTP 502: <no message>" },
        { 400, R"({"message":"m","code":-5})", ConnectorErrorKind::InvalidRecipient,
            "Twilio returned HTTP 400: <no message>" },
        { 400, R"({"message":"m","code":"21211"})", ConnectorErrorKind::InvalidRecipient,
            "Twilio returned HTTP 400: <no message>" },
        { 400, R"({"message":"m","code":4294967296})", ConnectorErrorKind::InvalidRecipient,
            "Twilio returned HTTP 400: <no message>" },
        { 400, R"({"message":"m","status":65536})", ConnectorErrorKind::InvalidRecipient,
            "Twilio returned HTTP 400: <no message>" },
        { 500, deep, ConnectorErrorKind::ProviderTransientError, "Twilio returned HTTP 500: <no message>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 60)));
        m_fake.reply(c.status, c.body);
        // A new adapter is built for each row, while the fake is shared and takes on the row's
        // reply just before the send.
        auto sent = adapter()->send(OutboundMessage { "+1", "b", "", std::nullopt });
        if (c.message.empty()) {
            ASSERT_TRUE(sent) << sent.error().message;
            EXPECT_EQ(sent->provider_message_id, "SM1");
            EXPECT_EQ(sent->provider_status, c.status_word);
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, c.kind);
        EXPECT_EQ(sent.error().message, c.message);
    }
}

TEST(TwilioTransport, a_failure_names_neither_the_account_nor_the_token)
{
    ProviderSeams seams;
    {
        // Destroyed at the end of this block, which leaves the seams with an address where the
        // server no longer listens.
        test::ProviderFake gone;
        seams.base_urls[std::string(TWILIO_PROVIDER)] = gone.url() + "/2010-04-01";
    }
    // The SID is part of the request URL and the token part of a header, so an error text that
    // quoted either would show them. Both values are distinctive enough that a match cannot be
    // chance.
    nlohmann::json credential = { { "accountSid", "ACsecretaccount" }, { "authToken", AUTH_TOKEN } };
    auto adapter = *build_twilio_adapter(connector_settings(credential.dump(), { { "from", "+1" } }), seams);
    auto refused = adapter->send(OutboundMessage { "+1", "b", "", std::nullopt });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConnectorErrorKind::TransportError);
    EXPECT_TRUE(refused.error().message.starts_with("HTTP transport error: libcurl: ")) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("ACsecretaccount"), std::string::npos) << refused.error().message;
    EXPECT_EQ(refused.error().message.find(AUTH_TOKEN), std::string::npos);
}

TEST(TwilioSettings, are_checked_in_order_with_their_texts)
{
    test::SettingsCase const cases[] = {
        { "\xC0\x80", nullptr, "Twilio credential is not valid UTF-8" },
        { R"({"accountSid":"AC1"})", nullptr,
            "Twilio credential JSON is malformed or missing 'accountSid'/'authToken'" },
        { R"({"accountSid":"AC1","authToken":null})", nullptr,
            "Twilio credential JSON is malformed or missing 'accountSid'/'authToken'" },
        { R"({"accountSid":"AC1","authToken":"t","authToken":"u"})", nullptr,
            "Twilio credential JSON is malformed or missing 'accountSid'/'authToken'" },
        { R"({"accountSid":" \u3000 ","authToken":""})", nullptr, "Twilio credential has empty 'accountSid'" },
        { R"({"accountSid":"AC1","authToken":"\t"})", nullptr, "Twilio credential has empty 'authToken'" },
        { R"({"accountSid":"AC1","authToken":"t"})", nullptr, "Twilio configuration is missing 'from'" },
        { R"({"accountSid":"AC1","authToken":"t"})", { { "from", true } }, "Twilio configuration is missing 'from'" },
        { R"({"accountSid":"AC1","authToken":"t"})", { { "from", "\u00a0 " } },
            "Twilio configuration has empty 'from'" },
        { R"({"accountSid":"AC1","authToken":"t","x":1})", { { "from", " +1 " }, { "y", 2 } }, nullptr },
    };
    test::expect_settings_checks(cases, build_twilio_adapter);
}

}
}
