/*
 * Drives an accepted recommendation through the checks, the reservation, the provider call and the
 * recording of the outcome, with fake providers at the far end. A request is built from the
 * current recommendation and sent with a new registry, and the tests then read the attempt,
 * reservation and recommendation states back from the database. A refusal before the reservation
 * leaves no attempt behind; after it, the send ends as confirmed success, confirmed failure or
 * uncertain. A delivered or uncertain send blocks a second one, so a test that needs another must
 * first accept a new recommendation or confirm the failure.
 */
#include "delivery/send_pipeline.h"

#include "../copilot/copilot_seed.h"
#include "connectors/registry.h"
#include "database/audit.h"
#include "delivery/compliance.h"
#include "delivery_fixture.h"
#include "provider_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A connector whose provider answers without accepting the message; no built-in adapter reports
// that, so it is registered under a code of its own.
class RefusingAdapter : public ConnectorAdapter {
public:
    ConnectorResult<ConnectorSendResult> send(OutboundMessage const&) override
    {
        // A definite "no" from the provider, given as a result and not as an error. The pipeline
        // may therefore release the reservation instead of treating the outcome as unknown.
        return ConnectorSendResult { false, std::nullopt, std::string("rejected"), std::nullopt };
    }
    ConnectorResult<void> test_connection() override { return {}; }
    // The base fixture already enables a row for this code, so only the adapter has to be added.
    std::string_view connector_code() const override { return "custom-voice"; }
};

class SendPipeline : public DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        enable_connector("resend-email", R"({"from":"desk@tarnu.example"})", R"({"apiKey":"re_key"})");
        enable_connector("twilio-sms", R"({"from":"+15550001"})", R"({"accountSid":"AC1","authToken":"tok"})");
        // Retires the recommendation that the base SetUp made; the tests send this one.
        recommendation = accepted_recommendation();
        seams.base_urls[std::string(RESEND_PROVIDER)] = resend.url();
        seams.base_urls[std::string(TWILIO_PROVIDER)] = twilio.url() + "/2010-04-01";
        resend.reply(200, R"({"id":"email-1"})");
        twilio.reply(201, R"({"sid":"SM1","status":"queued"})");
    }

    // Built again for each send, so it picks up base URLs that a test has changed since the last
    // one.
    ConnectorRegistry registry()
    {
        auto built = connector_registry(seams);
        built.add("custom-voice", [](ConnectorSettings) -> ConnectorResult<std::unique_ptr<ConnectorAdapter>> {
            return std::make_unique<RefusingAdapter>();
        });
        return built;
    }

    // Copies the id held by `recommendation` at this moment, so a test that reassigns the member
    // must do so before it builds its input. The recipient is the same email address for every
    // connector.
    SendRecommendationInput input(std::string connector = "resend-email", std::string body = "Hello")
    {
        return SendRecommendationInput { recommendation, std::move(connector), "ann@example.com",
            std::string("About your account"), std::move(body) };
    }

    // A default `at` means one hour after `created`, well inside the 72 hours for which an
    // acceptance holds.
    Result<SendAttemptOutcome> send(SendRecommendationInput const& given, UtcTime at = {})
    {
        return send_recommendation(database.db(), ORG, USER, given, at == UtcTime {} ? created + 1h : at, registry());
    }

    // "sent" means only that no error came back; an uncertain or failed attempt gives it too.
    std::string error_of(SendRecommendationInput const& given, UtcTime at = {})
    {
        auto sent = send(given, at);
        return sent ? std::string("sent") : sent.error();
    }

    // Needed when the send returns an error, because the caller then gets no attempt id. The rowid
    // decides between attempts with the same time.
    std::string latest_attempt()
    {
        return text("SELECT id FROM send_attempts ORDER BY attempted_at DESC, rowid DESC LIMIT 1");
    }

    ProviderSeams seams;
    ProviderFake resend;
    ProviderFake twilio;
};

TEST_F(SendPipeline, an_accepted_recommendation_is_delivered_once_with_the_disclosure_once)
{
    // The spaces around the text are there on purpose: the expected body has the disclosure
    // trimmed and on a line of its own.
    ASSERT_TRUE(set_disclosure_text(database.db(), ORG, "  This is from a debt collector.  ", "t"));
    auto sent = send(input("resend-email", "Hello,\nplease call us."));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(sent->communication_id);
    EXPECT_FALSE(sent->uncertain);
    EXPECT_FALSE(sent->failure_reason);

    // The same text is expected at the provider and in the log, so what is recorded is what the
    // debtor received.
    std::string const final_body = "Hello,\nplease call us.\nThis is from a debt collector.";
    ASSERT_EQ(resend.requests().size(), 1u);
    auto request = nlohmann::json::parse(resend.last_request()->body);
    EXPECT_EQ(request.at("text"), final_body) << request.dump();
    EXPECT_EQ(request.at("subject"), "About your account");
    EXPECT_EQ(request.at("to"), nlohmann::json::array({ "ann@example.com" }));

    EXPECT_EQ(text("SELECT content FROM communications WHERE id = '" + *sent->communication_id + "'"), final_body);
    EXPECT_EQ(text("SELECT send_attempt_id FROM communications"), sent->attempt_id);
    EXPECT_EQ(attempt_state(sent->attempt_id), "CONFIRMED_SUCCESS");
    EXPECT_EQ(reservation_of(sent->attempt_id), "CONVERTED");
    EXPECT_EQ(recommendation_status(), "SENT");

    // The same send again is refused before the provider and logs nothing.
    EXPECT_EQ(error_of(input("resend-email", "Hello,\nplease call us.")), "RecommendationNotAccepted");
    EXPECT_EQ(resend.requests().size(), 1u);
    EXPECT_EQ(database.count_rows("communications"), 1);
}

TEST_F(SendPipeline, a_disclosure_that_already_ends_the_draft_is_not_appended_again)
{
    // The draft ends in "D." followed by a line break, and that break does not stop the match. The
    // body goes out byte for byte as written, with its CRLF line ends.
    ASSERT_TRUE(set_disclosure_text(database.db(), ORG, "D.", "t"));
    auto sent = send(input("twilio-sms", "Hello\r\nD.\r\n"));
    ASSERT_TRUE(sent) << sent.error();
    // The request is form encoded, so each CRLF appears as %0D%0A. A second disclosure would
    // follow the last one.
    EXPECT_NE(twilio.last_request()->body.find("Body=Hello%0D%0AD.%0D%0A"), std::string::npos)
        << twilio.last_request()->body;
    EXPECT_EQ(text("SELECT content FROM communications"), "Hello\r\nD.\r\n");
    EXPECT_EQ(text("SELECT type FROM communications"), "SMS");
}

TEST_F(SendPipeline, every_refusal_before_the_reservation_has_its_text_and_reaches_no_provider)
{
    // A new recommendation retires the older open ones of the same debtor, so the pending one
    // belongs to a second debtor and leaves the accepted one usable.
    auto other_debtor = database.seed_debtor(ORG);
    // Created but never accepted, and called on the spot so that `pending` holds the id.
    auto pending = [&] {
        StrategyDraft draft;
        draft.draft_body = "x";
        return create_recommendation(database.db(), ORG, other_debtor, "gemini-ai", USER, draft, created).value().id;
    }();
    // Gives the debtor one debt for the amounts in a draft to be compared with.
    seed_debt(database, debtor, SeedDebt {});
    recommendation = accepted_recommendation();  // after the debt, so its facts match

    struct Case {
        std::string name;
        std::function<void()> arrange;
        SendRecommendationInput given;
        std::string expected;
        // Left at its default, this makes the send run at the usual hour after `created`.
        UtcTime at {};
    };
    // Starts from a valid input and changes only what the case is about, so no other check should
    // be the one that refuses.
    auto with = [&](auto change) {
        auto given = input();
        change(given);
        return given;
    };
    // The checks cover the whole outgoing message: $5.00 stands only in the disclosure and the
    // legal action only in the subject, yet both are refused. The last case is sent at 72 hours
    // and one second, just past the limit.
    Case const cases[] = {
        { "connector not enabled, before the recommendation is read",
            [&] { enable_connector("twilio-sms", "{}", "{}", false); }, with([](auto& g) {
                // The recommendation id below is unknown too, so getting the connector's text and
                // not "NotFound" shows which check comes first.
                g.connector_code = "twilio-sms";
                g.recommendation_id = "nope";
            }),
            "connector twilio-sms is not enabled on this device" },
        { "no adapter", [&] { enable_connector("plain-voice"); },
            with([](auto& g) { g.connector_code = "plain-voice"; }), "No adapter registered for plain-voice" },
        { "adapter cannot be built", [&] { enable_connector("resend-email", R"({"from":"f"})", "{}"); }, input(),
            "ConnectorError { kind: LocalConfigurationError, message: \"Resend credential JSON is malformed or missing "
            "'apiKey'\", "
            "provider_response: None }" },
        { "unknown recommendation", [] {}, with([](auto& g) { g.recommendation_id = "nope"; }), "NotFound" },
        { "amount unlike the one debt", [] {}, with([](auto& g) { g.draft_body = "You owe $999.00 today."; }),
            "draft has unresolved mismatch: $999.00" },
        { "amount in the disclosure", [&] { ASSERT_TRUE(set_disclosure_text(database.db(), ORG, "Fee: $5.00", "t")); },
            input(), "draft has unresolved mismatch: $5.00" },
        { "consequence in the subject", [] {}, with([](auto& g) { g.subject = "We will take legal action"; }),
            "draft has unverifiable claim: take legal action" },
        { "opted out",
            [&] {
                database.exec("UPDATE debtors SET data = '{\"opt_out\":{\"email\":true}}' WHERE id = '" + debtor + "'");
            },
            input(),
            "This debtor has opted out of Email. Contact them through another channel or update their record." },
        { "contact limit",
            [&] {
                // Allows one contact per day. With the reservation added below at 12:00 and the
                // send at 13:00, the count within 24 hours is already 1, so the limit is reached.
                database.exec("INSERT INTO compliance_rules (id, organization_id, updated_at, contact_limit_enabled, "
                              "contact_limit_count, "
                              "contact_limit_period) VALUES (1, 'org-1', 't', 1, 1, 'DAY')");
                database.exec("INSERT INTO send_reservations (id, organization_id, debtor_id, connector_code, channel, "
                              "reserved_at) "
                              "VALUES ('r0', 'org-1', '"
                    + debtor + "', 'resend-email', 'email', '" + format_rfc3339(created) + "')");
            },
            input(), "ContactLimitExceeded { limit: 1, window_hours: 24, current: 1 }" },
        { "no from in the configuration", [&] { enable_connector("custom-voice", R"({"from":5})"); },
            with([](auto& g) { g.connector_code = "custom-voice"; }), "Connector configuration has no 'from' field" },
        { "still pending", [] {}, with([&](auto& g) { g.recommendation_id = pending; }), "RecommendationNotAccepted" },
        { "older than 72 hours", [] {}, input(), "RecommendationExpired", created + 72h + 1s },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database. Without this, the contact limit of one case could refuse
        // the next, and the audit count below would include earlier cases.
        database.exec("DELETE FROM compliance_rules; DELETE FROM send_reservations; DELETE FROM audit_log");
        database.exec("UPDATE debtors SET data = '{}'");
        // Restores the rows that a case may have disabled or broken. It has to run before
        // `arrange`, which makes its own changes on top.
        enable_connector("resend-email", R"({"from":"desk@tarnu.example"})", R"({"apiKey":"re_key"})");
        enable_connector("twilio-sms", R"({"from":"+15550001"})", R"({"accountSid":"AC1","authToken":"tok"})");
        c.arrange();
        EXPECT_EQ(error_of(c.given, c.at), c.expected);
        // Attempts are not cleared between cases, so zero here means that no case so far has got
        // as far as a reservation.
        EXPECT_EQ(database.count_rows("send_attempts"), 0);
        EXPECT_TRUE(resend.requests().empty());
        EXPECT_TRUE(twilio.requests().empty());
        if (c.name == "opted out") {
            auto entries = list_audit_entries(database.db()).value();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].details, "connector=resend-email rule=OptOut");
        }
    }
}

TEST_F(SendPipeline, a_provider_error_after_the_reservation_leaves_the_send_uncertain_until_confirmed)
{
    // The fake is destroyed at the end of the block, which leaves an address where nothing
    // answers.
    std::string closed_url;
    {
        ProviderFake gone;
        closed_url = gone.url();
    }
    struct Case {
        std::string name;
        std::optional<CannedReply> reply;  // none: nothing listens
        std::string failure_reason;
        bool delivered;  // how the agent confirms it
    };
    // Every connector error after the reservation counts as uncertain, even a 401 or 429 that
    // looks like a clear refusal. The reply with status 200 and an unreadable body shows why: the
    // provider may well have taken the message.
    Case const cases[] = {
        { "server error", CannedReply { 503, R"({"message":"down"})", {} },
            "ConnectorError { kind: ProviderTransientError, message: \"Resend returned HTTP 503: down\", "
            "provider_response: None }",
            true },
        { "credentials refused", CannedReply { 401, R"({"message":"bad key"})", {} },
            "ConnectorError { kind: AuthenticationFailed, message: \"Resend returned HTTP 401: bad key\", "
            "provider_response: None }",
            false },
        { "rate limited", CannedReply { 429, "{}", {} },
            "ConnectorError { kind: RateLimited, message: \"Resend returned HTTP 429: <no message>\", "
            "provider_response: None }",
            true },
        { "unreadable success", CannedReply { 200, "not json", {} },
            "ConnectorError { kind: ResponseParseError, message: \"Resend success response was not valid JSON\", "
            "provider_response: None }",
            false },
        { "nobody listening", std::nullopt, "TransportError", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs its own, because the round before leaves its recommendation either sent
        // or accepted again.
        recommendation = accepted_recommendation();
        // A new fake starts with no requests, so the counts below belong to this case.
        ProviderFake fake;
        if (c.reply)
            fake.reply(*c.reply);
        seams.base_urls[std::string(RESEND_PROVIDER)] = c.reply ? fake.url() : closed_url;

        auto sent = send(input());
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_TRUE(sent->uncertain);
        EXPECT_FALSE(sent->communication_id);
        // Only the start of the transport error is compared; the rest of its text is left open.
        if (c.reply)
            EXPECT_EQ(sent->failure_reason, c.failure_reason);
        else
            EXPECT_TRUE(sent->failure_reason->starts_with("ConnectorError { kind: TransportError, "))
                << *sent->failure_reason;
        EXPECT_EQ(attempt_state(sent->attempt_id), "UNCERTAIN");
        // The reservation stays open while nobody knows whether the message arrived, so it is not
        // given back too early.
        EXPECT_EQ(reservation_of(sent->attempt_id), "open");
        EXPECT_EQ(recommendation_status(), "SEND_UNCERTAIN");

        // Taken before the second try: 1 where a fake answered, 0 where nothing listened.
        auto requests = fake.requests().size();
        EXPECT_EQ(error_of(input()), "RecommendationNotAccepted");
        EXPECT_EQ(fake.requests().size(), requests) << "a second send never reaches the provider";

        if (c.delivered) {
            // No text is passed in, so the "Hello" logged below comes from what was stored with
            // the attempt. The confirmation comes one hour after the send.
            auto logged = confirm_attempt_delivered(database.db(), ORG, sent->attempt_id, USER, created + 2h);
            ASSERT_TRUE(logged) << outcome_text(logged);
            EXPECT_EQ(recommendation_status(), "SENT");
            EXPECT_EQ(text("SELECT content FROM communications WHERE id = '" + *logged + "'"), "Hello");
        } else {
            // Confirming the failure frees the reservation and makes the recommendation sendable
            // again.
            ASSERT_TRUE(confirm_attempt_failed(database.db(), ORG, sent->attempt_id, created + 2h));
            EXPECT_EQ(recommendation_status(), "ACCEPTED");
            EXPECT_EQ(reservation_of(sent->attempt_id), "RELEASED");
        }
    }
    // Two of the five cases, the server error and the rate limit, were confirmed as delivered, and
    // only those are logged.
    EXPECT_EQ(database.count_rows("communications"), 2);
}

TEST_F(SendPipeline, a_provider_that_reports_failure_releases_the_reservation)
{
    auto sent = send(input("custom-voice"));
    // The call succeeds although the delivery did not: the failure is part of the outcome, not an
    // error.
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->failure_reason, "provider reported failure");
    EXPECT_FALSE(sent->uncertain);
    EXPECT_FALSE(sent->communication_id);
    EXPECT_EQ(attempt_state(sent->attempt_id), "CONFIRMED_FAILURE");
    EXPECT_EQ(reservation_of(sent->attempt_id), "RELEASED");
    EXPECT_EQ(recommendation_status(), "ACCEPTED");
    EXPECT_EQ(database.count_rows("communications"), 0);

    // The same recommendation can go out through another connector at once, with no confirmation
    // by the agent, because its status is back to accepted.
    auto again = send(input("resend-email"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->communication_id);
}

TEST_F(SendPipeline, an_outcome_that_cannot_be_recorded_leaves_the_attempt_uncertain)
{
    // The provider accepts the message and then the log insert fails, so the success cannot be
    // recorded.
    database.exec(
        "CREATE TRIGGER no_comms BEFORE INSERT ON communications BEGIN SELECT RAISE(ABORT, 'log refused'); END");
    // The caller gets the database error and no outcome, which is why the attempt is looked up
    // below.
    EXPECT_EQ(error_of(input()), "DbError(\"log refused\")");
    ASSERT_EQ(resend.requests().size(), 1u);
    auto attempt = latest_attempt();
    EXPECT_EQ(attempt_state(attempt), "UNCERTAIN");
    EXPECT_EQ(recommendation_status(), "SEND_UNCERTAIN");
    // The message is already out, so the uncertain state has to hold back a second send.
    EXPECT_EQ(error_of(input()), "RecommendationNotAccepted");
    EXPECT_EQ(resend.requests().size(), 1u);

    // The confirmation writes the log row itself and would fail on the same trigger.
    database.exec("DROP TRIGGER no_comms");
    auto logged = confirm_attempt_delivered(database.db(), ORG, attempt, USER, created + 2h);
    ASSERT_TRUE(logged) << outcome_text(logged);
    EXPECT_EQ(database.count_rows("communications"), 1);
    EXPECT_EQ(text("SELECT content FROM communications"), "Hello");
}

}
}
