#include "app/settings.h"
#include "platform/data_protection.h"
#include "platform/settings_store.h"
#include "scoped_env.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tarnu;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    test::TempDir dir;  // first: the members below live inside it
    std::shared_ptr<SettingsStore> store = SettingsStore::open(dir.path() / "settings.dat", { std::chrono::hours(1) });
    DataProtection protection { dir.path() / "config" / "data-protection.key", "uid:1;machine:m" };

    std::string read_file() const
    {
        std::ifstream in(dir.path() / "settings.dat");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}

TEST_F(SettingsTest, text_entries_are_returned_exactly_or_give_their_missing_texts)
{
    struct Case {
        char const* name;
        std::optional<nlohmann::json> stored;  // nullopt: absent
        std::string expected;                  // the value, or the error text
        bool found;
    };
    Case const cases[] = {
        { "absent", std::nullopt, "", false },
        { "a string", "abc", "abc", true },
        { "the empty string", "", "", true },
        { "blanks kept", "  x  ", "  x  ", true },
        { "a number", 42, "", false },
        { "null", nullptr, "", false },
        { "an object", nlohmann::json { { "id", "x" } }, "", false },
        { "a boolean", true, "", false },
    };
    struct Getter {
        std::string key;
        Result<std::string> (*get)(SettingsStore&);
        std::string missing;
    };
    Getter const getters[] = {
        { "user_id", settings_get_user_id, "No user ID found" },
        { "organization_id", settings_get_organization_id, "No organization ID found" },
        { "auth_token", settings_get_auth_token, "No token found" },
    };
    for (auto const& getter : getters) {
        for (auto const& c : cases) {
            SCOPED_TRACE(getter.key + ": " + c.name);
            if (c.stored)
                store->set(getter.key, *c.stored);
            else
                store->remove(getter.key);
            auto result = getter.get(*store);
            if (c.found) {
                ASSERT_TRUE(result.has_value()) << result.error();
                EXPECT_EQ(*result, c.expected);
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), getter.missing);
            }
        }
    }
}

TEST_F(SettingsTest, reading_creates_no_file)
{
    EXPECT_EQ(settings_get_auth_token(*store).error(), "No token found");
    EXPECT_EQ(settings_get_salt(*store).error(), "No salt found");
    EXPECT_EQ(read_file(), "");
}

TEST_F(SettingsTest, a_sealed_token_reads_back_and_a_foreign_one_is_no_token)
{
    store->set("auth_token", protection.protect("tok-123").value());
    EXPECT_EQ(settings_get_auth_token(*store, protection).value(), "tok-123");

    DataProtection other_machine(protection.key_file(), "uid:1;machine:other");
    EXPECT_EQ(settings_get_auth_token(*store, other_machine).error(), "No token found");
    DataProtection other_user_key(protection.key_file().parent_path() / "other.key", "uid:1;machine:m");
    EXPECT_EQ(settings_get_auth_token(*store, other_user_key).error(), "No token found");

    store->set("auth_token", "plain-legacy-token");
    EXPECT_EQ(settings_get_auth_token(*store, other_machine).value(), "plain-legacy-token");
}

TEST_F(SettingsTest, the_default_token_reader_uses_this_users_key_from_the_config_dir)
{
    test::TempDir config;
    test::ScopedEnv env { { "XDG_CONFIG_HOME", config.path().string() } };
    auto mine = DataProtection::for_current_user().value();
    store->set("auth_token", mine.protect("tok-default").value());
    EXPECT_EQ(settings_get_auth_token(*store).value(), "tok-default");

    test::TempDir elsewhere;  // a copy of the settings file under another user's configuration
    test::ScopedEnv moved { { "XDG_CONFIG_HOME", elsewhere.path().string() } };
    EXPECT_EQ(settings_get_auth_token(*store).error(), "No token found");
}

TEST_F(SettingsTest, the_salt_is_decoded_from_hex_with_exact_error_texts)
{
    struct Case {
        nlohmann::json stored;
        std::vector<std::uint8_t> bytes;
        std::string error;  // "" = decodes
    };
    Case const cases[] = {
        { "0A0b", { 0x0A, 0x0B }, "" },
        { "", {}, "" },
        { "00ff7F80", { 0x00, 0xFF, 0x7F, 0x80 }, "" },
        { "abc", {}, "Odd number of digits" },
        { "abg", {}, "Odd number of digits" },
        { "0g12", {}, "Invalid character 'g' at position 1" },
        { "zz", {}, "Invalid character 'z' at position 0" },
        { "00'0", {}, "Invalid character '\\'' at position 2" },
        { "0\\00", {}, "Invalid character '\\\\' at position 1" },
        { "00 1", {}, "Invalid character ' ' at position 2" },
        { "\xC3\xA9"
          "00",
            {}, "Invalid character '\xC3\xA9' at position 0" },
        { "00\n0", {}, "Invalid character '\\n' at position 2" },
        { 1234, {}, "No salt found" },
        { nullptr, {}, "No salt found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        store->set("salt", c.stored);
        auto salt = settings_get_salt(*store);
        if (c.error.empty()) {
            ASSERT_TRUE(salt.has_value()) << salt.error();
            EXPECT_EQ(*salt, c.bytes);
        } else {
            ASSERT_FALSE(salt.has_value());
            EXPECT_EQ(salt.error(), c.error);
        }
    }
}

TEST_F(SettingsTest, db_unlocked_is_set_and_saved_at_once)
{
    ASSERT_TRUE(settings_set_db_unlocked(*store, true).has_value());
    EXPECT_EQ(read_file(), "{\n  \"db_unlocked\": true\n}");
    EXPECT_EQ(store->get("db_unlocked"), nlohmann::json(true));
}

TEST_F(SettingsTest, clearing_the_session_keeps_user_id_and_salt_and_saves)
{
    store->set("auth_token", "t");
    store->set("organization_id", "org");
    store->set("user_id", "user-1");
    store->set("salt", "0a0b");
    store->set("db_unlocked", true);
    ASSERT_TRUE(settings_clear_session(*store).has_value());
    EXPECT_EQ(read_file(), "{\n  \"salt\": \"0a0b\",\n  \"user_id\": \"user-1\"\n}");
    EXPECT_EQ(settings_get_user_id(*store).value(), "user-1");
    EXPECT_EQ(settings_get_salt(*store).value(), (std::vector<std::uint8_t> { 0x0a, 0x0b }));
    EXPECT_EQ(settings_get_auth_token(*store).error(), "No token found");
    EXPECT_EQ(settings_get_organization_id(*store).error(), "No organization ID found");

    // Clearing an empty session is not an error.
    ASSERT_TRUE(settings_clear_session(*store).has_value());
}

TEST(SettingsSave, a_failed_save_gives_the_stores_text_and_a_failed_clear_keeps_the_session)
{
    test::TempDir dir;
    std::ofstream(dir.path() / "blocker") << "file";
    auto store = SettingsStore::open(dir.path() / "blocker" / "settings.dat", { std::chrono::hours(1) });
    store->set("auth_token", "t");
    auto unlocked = settings_set_db_unlocked(*store, true);
    ASSERT_FALSE(unlocked.has_value());
    EXPECT_TRUE(unlocked.error().starts_with("Failed to create directory ")) << unlocked.error();
    EXPECT_EQ(store->get("db_unlocked"), nlohmann::json(true));

    auto cleared = settings_clear_session(*store);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), unlocked.error());
    // Still signed in, as the next start would find the agent.
    EXPECT_EQ(store->get("auth_token"), nlohmann::json("t"));
}
