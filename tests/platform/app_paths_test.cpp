#include "app_paths.h"
#include "scoped_env.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>

using namespace tarnu;
using test::ScopedEnv;

TEST(AppPaths, data_and_config_dirs_follow_xdg_then_home)
{
    struct Case {
        std::optional<std::string> xdg_data, xdg_config, home;
        std::string data, config;  // "" = fails
    };
    Case const cases[] = {
        { "/x/data", "/x/config", "/home/a", "/x/data/com.tarnu.agent", "/x/config/com.tarnu.agent" },
        { std::nullopt, std::nullopt, "/home/a", "/home/a/.local/share/com.tarnu.agent",
            "/home/a/.config/com.tarnu.agent" },
        { "relative/data", "", "/home/a", "/home/a/.local/share/com.tarnu.agent", "/home/a/.config/com.tarnu.agent" },
        { "/x/data", std::nullopt, std::nullopt, "/x/data/com.tarnu.agent", "" },
        { std::nullopt, std::nullopt, "", "", "" },
        { std::nullopt, std::nullopt, "not/absolute", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.home.value_or("(no HOME)") + " " + c.xdg_data.value_or("(no XDG_DATA_HOME)"));
        ScopedEnv env { { "XDG_DATA_HOME", c.xdg_data }, { "XDG_CONFIG_HOME", c.xdg_config }, { "HOME", c.home } };
        auto data = app_data_dir();
        auto config = app_config_dir();
        if (c.data.empty()) {
            ASSERT_FALSE(data.has_value());
            EXPECT_EQ(data.error(),
                "Failed to resolve app data dir: neither XDG_DATA_HOME nor HOME is set to an absolute path");
        } else {
            ASSERT_TRUE(data.has_value()) << data.error();
            EXPECT_EQ(*data, c.data);
        }
        if (c.config.empty()) {
            ASSERT_FALSE(config.has_value());
            EXPECT_TRUE(config.error().starts_with("Failed to resolve app config dir: "));
        } else {
            ASSERT_TRUE(config.has_value()) << config.error();
            EXPECT_EQ(*config, c.config);
        }
    }
}

TEST(AppPaths, the_runtime_dir_is_xdg_runtime_dir_or_none)
{
    struct Case {
        std::optional<std::string> xdg_runtime_dir;
        std::optional<std::filesystem::path> expected;
    } const cases[] = {
        { "/run/user/1000", "/run/user/1000" },
        { std::nullopt, std::nullopt },
        { "", std::nullopt },
        { "run/user/1000", std::nullopt },  // relative: ignored
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xdg_runtime_dir.value_or("(unset)"));
        ScopedEnv env { { "XDG_RUNTIME_DIR", c.xdg_runtime_dir } };
        EXPECT_EQ(runtime_dir(), c.expected);
    }
}

TEST(AppPaths, private_directories_are_created_0700_with_their_parents)
{
    test::TempDir dir;
    auto nested = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_directory(nested).has_value());
    ASSERT_TRUE(ensure_private_directory(nested).has_value());  // existing is fine
    for (auto const& path : { dir.path() / "a", dir.path() / "a" / "b", nested }) {
        struct stat info { };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
    }
    std::ofstream(dir.path() / "file") << "x";
    auto blocked = ensure_private_directory(dir.path() / "file" / "sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(),
        fmt::format("Failed to create directory {}: a file of that name exists", (dir.path() / "file").string()));
}
