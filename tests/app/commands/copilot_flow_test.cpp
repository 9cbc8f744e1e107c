// The copilot and delivery commands end to end through a real headless host: an analysis against
// a TLS fake of the AI provider (reached through the real address guard), the agent's decision,
// the send through a fake e-mail provider with the disclosure appended, the logged communication,
// an uncertain send settled both ways by the agent, and a send blocked by an opt-out. Every reply
// and log line is scanned for the stored credentials.
#include "headless_client.h"
#include "headless_session.h"
#include "provider_fake.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace tarnu::test {
namespace {

using nlohmann::json;

// These must be the same texts as the credentials seeded in SetUp. If only one side changes, the
// scan in TearDown looks for something that was never stored and passes without checking anything.
constexpr char const* SECRETS[] = { "re_SECRET_key", "AIza_SECRET_key" };
constexpr char const* DISCLOSURE = "Reply STOP to opt out.";

// Builds a reply in two layers: the answer is dumped to a string and placed as the text of the
// first part of the first candidate, so the host has to parse JSON inside JSON. The upper-case
// words come back in the view as variant names, for example WITHIN_24_HOURS as Within24Hours.
std::string gemini_reply()
{
    json answer = {
        { "recommendation",
            { { "channel", "EMAIL" }, { "priority", "HIGH" }, { "tone", "FIRM" }, { "timing", "WITHIN_24_HOURS" },
                { "rationale", "Long overdue." } } },
        { "draft", { { "subject", "Your account" }, { "body", "Please call us." } } },
        { "riskFlags", json::array() },
    };
    return json { { "candidates", { { { "content", { { "parts", { { { "text", answer.dump() } } } } } } } } } }.dump();
}

// Each test gets its own host process, its own two provider fakes, and a debtor with an e-mail
// address but no phone. Commands go through call(), ok() and error_of(), and TearDown scans what
// the host wrote during the whole test.
class CopilotFlow : public HeadlessSuite {
protected:
    void SetUp() override
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.stderr_file = m_logs.path() / "stderr.txt";
        // The gemini fake is addressed by a host name that its certificate covers. --resolve sends
        // that name to the local machine and --ca-file makes the host accept the test authority.
        // The name has to agree here, in --resolve and in m_certificates, or the TLS connection
        // fails.
        options.arguments = {
            "--provider-url",
            "resend=" + m_resend.url(),
            "--provider-url",
            "gemini=" + m_gemini.url("gemini.provider.test"),
            "--resolve",
            "gemini.provider.test=127.0.0.1",
            "--ca-file",
            m_certificates.ca_file().string(),
        };
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);

        // The copilot commands refuse to work without a signed-in user and an open database, so
        // these two steps come before everything else.
        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
        ok("__test_seed_connector",
            { { "connectorCode", "gemini-ai" }, { "enabled", true },
                { "credential", R"({"apiKey":"AIza_SECRET_key"})" },
                { "configuration", R"({"model":"gemini-pro"})" } });
        ok("__test_seed_connector",
            { { "connectorCode", "resend-email" }, { "enabled", true },
                { "credential", R"({"apiKey":"re_SECRET_key"})" },
                { "configuration", R"({"from":"desk@tarnu.example"})" } });
        ok("set_disclosure_text", { { "text", DISCLOSURE } });
        m_debtor = ok("insert_debtor",
            { { "input",
                { { "name", "Ann" }, { "surname", "Lee" }, { "email", "ann@example.com" }, { "phone", nullptr },
                    { "data", json::object() } } } })
                       .at("id");
        // The fake keeps giving this reply, so a test can run several analyses without setting it
        // again.
        m_gemini.reply(200, gemini_reply());
    }

    void TearDown() override
    {
        // When the start fails, the ASSERT in SetUp leaves m_client null, and GoogleTest still
        // runs TearDown.
        if (!m_client)
            return;
        // The host is ended before its log file is read, so that what it writes while shutting
        // down is scanned too.
        auto finished = m_client->finish();
        EXPECT_TRUE(finished) << (finished ? "" : finished.error());
        std::ifstream file(m_logs.path() / "stderr.txt");
        std::string stderr_text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string stdout_text;
        for (auto const& line : m_client->lines())
            stdout_text += line + "\n";
        for (auto const* secret : SECRETS) {
            EXPECT_EQ(stdout_text.find(secret), std::string::npos) << "stdout holds " << secret;
            EXPECT_EQ(stderr_text.find(secret), std::string::npos) << "stderr holds " << secret;
        }
    }

    HeadlessReply call(std::string const& command, json args = json::object())
    {
        return expect_reply(*m_client, command, std::move(args));
    }
    json ok(std::string const& command, json args = json::object())
    {
        return expect_ok(*m_client, command, std::move(args));
    }
    std::string error_of(std::string const& command, json args)
    {
        auto reply = call(command, std::move(args));
        // An unexpected success is recorded with its value, and the comparison of the returned
        // text in the caller then fails too.
        EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.value.dump();
        return reply.error;
    }

    // A fresh analysis, accepted by the agent.
    std::string accepted_recommendation()
    {
        auto view = ok("analyze_debtor", { { "debtorId", m_debtor } });
        // A missing id gives an empty string here, so the problem shows up as a failed decision
        // below and not as an exception.
        auto id = view.value("id", "");
        EXPECT_EQ(ok("decide_recommendation", { { "id", id }, { "decision", "accept" } }), json(nullptr));
        return id;
    }
    // Only builds the arguments; the caller passes them to ok() or error_of(). The body is the
    // bare draft, because the host appends the disclosure itself.
    json send(std::string const& recommendation)
    {
        return json { { "input",
            { { "recommendation_id", recommendation }, { "connector_code", "resend-email" },
                { "to", "ann@example.com" }, { "subject", "Your account" }, { "draft_body", "Please call us." } } } };
    }
    // The list has the newest first, so index 0 in the tests is the recommendation created last.
    json recommendations() { return ok("list_recommendations_for_debtor", { { "debtorId", m_debtor } }); }
    std::size_t communications() { return ok("get_communications", { { "debtorId", m_debtor } }).size(); }

    TempDir m_logs;
    // Declared before m_gemini, which keeps a pointer to it, so that it is built first and
    // destroyed last.
    TestCertificates m_certificates { { "gemini.provider.test" } };
    ProviderFake m_resend;
    ProviderFake m_gemini { &m_certificates };
    // Declared after the log directory and the fakes, so it is destroyed before the things the
    // host uses.
    std::unique_ptr<HeadlessClient> m_client;
    std::string m_debtor;
};

TEST_F(CopilotFlow, an_analysis_is_accepted_sent_with_the_disclosure_and_logged_as_a_communication)
{
    auto providers = ok("list_copilot_providers");
    // resend-email is enabled as well, but only AI connectors are listed.
    EXPECT_EQ(providers, json::parse(R"([{"connector_code":"gemini-ai","tier":"TIER1","model":"gemini-pro"}])"));

    auto view = ok("analyze_debtor", { { "debtorId", m_debtor } });
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view.at("status"), "PENDING");
    EXPECT_EQ(view.at("source"), "AI");
    EXPECT_EQ(view.at("ai_connector_code"), "gemini-ai");
    EXPECT_EQ(view.at("created_by"), "user-demo");
    EXPECT_EQ(view.at("priority"), "High");
    EXPECT_EQ(view.at("tone"), "Firm");
    EXPECT_EQ(view.at("timing"), "Within24Hours");
    EXPECT_EQ(view.at("draft_body"), "Please call us.");
    EXPECT_EQ(view.at("uncertain_attempt_id"), nullptr);
    EXPECT_EQ(view.at("delivery_connector_code"), nullptr);
    ASSERT_TRUE(m_gemini.last_request());
    // The model name in the request target shows that the configuration stored with the connector
    // reached the call.
    EXPECT_NE(m_gemini.last_request()->target.find("gemini-pro"), std::string::npos) << m_gemini.last_request()->target;

    auto const id = view.at("id").get<std::string>();
    EXPECT_EQ(error_of("send_recommendation", send(id)), "RecommendationNotAccepted")
        << "a pending recommendation is not sent";
    ok("decide_recommendation", { { "id", id }, { "decision", "accept" } });

    m_resend.reply(200, R"({"id":"msg-1"})");
    auto outcome = ok("send_recommendation", send(id));
    ASSERT_TRUE(outcome.is_object()) << outcome.dump();
    EXPECT_TRUE(outcome.at("communication_id").is_string());
    EXPECT_EQ(outcome.at("uncertain"), false);
    EXPECT_EQ(outcome.at("failure_reason"), nullptr);
    auto body = json::parse(m_resend.last_request()->body);
    // The provider receives the draft, a line break and the disclosure. The logged communication
    // below must hold this same text and not the bare draft.
    EXPECT_EQ(body.at("text"), std::string("Please call us.\n") + DISCLOSURE);
    EXPECT_EQ(body.at("from"), "desk@tarnu.example");

    auto logged = ok("get_communications", { { "debtorId", m_debtor } });
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].at("id"), outcome.at("communication_id"));
    EXPECT_EQ(logged[0].at("direction"), "OUTBOUND");
    EXPECT_EQ(logged[0].at("type"), "EMAIL");
    EXPECT_EQ(logged[0].at("content"), std::string("Please call us.\n") + DISCLOSURE);

    auto listed = recommendations();
    EXPECT_EQ(listed[0].at("status"), "SENT");
    EXPECT_EQ(listed[0].at("delivery_connector_code"), "resend-email");
    // Sending moved the status from ACCEPTED to SENT, so a second send fails the same check that
    // stopped the pending one.
    EXPECT_EQ(error_of("send_recommendation", send(id)), "RecommendationNotAccepted") << "sent once only";
}

TEST_F(CopilotFlow, a_provider_failure_leaves_an_uncertain_attempt_that_the_agent_settles)
{
    // Delivered after all: the agent confirms it and the communication is logged then.
    auto first = accepted_recommendation();
    // After a 503 the host cannot tell whether the message went out. The command itself still
    // succeeds, which is why ok() is used, and the doubt is carried in the outcome: uncertain is
    // true, there is no communication, and the attempt id is what the agent needs to settle it.
    m_resend.reply(503, R"({"message":"busy"})");
    auto outcome = ok("send_recommendation", send(first));
    EXPECT_EQ(outcome.at("uncertain"), true);
    EXPECT_EQ(outcome.at("communication_id"), nullptr);
    EXPECT_TRUE(outcome.at("failure_reason").get<std::string>().starts_with("ConnectorError { kind: "))
        << outcome.dump();
    auto const attempt = outcome.at("attempt_id").get<std::string>();
    auto listed = recommendations();
    EXPECT_EQ(listed[0].at("status"), "SEND_UNCERTAIN");
    EXPECT_EQ(listed[0].at("uncertain_attempt_id"), attempt);
    EXPECT_EQ(communications(), 0u);
    EXPECT_EQ(error_of("send_recommendation", send(first)), "RecommendationNotAccepted") << "never resent unconfirmed";

    // The text "true" is not converted to a boolean. The refusal leaves the attempt unsettled, so
    // the proper call below can still confirm it.
    EXPECT_EQ(error_of("confirm_uncertain_attempt", { { "attemptId", attempt }, { "delivered", "true" } }),
        "invalid args `delivered` for command `confirm_uncertain_attempt`: invalid type: string \"true\", expected a "
        "boolean");
    auto confirmed = ok("confirm_uncertain_attempt", { { "attemptId", attempt }, { "delivered", true } });
    ASSERT_TRUE(confirmed.is_object());
    EXPECT_EQ(confirmed.at("attempt_id"), attempt);
    EXPECT_TRUE(confirmed.at("communication_id").is_string());
    EXPECT_EQ(communications(), 1u);
    // Confirming turns the attempt into a success: its id leaves the uncertain field and its
    // connector appears as the one that delivered.
    listed = recommendations();
    EXPECT_EQ(listed[0].at("status"), "SENT");
    EXPECT_EQ(listed[0].at("uncertain_attempt_id"), nullptr);
    EXPECT_EQ(listed[0].at("delivery_connector_code"), "resend-email");

    // Not delivered: the recommendation may be sent again, and nothing is logged.
    auto second = accepted_recommendation();
    // The fake still answers 503, so this send ends uncertain as well.
    auto again = ok("send_recommendation", send(second));
    ASSERT_EQ(again.at("uncertain"), true);
    auto const second_attempt = again.at("attempt_id").get<std::string>();
    EXPECT_EQ(ok("confirm_uncertain_attempt", { { "attemptId", second_attempt }, { "delivered", false } }),
        json({ { "communication_id", nullptr }, { "attempt_id", second_attempt } }));
    // The status goes back to ACCEPTED, so the recommendation can be sent again without a new
    // analysis or decision. The one communication counted below is that of the first
    // recommendation.
    EXPECT_EQ(recommendations()[0].at("status"), "ACCEPTED");
    EXPECT_EQ(communications(), 1u);
    // The attempt is already settled as not delivered, so a later claim of delivery contradicts it
    // and is refused instead of overwriting it.
    EXPECT_EQ(error_of("confirm_uncertain_attempt", { { "attemptId", second_attempt }, { "delivered", true } }),
        "InconsistentFinalizedState { attempt_id: \"" + second_attempt + "\" }");

    m_resend.reply(200, R"({"id":"msg-2"})");
    EXPECT_TRUE(ok("send_recommendation", send(second)).at("communication_id").is_string());
    // One communication from the confirmed first send and one from this repeated send make two;
    // the attempt settled as not delivered added none.
    EXPECT_EQ(communications(), 2u);
}

TEST_F(CopilotFlow, an_opted_out_channel_blocks_the_send_before_the_provider_is_called)
{
    auto id = accepted_recommendation();
    ok("set_debtor_opt_out", { { "debtorId", m_debtor }, { "channel", "email" }, { "value", true } });
    // The count is taken before the send and compared afterwards, which shows that the refusal
    // came without a request to the provider.
    auto const requests = m_resend.requests().size();
    EXPECT_EQ(error_of("send_recommendation", send(id)),
        "This debtor has opted out of Email. Contact them through another channel or update their record.");
    EXPECT_EQ(m_resend.requests().size(), requests);
    EXPECT_EQ(communications(), 0u);
    // A blocked send does not use up the acceptance.
    EXPECT_EQ(recommendations()[0].at("status"), "ACCEPTED");

    // No twilio-sms connector is seeded. The reply names the connector, although the
    // recommendation is the one whose e-mail send was just blocked by the opt-out.
    EXPECT_EQ(error_of("send_recommendation",
                  json { { "input",
                      { { "recommendation_id", id }, { "connector_code", "twilio-sms" }, { "to", "+1555" },
                          { "subject", nullptr }, { "draft_body", "b" } } } }),
        "connector twilio-sms is not enabled on this device");
}

}
}
