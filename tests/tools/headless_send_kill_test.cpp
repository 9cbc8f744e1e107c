// A real headless host sends an accepted recommendation; the provider fake takes the whole
// message and holds its answer, and the host is killed with SIGKILL before any outcome can be
// recorded. After a restart and unlock the attempt is uncertain, a second send is refused before
// the provider, and the agent's confirmation settles it. Likewise a send whose provider call
// fails while a second connection keeps the database busy past its time-out: the reply says the
// outcome is unknown, and the next unlock offers it for confirmation.
#include "copilot/recommendation_store.h"
#include "database/open.h"
#include "delivery/send_safety.h"
#include "eventually.h"
#include "headless_client.h"
#include "headless_session.h"
#include "provider_fake.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


class SendUnderKill : public HeadlessSuite {
protected:
    void launch()
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.data_home = m_data_home.path();
        options.config_home = m_config_home.path();
        options.arguments = { "--provider-url", "resend=" + m_resend.url() };
        options.stderr_file = m_logs.path() / "stderr.txt";
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);
        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
    }

    HeadlessReply call(std::string const& command, json args = json::object())
    {
        return expect_reply(*m_client, command, std::move(args));
    }
    json ok(std::string const& command, json args = json::object())
    {
        return expect_ok(*m_client, command, std::move(args));
    }

    // The host's database, opened beside it with the key the host derives from its salt.
    Connection open_database()
    {
        auto db = open_host_database(*m_client, "pw");
        if (!db)
            throw std::runtime_error(db.error());
        return std::move(*db);
    }

    static std::string text(Connection& db, std::string const& sql) { return db.query_text(sql).value_or("(none)"); }

    json send_args() const
    {
        return { { "input",
            { { "recommendation_id", m_recommendation }, { "connector_code", "resend-email" },
                { "to", "ann@example.com" }, { "subject", "About your account" },
                { "draft_body", "Please get in touch." } } } };
    }

    // A connector, a debtor and an accepted recommendation for it; the debtor's id.
    std::string prepare()
    {
        m_organization = ok("get_organization_id").get<std::string>();
        ok("__test_seed_connector",
            { { "connectorCode", "resend-email" }, { "enabled", true }, { "credential", R"({"apiKey":"re_key"})" },
                { "configuration", R"({"from":"desk@tarnu.example"})" } });
        auto debtor = ok("insert_debtor",
            { { "input",
                { { "name", "Ann" }, { "surname", "Lee" }, { "email", "ann@example.com" },
                    { "data", json::object() } } } });
        auto db = open_database();
        m_recommendation = accepted_recommendation(db, debtor["id"].get<std::string>());
        return debtor["id"].get<std::string>();
    }

    std::string accepted_recommendation(Connection& db, std::string const& debtor)
    {
        StrategyDraft draft;
        draft.draft_subject = "About your account";
        draft.draft_body = "Please get in touch.";
        auto record = create_recommendation(db, m_organization, debtor, "gemini-ai", "agent-1", draft, now_utc());
        if (!record)
            throw std::runtime_error(store_error_debug(record.error()));
        if (!accept_recommendation(db, m_organization, record->id, now_utc()))
            throw std::runtime_error("not accepted");
        return record->id;
    }

    std::string host_stderr()
    {
        std::ifstream file(m_logs.path() / "stderr.txt");
        return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    }

    TempDir m_logs;
    std::string m_organization;
    TempDir m_data_home;
    TempDir m_config_home;
    ProviderFake m_resend;
    std::unique_ptr<HeadlessClient> m_client;
    std::string m_recommendation;
};

TEST_F(SendUnderKill, an_attempt_cut_off_by_a_kill_is_uncertain_after_restart_refused_again_and_confirmable)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto const debtor = prepare();

    // The provider has the message; the host waits for its answer and dies there.
    m_resend.hold_replies();
    auto pending = m_client->send("send_recommendation", send_args());
    ASSERT_TRUE(eventually([&] { return m_resend.requests().size() == 1; })) << [&] {
        auto reply = m_client->wait_reply(pending, 1s);
        return reply ? reply->line : reply.error();
    }();
    ::kill(m_client->pid(), SIGKILL);
    auto ended = m_client->wait_exit();
    ASSERT_TRUE(ended && *ended == -1) << "not ended by the signal";
    EXPECT_FALSE(m_client->wait_reply(pending, 10ms)) << "the send must not have been answered";
    m_client.reset();

    ASSERT_NO_FATAL_FAILURE(launch());
    auto db = open_database();
    auto attempt = text(db, "SELECT id FROM send_attempts");
    EXPECT_EQ(text(db, "SELECT state FROM send_attempts"), "UNCERTAIN");
    EXPECT_EQ(text(db, "SELECT status FROM recommendations WHERE id = '" + m_recommendation + "'"), "SEND_UNCERTAIN");

    // Sending again is refused before the provider.
    auto again = call("send_recommendation", send_args());
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, "RecommendationNotAccepted");
    EXPECT_EQ(m_resend.requests().size(), 1u);
    EXPECT_EQ(ok("get_communications", { { "debtorId", debtor } }), json::array());

    // The agent checked the provider's log: delivered.
    auto confirmed = ok("confirm_uncertain_attempt", { { "attemptId", attempt }, { "delivered", true } });
    EXPECT_EQ(confirmed.value("attempt_id", ""), attempt);
    EXPECT_EQ(text(db, "SELECT state FROM send_attempts"), "CONFIRMED_SUCCESS");
    EXPECT_EQ(text(db, "SELECT status FROM recommendations WHERE id = '" + m_recommendation + "'"), "SENT");
    auto logged = ok("get_communications", { { "debtorId", debtor } });
    ASSERT_EQ(logged.size(), 1u) << logged.dump();
    EXPECT_EQ(logged[0].value("id", ""), confirmed.value("communication_id", ""));

    EXPECT_EQ(call("send_recommendation", send_args()).error, "RecommendationNotAccepted");
    EXPECT_EQ(m_resend.requests().size(), 1u);
}

TEST_F(SendUnderKill,
    a_failed_call_that_cannot_be_recorded_says_the_outcome_is_unknown_and_is_offered_after_the_next_unlock)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    auto const debtor = prepare();

    // Opened first: the host answers nothing else while it sends.
    std::optional<Connection> blocker = open_database();
    m_resend.hold_replies();
    auto pending = m_client->send("send_recommendation", send_args());
    ASSERT_TRUE(eventually([&] { return m_resend.requests().size() == 1; }));
    // A second connection holds the write lock past the host's busy time-out; then the provider
    // call fails with no answer at all.
    ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));
    m_resend.drop_held();
    auto reply = m_client->wait_reply(pending);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->ok) << reply->line;
    EXPECT_TRUE(reply->error.starts_with(
        "The outcome of this send is unknown; it will be offered for confirmation after the next unlock. (attempt "))
        << reply->error;
    EXPECT_NE(reply->error.find("provider: ConnectorError { kind: TransportError"), std::string::npos) << reply->error;
    EXPECT_NE(reply->error.find("recording: DbError(\"database is locked\")"), std::string::npos) << reply->error;
    ASSERT_TRUE(blocker->exec("ROLLBACK"));
    blocker.reset();  // no connection of this process may outlive the host across its restart

    // Left behind as well: an attempt of another debtor whose recommendation no longer accepts
    // an outcome (the sweep must go on past it), and the first attempt's state an unknown text.
    std::string unmarkable;
    {
        auto db = open_database();
        auto other = ok("insert_debtor",
            { { "input",
                { { "name", "Bo" }, { "surname", "Ng" }, { "email", "bo@example.com" },
                    { "data", json::object() } } } });
        auto other_recommendation = accepted_recommendation(db, other["id"].get<std::string>());
        SendAttemptSnapshot snapshot { "bo@example.com", "Hi", "desk@tarnu.example", "Please get in touch.",
            "resend-email", "email", other_recommendation, other["id"].get<std::string>(), format_rfc3339(now_utc()) };
        auto encoded = encode_send_attempt_snapshot(snapshot).value();
        auto attempt = reserve_send_attempt(db, m_organization, other["id"].get<std::string>(), other_recommendation,
            "resend-email", std::span(reinterpret_cast<std::uint8_t const*>(encoded.data()), encoded.size()),
            now_utc());
        ASSERT_TRUE(attempt) << send_safety_error_debug(attempt.error());
        unmarkable = attempt->id;
        ASSERT_TRUE(db.exec("UPDATE recommendations SET status = 'PENDING' WHERE id = '" + other_recommendation + "'"));
        ASSERT_TRUE(
            db.exec("UPDATE send_attempts SET attempted_at = '2000-01-01T00:00:00Z' WHERE id = '" + unmarkable + "'"));
        ASSERT_TRUE(db.exec("UPDATE send_attempts SET state = 'SENDING' WHERE id <> '" + unmarkable + "'"));
    }
    std::string attempt;
    {
        auto db = open_database();
        attempt = text(db, "SELECT id FROM send_attempts WHERE id <> '" + unmarkable + "'");
        EXPECT_EQ(text(db, "SELECT status FROM recommendations WHERE id = '" + m_recommendation + "'"), "ACCEPTED");
    }
    EXPECT_EQ(call("send_recommendation", send_args()).error, "RecommendationNotAccepted");

    ASSERT_TRUE(m_client->finish());
    m_client.reset();
    ASSERT_NO_FATAL_FAILURE(launch());
    auto db = open_database();
    EXPECT_EQ(text(db, "SELECT state FROM send_attempts WHERE id = '" + attempt + "'"), "UNCERTAIN");
    EXPECT_EQ(text(db, "SELECT status FROM recommendations WHERE id = '" + m_recommendation + "'"), "SEND_UNCERTAIN");
    EXPECT_EQ(text(db, "SELECT state FROM send_attempts WHERE id = '" + unmarkable + "'"), "IN_PROGRESS");
    EXPECT_NE(host_stderr().find(
                  "unlock: interrupted send " + unmarkable + " not marked uncertain: InconsistentFinalizedState"),
        std::string::npos)
        << host_stderr();

    // The agent found it was not delivered: the recommendation is sendable again.
    ok("confirm_uncertain_attempt", { { "attemptId", attempt }, { "delivered", false } });
    m_resend.reply(200, R"({"id":"msg-2"})");
    auto sent = ok("send_recommendation", send_args());
    EXPECT_FALSE(sent.value("communication_id", json()).is_null()) << sent.dump();
    EXPECT_EQ(m_resend.requests().size(), 2u);
    EXPECT_EQ(ok("get_communications", { { "debtorId", debtor } }).size(), 1u);
}

}
}
