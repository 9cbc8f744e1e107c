#include "data_protection.h"
#include "scoped_env.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace tarnu;

TEST(DataProtection, a_sealed_token_reads_back_for_the_same_user_and_machine_only)
{
    test::TempDir dir;
    DataProtection mine(dir.path() / "config" / "data-protection.key", "uid:1000;machine:abc");
    auto sealed = mine.protect("secret-token");
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_TRUE(DataProtection::is_protected(*sealed));
    EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
    EXPECT_EQ(mine.unprotect(*sealed), "secret-token");

    struct Case {
        char const* name;
        DataProtection reader;
    };
    Case const others[] = {
        { "another user", DataProtection(mine.key_file(), "uid:1001;machine:abc") },
        { "another machine", DataProtection(mine.key_file(), "uid:1000;machine:def") },
        { "another key file",
            DataProtection(dir.path() / "elsewhere" / "data-protection.key", "uid:1000;machine:abc") },
    };
    for (auto const& other : others) {
        SCOPED_TRACE(other.name);
        EXPECT_EQ(other.reader.unprotect(*sealed), std::nullopt);
    }
    // Reading never creates a key.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(DataProtection, the_key_file_is_private_and_reused_for_every_value)
{
    test::TempDir dir;
    auto key_file = dir.path() / "config" / "data-protection.key";
    DataProtection protection(key_file, "ad");
    auto first = protection.protect("a").value();
    auto second = protection.protect("a").value();
    EXPECT_NE(first, second);  // fresh nonce each time
    EXPECT_EQ(DataProtection(key_file, "ad").unprotect(first), "a");

    struct stat info { };
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(key_file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(DataProtection, damaged_or_foreign_values_read_as_nothing)
{
    test::TempDir dir;
    DataProtection protection(dir.path() / "k", "ad");
    auto sealed = protection.protect("token").value();
    std::string flipped = sealed;
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    std::string const cases[] = {
        "plain-token",
        std::string(PROTECTED_PREFIX),
        std::string(PROTECTED_PREFIX) + "!!not base64!!",
        std::string(PROTECTED_PREFIX) + "AAAA",
        flipped,
        sealed.substr(0, sealed.size() - 4),
    };
    for (auto const& value : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(protection.unprotect(value), std::nullopt);
    }
}

TEST(DataProtection, a_damaged_key_file_is_an_error_not_a_silent_new_key)
{
    test::TempDir dir;
    auto key_file = dir.path() / "k";
    std::ofstream(key_file) << "short";
    DataProtection protection(key_file, "ad");
    auto sealed = protection.protect("token");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_TRUE(sealed.error().starts_with("Failed to protect data: ")) << sealed.error();
    EXPECT_EQ(sealed.error().find("token"), std::string::npos);
}

TEST(DataProtection, concurrent_first_uses_agree_on_one_key)
{
    test::TempDir dir;
    auto key_file = dir.path() / "config" / "k";
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i)
        threads.emplace_back([&, i] { sealed[i] = DataProtection(key_file, "ad").protect("t").value_or(""); });
    for (auto& thread : threads)
        thread.join();
    for (auto const& value : sealed)
        EXPECT_EQ(DataProtection(key_file, "ad").unprotect(value), "t");
}

TEST(DataProtection, the_current_user_keeps_its_key_in_the_config_dir_and_names_user_and_machine)
{
    test::TempDir dir;
    test::ScopedEnv env { { "XDG_CONFIG_HOME", dir.path().string() } };
    auto protection = DataProtection::for_current_user();
    ASSERT_TRUE(protection.has_value()) << protection.error();
    EXPECT_EQ(protection->key_file(), dir.path() / "com.tarnu.agent" / "data-protection.key");
    EXPECT_TRUE(current_user_associated_data().starts_with(fmt::format("uid:{};machine:", getuid())));
}
