// in_process_app: a test fixture base that runs commands through the real Application (its
// dispatcher, command thread, settings store and AppState) in a fresh data directory, with a
// real encrypted database opened the way unlock opens it. For command tests that need to set up
// rows no command writes (send attempts in chosen states, aged recommendations).
// Thread safety: used from the test thread only; commands run on the application's own thread.
#pragma once

#include "app/application.h"
#include "app/settings.h"
#include "database/open.h"
#include "db_fixture.h"
#include "platform/settings_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarnu::test {

class InProcessApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto created = Application::create_at(m_dir.path() / "com.tarnu.agent");
        ASSERT_TRUE(created) << created.error();
        m_app = std::move(*created);
    }

    // The command's error text, or "unexpected success: {reply}".
    std::string error_of(std::string name, nlohmann::json args = nlohmann::json::object())
    {
        auto outcome = m_app->call(std::move(name), std::move(args));
        if (outcome)
            return "unexpected success: " + write_reply_json(*outcome);
        return outcome.error();
    }

    Reply value_of(std::string name, nlohmann::json args = nlohmann::json::object())
    {
        auto outcome = m_app->call(name, std::move(args));
        EXPECT_TRUE(outcome) << name << ": " << outcome.error();
        // Lists arrive as JSON text written ahead; read the reply back as the page would.
        return outcome ? Reply::parse(write_reply_json(*outcome)) : Reply();
    }

    void open_database()
    {
        auto db = init_db(m_app->storage(), std::string(TEST_DB_KEY));
        ASSERT_TRUE(db) << db.error();
        auto stored = m_app->state().connection.with([&](std::optional<Connection>& slot) { slot = std::move(*db); });
        ASSERT_TRUE(stored) << stored.error();
    }
    void close_database()
    {
        (void)m_app->state().connection.with([](std::optional<Connection>& slot) { slot.reset(); });
    }

    void sign_in(std::string const& organization_id = "org-1", std::optional<std::string> user_id = "user-1")
    {
        m_app->settings().set(std::string(KEY_ORGANIZATION_ID), organization_id);
        if (user_id)
            m_app->settings().set(std::string(KEY_USER_ID), *user_id);
        else
            m_app->settings().remove(std::string(KEY_USER_ID));
    }
    void sign_out()
    {
        m_app->settings().remove(std::string(KEY_ORGANIZATION_ID));
        m_app->settings().remove(std::string(KEY_USER_ID));
    }

    // Runs body(Connection&) on the open database, between commands.
    template <typename Body> auto with_db(Body&& body)
    {
        std::optional<std::invoke_result_t<Body, Connection&>> out;
        auto done = m_app->state().connection.with([&](std::optional<Connection>& slot) {
            if (!slot)
                throw std::runtime_error("database not open");
            out.emplace(body(*slot));
        });
        EXPECT_TRUE(done) << done.error();
        return std::move(*out);
    }
    void exec(std::string const& sql)
    {
        auto ran = with_db([&](Connection& db) { return db.exec(sql); });
        ASSERT_TRUE(ran) << ran.error() << "\n" << sql;
    }
    std::string query_text(std::string const& sql)
    {
        auto text = with_db([&](Connection& db) { return db.query_text(sql); });
        EXPECT_TRUE(text) << text.error() << "\n" << sql;
        return text.value_or("");
    }

    std::string insert_debtor(
        nlohmann::json data = nlohmann::json::object(), std::optional<std::string> email = "ann@example.com")
    {
        auto debtor = value_of("insert_debtor",
            { { "input",
                { { "name", "Ann" }, { "surname", "Lee" },
                    { "email", email ? nlohmann::json(*email) : nlohmann::json() }, { "phone", nullptr },
                    { "data", std::move(data) } } } });
        return debtor.is_object() ? debtor.at("id").get<std::string>() : std::string();
    }

    TempDir m_dir;
    std::unique_ptr<Application> m_app;
};

}
