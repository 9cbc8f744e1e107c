#include "app/login.h"
#include "app/settings.h"
#include "child_process.h"
#include "http/http_client.h"
#include "platform/data_protection.h"
#include "platform/settings_store.h"
#include "scoped_env.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace tarnu;

namespace {

class LoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = test::start_fake_server();
        ASSERT_TRUE(started.has_value()) << started.error();
        server = new test::FakeServerProcess(std::move(*started));
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    Result<std::string> sign_in(std::string const& email, std::string const& password)
    {
        auto client = build_http_client(HttpClientOptions {});
        return login_with(*store, protection, *client, server->url, email, password);
    }

    nlohmann::json file_contents() const
    {
        std::ifstream in(dir.path() / "settings.dat");
        return nlohmann::json::parse(in, nullptr, false);
    }

    static inline test::FakeServerProcess* server = nullptr;
    test::TempDir dir;
    std::shared_ptr<SettingsStore> store = SettingsStore::open(dir.path() / "settings.dat", { std::chrono::hours(1) });
    DataProtection protection { dir.path() / "config" / "data-protection.key", "uid:1;machine:m" };
};

}

TEST_F(LoginTest, a_successful_sign_in_keeps_the_session_sealed_and_creates_the_salt)
{
    auto token = sign_in("demo@tarnu.example", "demo");
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_FALSE(token->empty());

    auto saved = file_contents();
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["user_id"], "user-demo");
    EXPECT_EQ(saved["organization_id"], "org-demo");
    auto const sealed = saved["auth_token"].get<std::string>();
    EXPECT_TRUE(DataProtection::is_protected(sealed));
    EXPECT_EQ(sealed.find(*token), std::string::npos);  // never in the clear on disk
    auto const salt = saved["salt"].get<std::string>();
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(settings_get_auth_token(*store, protection).value(), *token);
    EXPECT_EQ(settings_get_salt(*store).value().size(), 16u);
}

TEST_F(LoginTest, a_later_sign_in_replaces_the_session_but_never_the_salt)
{
    ASSERT_TRUE(sign_in("demo@tarnu.example", "demo").has_value());
    auto const first_salt = store->get("salt");
    auto second = sign_in("other@tarnu.example", "other");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(store->get("salt"), first_salt);
    EXPECT_EQ(settings_get_organization_id(*store).value(), "org-other");
    EXPECT_EQ(settings_get_user_id(*store).value(), "user-other");
    EXPECT_EQ(settings_get_auth_token(*store, protection).value(), *second);
}

TEST_F(LoginTest, a_salt_entry_of_any_value_is_left_alone)
{
    for (auto const& value : { nlohmann::json(nullptr), nlohmann::json(5), nlohmann::json("not hex") }) {
        SCOPED_TRACE(value.dump());
        store->set("salt", value);
        ASSERT_TRUE(sign_in("demo@tarnu.example", "demo").has_value());
        EXPECT_EQ(store->get("salt"), value);
    }
}

TEST_F(LoginTest, a_failed_sign_in_changes_nothing)
{
    store->set("user_id", "user-before");
    ASSERT_TRUE(store->save().has_value());
    for (auto email :
        { "unauthorized@scenario.test", "refused@scenario.test", "no-data@scenario.test", "malformed@scenario.test" }) {
        SCOPED_TRACE(email);
        EXPECT_FALSE(sign_in(email, "x").has_value());
        EXPECT_EQ(file_contents(), (nlohmann::json { { "user_id", "user-before" } }));
        EXPECT_FALSE(store->get("auth_token").has_value());
        EXPECT_FALSE(store->get("salt").has_value());
    }
    EXPECT_EQ(sign_in("refused@scenario.test", "x").error(), "Account is suspended");
}

TEST_F(LoginTest, the_empty_values_of_a_success_reply_are_stored_and_the_empty_token_replied)
{
    auto token = sign_in("empty-values@scenario.test", "x");
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(*token, "");
    EXPECT_EQ(settings_get_auth_token(*store, protection).value(), "");
    EXPECT_EQ(settings_get_organization_id(*store).value(), "");
}

TEST(LoginSave, a_store_that_cannot_be_saved_gives_its_text_and_keeps_nothing)
{
    auto started = test::start_fake_server();
    ASSERT_TRUE(started.has_value()) << started.error();
    test::TempDir dir;
    std::ofstream(dir.path() / "blocker") << "file";
    auto store = SettingsStore::open(dir.path() / "blocker" / "settings.dat", { std::chrono::hours(1) });
    DataProtection protection(dir.path() / "k", "ad");
    auto client = build_http_client(HttpClientOptions {});
    auto token = login_with(*store, protection, *client, started->url, "demo@tarnu.example", "demo");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(),
        fmt::format("Failed to create directory {}: a file of that name exists", (dir.path() / "blocker").string()));
    // Nothing of a session that was never saved: no gate may pass on it, no later save write it.
    for (char const* key : { "auth_token", "organization_id", "user_id", "salt" })
        EXPECT_FALSE(store->get(key).has_value()) << key;
}

TEST(LoginDefaults, login_reaches_the_server_from_the_environment_and_seals_for_this_user)
{
    auto started = test::start_fake_server();
    ASSERT_TRUE(started.has_value()) << started.error();
    test::TempDir config;
    test::TempDir data;
    test::ScopedEnv env { { "TARNU_SERVER_URL", started->url }, { "XDG_CONFIG_HOME", config.path().string() } };
    auto store = SettingsStore::open(data.path() / "settings.dat", { std::chrono::hours(1) });
    auto token = login(*store, "demo@tarnu.example", "demo");
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(settings_get_auth_token(*store).value(), *token);
    EXPECT_TRUE(std::filesystem::exists(config.path() / "com.tarnu.agent" / "data-protection.key"));

    test::ScopedEnv refused { { "TARNU_SERVER_URL", "http://sync.tarnu.example" } };
    EXPECT_EQ(login(*store, "demo@tarnu.example", "demo").error(),
        "Invalid organization server URL http://sync.tarnu.example: only https is allowed, or http to a loopback host");
}
