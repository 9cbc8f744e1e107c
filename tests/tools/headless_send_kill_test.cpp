// A real headless host sends an accepted recommendation; the provider fake takes the whole
// message and holds its answer, and the host is killed with SIGKILL before any outcome can be
// recorded. After a restart and unlock the attempt is uncertain, a second send is refused before
// the provider, and the agent's confirmation settles it.
#include "copilot/recommendation_store.h"
#include "database/open.h"
#include "headless_client.h"
#include "headless_session.h"
#include "provider_fake.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class SendUnderKill : public HeadlessSuite {
protected:
    void launch()
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.data_home = m_data_home.path();
        options.config_home = m_config_home.path();
        options.arguments = { "--provider-url", "resend=" + m_resend.url() };
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);
        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
    }

    HeadlessReply call(std::string const& command, json args = json::object()) { return expect_reply(*m_client, command, std::move(args)); }
    json ok(std::string const& command, json args = json::object()) { return expect_ok(*m_client, command, std::move(args)); }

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
        return { { "input", { { "recommendation_id", m_recommendation }, { "connector_code", "resend-email" },
                                  { "to", "ann@example.com" }, { "subject", "About your account" },
                                  { "draft_body", "Please get in touch." } } } };
    }

    TempDir m_data_home;
    TempDir m_config_home;
    ProviderFake m_resend;
    std::unique_ptr<HeadlessClient> m_client;
    std::string m_recommendation;
};

TEST_F(SendUnderKill, an_attempt_cut_off_by_a_kill_is_uncertain_after_restart_refused_again_and_confirmable)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    std::string const organization = ok("get_organization_id").get<std::string>();
    ok("__test_seed_connector", { { "connectorCode", "resend-email" }, { "enabled", true },
                                    { "credential", R"({"apiKey":"re_key"})" },
                                    { "configuration", R"({"from":"desk@tarnu.example"})" } });
    auto debtor = ok("insert_debtor", { { "input", { { "name", "Ann" }, { "surname", "Lee" },
                                                      { "email", "ann@example.com" }, { "data", json::object() } } } });
    {
        auto db = open_database();
        StrategyDraft draft;
        draft.draft_subject = "About your account";
        draft.draft_body = "Please get in touch.";
        auto record = create_recommendation(db, organization, debtor["id"].get<std::string>(), "gemini-ai", "agent-1",
            draft, now_utc());
        ASSERT_TRUE(record) << store_error_debug(record.error());
        ASSERT_TRUE(accept_recommendation(db, organization, record->id, now_utc()));
        m_recommendation = record->id;
    }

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
    EXPECT_EQ(ok("get_communications", { { "debtorId", debtor["id"] } }), json::array());

    // The agent checked the provider's log: delivered.
    auto confirmed = ok("confirm_uncertain_attempt", { { "attemptId", attempt }, { "delivered", true } });
    EXPECT_EQ(confirmed.value("attempt_id", ""), attempt);
    EXPECT_EQ(text(db, "SELECT state FROM send_attempts"), "CONFIRMED_SUCCESS");
    EXPECT_EQ(text(db, "SELECT status FROM recommendations WHERE id = '" + m_recommendation + "'"), "SENT");
    auto logged = ok("get_communications", { { "debtorId", debtor["id"] } });
    ASSERT_EQ(logged.size(), 1u) << logged.dump();
    EXPECT_EQ(logged[0].value("id", ""), confirmed.value("communication_id", ""));

    EXPECT_EQ(call("send_recommendation", send_args()).error, "RecommendationNotAccepted");
    EXPECT_EQ(m_resend.requests().size(), 1u);
}

}
}
