// The Mocean connector against a loopback fake: the requests byte for byte, the first message of
// a success reply deciding the outcome, the quoting of refused replies and the settings checks.
#include "connectors/mocean_sms.h"

#include "adapter_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tarnu {
namespace {

// Runs the Mocean SMS adapter against a local fake and compares requests and error texts in full.
// A test sets the fake's reply, calls send or test_connection on a new adapter, then reads the
// result and the last recorded request. Replies split by status first: 200 and 202 are parsed and
// their first message decides, while other statuses become an error that quotes the provider's
// text. The quoting limit is also tested by calling the mapping function directly, and the
// settings checks go through a shared checker, both without the fake.
constexpr char const* API_TOKEN = "mo_secret_TOKEN_7";

class MoceanFake : public test::ProviderFakeTest {
protected:
    // The sender name contains a blank, so that each send also exercises the form encoding of a
    // configured value.
    std::unique_ptr<ConnectorAdapter> adapter()
    {
        auto built = build_mocean_adapter(
            test::connector_settings(fmt::format(R"({{"apiToken":"{}"}})", API_TOKEN), { { "from", "Tarnu Desk" } }),
            seams(MOCEAN_PROVIDER));
        EXPECT_TRUE(built) << built.error().message;
        return built ? std::move(*built) : nullptr;
    }
};

TEST_F(MoceanFake, send_posts_the_four_pairs_with_the_token_and_its_headers_in_order)
{
    // Uses 202 to show that it counts as a success just like 200.
    m_fake.reply(202, R"({"messages":[{"status":0,"receiver":"60123","msgid":"m-1"}]})");
    auto sent = adapter()->send(OutboundMessage { "60123", "Hello & bye ~*", "ignored", "ignored" });
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->provider_message_id, "m-1");
    // The numeric status 0 of the reply is reported as text.
    EXPECT_EQ(sent->provider_status, "0");

    // Form encoding turns blanks into plus signs, & into %26 and ~ into %7E, and leaves * alone.
    // An unescaped & would end the text early and start a new pair.
    std::string const body
        = "mocean-to=60123&mocean-from=Tarnu+Desk&mocean-text=Hello+%26+bye+%7E*&mocean-resp-format=json";
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format("POST /rest/2/sms HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
            host_header(), API_TOKEN, body.size(), body));
}

TEST_F(MoceanFake, the_test_gets_the_balance_and_accepts_200_and_202_only)
{
    for (int status : { 200, 202 }) {
        m_fake.reply(status, "x");
        EXPECT_TRUE(adapter()->test_connection()) << status;
    }
    // This is the request of the second pass, with status 202. It carries the token in a header
    // and has no body headers.
    EXPECT_EQ(m_fake.last_request()->raw,
        fmt::format("GET /rest/2/account/balance?mocean-resp-format=json HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
                    "Authorization: Bearer {}\r\n\r\n",
            host_header(), API_TOKEN));
    // 201 is a success code in HTTP but not one this adapter accepts. The empty body gives the
    // placeholder text.
    m_fake.reply(201, "");
    auto refused = adapter()->test_connection();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Mocean returned HTTP 201: <no message>");
}

struct ReplyCase {
    int status;
    std::string body;
    ConnectorErrorKind kind;
    std::string message;                       // "" for a success
    // Unset when the reply's msgid is absent or null.
    std::optional<std::string> message_id {};  // of a success
};

TEST_F(MoceanFake, replies_map_to_their_kinds_and_texts)
{
    // 300 characters, of which 200 may be quoted: the expected text holds all 150 of a and the
    // first 50 of b. A different limit would change the number of b.
    std::string const long_text = std::string(150, 'a') + std::string(150, 'b');
    // Valid JSON without an err_msg, in which case the raw body is quoted instead.
    std::string const no_err_msg = R"({"messages":[{"status":1}]})";
    // Only a first status equal to the number 0 is a success, so a missing or null status is a
    // rejection, and without an err_msg the fallback sentence appears twice. A missing messages
    // key reads as an empty list, but an explicit null is invalid. The string "0" and 2147483648,
    // one above the largest signed 32-bit value, are invalid too. In refused replies only a
    // zero-length body gives the placeholder, so three blanks are quoted as they are, and each
    // invalid byte becomes U+FFFD.
    ReplyCase const cases[] = {
        { 202, R"({"messages":[{"status":0,"msgid":"m-1"}]})", {}, "", "m-1" },
        { 200, R"({"messages":[{"status":0}]})", {}, "" },
        { 200, R"({"messages":[{"status":0,"msgid":null}],"x":1})", {}, "" },
        { 200, R"({"messages":[{"status":1,"err_msg":"bad number"},{"status":0}]})",
            ConnectorErrorKind::ProviderPermanentError, "Mocean rejected the message: bad number" },
        { 200, R"({"messages":[{}]})", ConnectorErrorKind::ProviderPermanentError,
            "Mocean rejected the message: Mocean rejected the message" },
        { 200, R"({"messages":[{"status":null,"err_msg":null}]})", ConnectorErrorKind::ProviderPermanentError,
            "Mocean rejected the message: Mocean rejected the message" },
        { 200, R"({"messages":[]})", ConnectorErrorKind::ResponseParseError,
            "Mocean success response contained no messages" },
        { 200, R"({"status":0})", ConnectorErrorKind::ResponseParseError,
            "Mocean success response contained no messages" },
        { 200, R"({"messages":null})", ConnectorErrorKind::ResponseParseError,
            "Mocean success response was not valid JSON" },
        { 200, R"({"messages":[{"status":"0"}]})", ConnectorErrorKind::ResponseParseError,
            "Mocean success response was not valid JSON" },
        { 200, R"({"messages":[{"status":2147483648}]})", ConnectorErrorKind::ResponseParseError,
            "Mocean success response was not valid JSON" },
        { 200, R"({"messages":[{"status":0}],"messages":[]})", ConnectorErrorKind::ResponseParseError,
            "Mocean success response was not valid JSON" },
        { 200, "", ConnectorErrorKind::ResponseParseError, "Mocean success response was not valid JSON" },
        { 201, R"({"messages":[{"status":0}]})", ConnectorErrorKind::ProviderPermanentError,
            "Mocean returned HTTP 201: {\"messages\":[{\"status\":0}]}" },
        { 400, R"({"messages":[{"status":1,"err_msg":"invalid receiver"}]})", ConnectorErrorKind::InvalidRecipient,
            "Mocean returned HTTP 400: invalid receiver" },
        { 400, long_text, ConnectorErrorKind::InvalidRecipient,
            "Mocean returned HTTP 400: " + long_text.substr(0, 200) },
        { 400, no_err_msg, ConnectorErrorKind::InvalidRecipient, "Mocean returned HTTP 400: " + no_err_msg },
        { 400, "", ConnectorErrorKind::InvalidRecipient, "Mocean returned HTTP 400: <no message>" },
        { 400, "   ", ConnectorErrorKind::InvalidRecipient, "Mocean returned HTTP 400:    " },
        { 400, "ok\xFF\xFEok", ConnectorErrorKind::InvalidRecipient,
            "Mocean returned HTTP 400: ok\xEF\xBF\xBD\xEF\xBF\xBDok" },
        { 401, "", ConnectorErrorKind::AuthenticationFailed, "Mocean returned HTTP 401: <no message>" },
        { 403, "", ConnectorErrorKind::AuthenticationFailed, "Mocean returned HTTP 403: <no message>" },
        { 429, "", ConnectorErrorKind::RateLimited, "Mocean returned HTTP 429: <no message>" },
        { 500, "", ConnectorErrorKind::ProviderTransientError, "Mocean returned HTTP 500: <no message>" },
        { 404, "", ConnectorErrorKind::ProviderPermanentError, "Mocean returned HTTP 404: <no message>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 60)));
        m_fake.reply(c.status, c.body);
        // The recipient and body are arbitrary here, since the outcome depends only on the fake's
        // reply.
        auto sent = adapter()->send(OutboundMessage { "1", "b", "", std::nullopt });
        if (c.message.empty()) {
            ASSERT_TRUE(sent) << sent.error().message;
            EXPECT_EQ(sent->provider_message_id, c.message_id);
            // Every accepted reply has status 0, so this text is the same for all success rows.
            EXPECT_EQ(sent->provider_status, "0");
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, c.kind);
        // Compared in full, so that a quote that is too long or cut short also fails.
        EXPECT_EQ(sent.error().message, c.message);
    }
}

TEST(MoceanRefusal, quotes_at_most_200_characters_not_bytes)
{
    // 250 characters make 500 bytes, and the limit of 200 characters falls at byte 400. Counting
    // bytes instead would stop at byte 200, after only 100 characters.
    std::string accented;
    for (int i = 0; i < 250; ++i)
        accented += "\xC3\xA9";  // é, two bytes each
    // Called directly with the raw bytes, so no adapter or reply is needed.
    auto error = map_mocean_http_error(
        400, std::span(reinterpret_cast<std::uint8_t const*>(accented.data()), accented.size()));
    EXPECT_EQ(error.message, "Mocean returned HTTP 400: " + accented.substr(0, 400));
}

TEST(MoceanSettings, are_checked_in_order_with_their_texts)
{
    // The first credential encodes a surrogate, U+D800, which UTF-8 forbids even though the byte
    // pattern looks regular. Rows with a bad credential have a null configuration, which shows
    // that the credential is checked first. A token or sender made only of whitespace counts as
    // empty, but blanks around a real value are accepted, as the last row shows.
    test::SettingsCase const cases[] = {
        { "\xED\xA0\x80", nullptr, "Mocean credential is not valid UTF-8" },
        { "null", nullptr, "Mocean credential JSON is malformed or missing 'apiToken'" },
        { R"({"apiToken":["t"]})", nullptr, "Mocean credential JSON is malformed or missing 'apiToken'" },
        { R"({"apiToken":"  "})", nullptr, "Mocean credential has empty 'apiToken'" },
        { R"({"apiToken":"t"})", { { "sender", "x" } }, "Mocean configuration is missing 'from'" },
        { R"({"apiToken":"t"})", { { "from", "\n" } }, "Mocean configuration has empty 'from'" },
        { R"({"apiToken":" t "})", { { "from", " x " } }, nullptr },
    };
    test::expect_settings_checks(cases, build_mocean_adapter);
}

}
}
