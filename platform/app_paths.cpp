/*
 * Computes the per-user directories from the environment and creates directories on request. Both
 * application directories go through resolve, which tries the XDG variable first and then HOME,
 * while runtime_dir has no fallback. The environment is read anew on each call and no result is
 * remembered.
 */
#include "app_paths.h"

#include "base/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {

namespace {

// An environment value that is set, non-empty and absolute; XDG asks to ignore relative ones.
std::optional<std::filesystem::path> absolute_env(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// The identifier is appended in both cases: XDG_DATA_HOME=/d gives /d/com.tarnu.agent, and with
// only HOME=/h the result is /h/.local/share/com.tarnu.agent.
Result<std::filesystem::path> resolve(char const* xdg_variable, char const* home_relative)
{
    if (auto base = absolute_env(xdg_variable))
        return *base / APP_IDENTIFIER;
    if (auto home = absolute_env("HOME"))
        return *home / home_relative / APP_IDENTIFIER;
    return fail(fmt::format("neither {} nor HOME is set to an absolute path", xdg_variable));
}

}

Result<std::filesystem::path> app_data_dir()
{
    auto dir = resolve("XDG_DATA_HOME", ".local/share");
    if (!dir)
        return fail(fmt::format("Failed to resolve app data dir: {}", dir.error()));
    return dir;
}

Result<std::filesystem::path> app_config_dir()
{
    auto dir = resolve("XDG_CONFIG_HOME", ".config");
    if (!dir)
        return fail(fmt::format("Failed to resolve app config dir: {}", dir.error()));
    return dir;
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

Result<void> ensure_private_directory(std::filesystem::path const& dir)
{
    // parent_path() of a bare file name is empty, so a caller may pass it straight in.
    if (dir.empty())
        return {};  // nothing to create: the current directory
    auto made = create_private_directories(dir);
    if (made)
        return {};
    auto const& error = made.error();
    // The system's text for this code would not say plainly that a file stands where the directory
    // should be.
    return fail(fmt::format("Failed to create directory {}: {}", error.path.string(),
        error.code == std::errc::not_a_directory ? std::string("a file of that name exists") : error.code.message()));
}

}
