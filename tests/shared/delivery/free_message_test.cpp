/*
 * Sends messages that belong to no recommendation through the connector adapters to fake
 * providers, then checks the reply, the communications table and the audit log. Each send builds a
 * new registry from the shared base URLs, so a test can redirect a provider or replace a connector
 * row right up to the call. Three endings are kept apart: an error before or from the provider, an
 * answer without success, and an accepted message, which is the one that gets logged.
 */
#include "delivery/free_message.h"

#include "database/audit.h"
#include "delivery_fixture.h"
#include "provider_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace tarnu {
namespace {

using namespace test;

// Answers with a valid result whose success flag is false, which is a different path from
// returning a connector error.
class NotAcceptingAdapter : public ConnectorAdapter {
public:
    ConnectorResult<ConnectorSendResult> send(OutboundMessage const&) override
    {
        // Status and response are filled in so that the test can see them reach the caller
        // unchanged.
        return ConnectorSendResult { false, std::string("m-9"), std::string("failed"),
            nlohmann::json { { "why", "no" } } };
    }
    ConnectorResult<void> test_connection() override { return {}; }
    // The compliance guard must be able to map this code to a channel, or the send would be
    // refused before the adapter is asked.
    std::string_view connector_code() const override { return "refusing-sms"; }
};

class FreeMessages : public DeliveryFixture {
protected:
    void SetUp() override
    {
        // Runs first because it stores rows with the empty credential "{}"; the calls below
        // replace them with credentials the adapters can read.
        DeliveryFixture::SetUp();
        enable_connector("resend-email", R"({"from":"desk@tarnu.example"})", R"({"apiKey":"re_key"})");
        enable_connector("twilio-sms", R"({"from":"+15550001"})", R"({"accountSid":"AC1","authToken":"tok"})");
        enable_connector("mocean-sms", R"({"from":"Tarnu"})", R"({"apiToken":"mo_tok"})");
        enable_connector("refusing-sms");
        seams.base_urls[std::string(RESEND_PROVIDER)] = resend.url();
        seams.base_urls[std::string(TWILIO_PROVIDER)] = twilio.url() + "/2010-04-01";
        seams.base_urls[std::string(MOCEAN_PROVIDER)] = mocean.url();
        resend.reply(200, R"({"id":"email-1"})");
        twilio.reply(201, R"({"sid":"SM1","status":"queued"})");
        // The status is a number here and is expected as the text "0" in the result; the message
        // id is taken from the first entry of `messages`.
        mocean.reply(202, R"({"messages":[{"status":0,"receiver":"1","msgid":"mo-1"}]})");
    }

    // An error in the outer result means the send was refused or the connector failed. A value can
    // still carry success = false, so callers check both.
    Result<ConnectorSendResult> send(
        std::string code, std::optional<std::string> subject = std::nullopt, std::string body = "Hi there")
    {
        auto registry = connector_registry(seams);
        // The factory ignores its settings, so the "{}" credential in this connector's row does
        // not matter.
        registry.add("refusing-sms", [](ConnectorSettings) -> ConnectorResult<std::unique_ptr<ConnectorAdapter>> {
            return std::make_unique<NotAcceptingAdapter>();
        });
        return send_free_message(database.db(), ORG, USER,
            FreeMessage { std::move(code), debtor, "+15559999", std::move(body), subject }, registry);
    }
    // Gives "sent" for any result that is not an error, including one whose success flag is false.
    std::string error_of(std::string code)
    {
        auto sent = send(std::move(code));
        return sent ? std::string("sent") : sent.error();
    }
    // Counts the three shared fakes only; a fake created inside a test has to be checked on its
    // own.
    std::size_t provider_requests()
    {
        return resend.requests().size() + twilio.requests().size() + mocean.requests().size();
    }

    // Read on every send, so a change made in the middle of a test takes effect on the next one.
    ProviderSeams seams;
    ProviderFake resend;
    ProviderFake twilio;
    ProviderFake mocean;
};

TEST_F(FreeMessages, each_delivery_connector_sends_through_its_provider_and_logs_one_communication)
{
    struct Case {
        std::string code;
        std::string type;
        std::optional<std::string> message_id;
        std::optional<std::string> status;
    };
    Case const cases[] = {
        { "resend-email", "EMAIL", "email-1", std::nullopt },
        { "twilio-sms", "SMS", "SM1", "queued" },
        { "mocean-sms", "SMS", "mo-1", "0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        // The table grows with each case, so the check is for one more row than before, not for a
        // fixed total.
        auto before = database.count_rows("communications");
        auto sent = send(c.code, "Subject", "Body as sent\nD.");
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_TRUE(sent->success);
        EXPECT_EQ(sent->provider_message_id, c.message_id);
        EXPECT_EQ(sent->provider_status, c.status);
        ASSERT_EQ(database.count_rows("communications"), before + 1);
        // In SQLite, joining text with NULL gives NULL, so coalesce keeps the line readable and
        // shows the missing links as "none". The rowid decides between rows with the same creation
        // time. The first case gives "EMAIL/OUTBOUND/Body as sent\nD./user-1/none/none".
        EXPECT_EQ(
            text("SELECT type || '/' || direction || '/' || content || '/' || created_by || '/' || "
                 "coalesce(connector_code, 'none') || '/' || coalesce(send_attempt_id, 'none') FROM communications "
                 "ORDER BY created_at DESC, rowid DESC LIMIT 1"),
            c.type + "/OUTBOUND/Body as sent\nD./" + USER + "/none/none");
    }
    EXPECT_EQ(provider_requests(), 3u);
    EXPECT_EQ(database.count_rows("sync_events", "event_type = 'COMMUNICATION_LOGGED'"), 3);
    EXPECT_EQ(database.count_rows("send_attempts"), 0) << "free messages keep no send bookkeeping";
}

TEST_F(FreeMessages, an_absent_subject_stays_absent)
{
    ASSERT_TRUE(send("resend-email"));
    auto body = nlohmann::json::parse(resend.last_request()->body);
    // The key itself must be missing, not present with an empty or null value.
    EXPECT_FALSE(body.contains("subject")) << body.dump();
    ASSERT_TRUE(send("resend-email", "S"));
    EXPECT_EQ(nlohmann::json::parse(resend.last_request()->body).at("subject"), "S");
}

TEST_F(FreeMessages, an_opted_out_channel_is_refused_and_audited_while_another_channel_goes_out)
{
    // The opt-out is stored per channel, not per connector, so this one flag blocks both SMS
    // connectors and leaves email open.
    database.exec("UPDATE debtors SET data = '{\"opt_out\":{\"sms\":true}}' WHERE id = '" + debtor + "'");
    EXPECT_EQ(error_of("twilio-sms"),
        "This debtor has opted out of SMS. Contact them through another channel or update their record.");
    EXPECT_EQ(error_of("mocean-sms"),
        "This debtor has opted out of SMS. Contact them through another channel or update their record.");
    EXPECT_EQ(provider_requests(), 0u);
    // The entries come back in the order of the two refusals, one for each blocked send.
    auto entries = list_audit_entries(database.db()).value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].action, "SEND_BLOCKED");
    EXPECT_EQ(entries[0].details, "connector=twilio-sms rule=OptOut");
    EXPECT_EQ(entries[1].details, "connector=mocean-sms rule=OptOut");
    EXPECT_EQ(error_of("resend-email"), "sent");
}

// The cases share one database and nothing is reset between them, so their order counts. The voice
// case without a record must come before the one that adds it, and the case that moves the debtor
// to another organization comes last because it would spoil any case after it.
TEST_F(FreeMessages, every_refusal_has_its_text_and_sends_nothing)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string code;
        std::string expected;
    };
    // No row for gemini-ai is enabled here, yet its text is the guard's and not "not enabled", so
    // the guard answers before the connector row matters.
    Case const cases[] = {
        { "AI connector", [] {}, "gemini-ai",
            "Connector 'gemini-ai' is not recognized by the compliance guard. Send blocked." },
        { "voice without a record", [] {}, "plain-voice", "Connector plain-voice is not enabled on this device" },
        { "voice with a record", [&] { enable_connector("plain-voice"); }, "plain-voice",
            "No adapter registered for plain-voice" },
        { "disabled", [&] { enable_connector("twilio-sms", "{}", "{}", false); }, "twilio-sms",
            "Connector twilio-sms is not enabled on this device" },
        { "from missing", [&] { enable_connector("twilio-sms", "{}", R"({"accountSid":"AC1","authToken":"tok"})"); },
            "twilio-sms", "Connector configuration has no 'from' field" },
        { "from a number",
            [&] {
                // A number is not converted to text; it counts as a missing field.
                enable_connector("twilio-sms", R"({"from":15550001})", R"({"accountSid":"AC1","authToken":"tok"})");
            },
            "twilio-sms", "Connector configuration has no 'from' field" },
        { "configuration not an object",
            [&] { enable_connector("twilio-sms", R"(["from"])", R"({"accountSid":"AC1","authToken":"tok"})"); },
            "twilio-sms", "Connector configuration has no 'from' field" },
        { "credential unusable", [&] { enable_connector("mocean-sms", R"({"from":"T"})", "{}"); }, "mocean-sms",
            "LocalConfigurationError: Mocean credential JSON is malformed or missing 'apiToken'" },
        { "debtor elsewhere", [&] { database.exec("UPDATE debtors SET organization_id = 'org-2'"); }, "resend-email",
            "The debtor record is not available on this device. Send blocked." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(error_of(c.code), c.expected);
        // Checked inside the loop so that a stray request is pinned to the case that caused it.
        EXPECT_EQ(provider_requests(), 0u);
    }
    EXPECT_EQ(database.count_rows("communications"), 0);
}

TEST_F(FreeMessages, a_provider_refusal_is_replied_as_the_connector_error_and_not_logged)
{
    // A separate fake, so the request count below covers this refusal alone.
    ProviderFake refusing;
    refusing.reply(429, R"({"message":"slow down"})");
    seams.base_urls[std::string(RESEND_PROVIDER)] = refusing.url();
    EXPECT_EQ(error_of("resend-email"), "RateLimited: Resend returned HTTP 429: slow down");
    // One request shows that a rate limit is not retried.
    EXPECT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(database.count_rows("communications"), 0);
}

TEST_F(FreeMessages, a_result_without_success_is_replied_and_not_logged)
{
    auto sent = send("refusing-sms");
    // The send itself is no error: the refusal is carried by the success flag.
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(sent->success);
    EXPECT_EQ(sent->provider_status, "failed");
    EXPECT_EQ(sent->provider_response, (nlohmann::json { { "why", "no" } }));
    EXPECT_EQ(database.count_rows("communications"), 0);
}

TEST_F(FreeMessages, an_accepted_message_is_replied_even_when_logging_it_fails)
{
    // Makes every insert into the log fail while the provider still accepts the message.
    database.exec(
        "CREATE TRIGGER no_comms BEFORE INSERT ON communications BEGIN SELECT RAISE(ABORT, 'log refused'); END");
    // The failed logging shows up only on stderr, because the message is already out and an error
    // reply would tell the caller that it was not.
    testing::internal::CaptureStderr();
    auto sent = send("resend-email");
    auto printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->success);
    EXPECT_EQ(sent->provider_message_id, "email-1");
    EXPECT_NE(printed.find("log refused"), std::string::npos) << printed;
    EXPECT_EQ(database.count_rows("communications"), 0);
    EXPECT_EQ(resend.requests().size(), 1u);
}

}
}
