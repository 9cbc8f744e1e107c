// app_paths: where this user's application files live (data, configuration, runtime directory).
//
// The data directory is $XDG_DATA_HOME/com.tarnu.agent, else ~/.local/share/com.tarnu.agent;
// the configuration directory is $XDG_CONFIG_HOME/com.tarnu.agent, else ~/.config/com.tarnu.agent.
// A relative XDG_* value is ignored, as the XDG base directory rules ask. The resolvers only
// compute paths; they create nothing. Directories that we create are 0700, files 0600.
// Thread safety: every function may be called from any thread (they read the environment).
#pragma once

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnu {

inline constexpr std::string_view APP_IDENTIFIER = "com.tarnu.agent";

// The application data directory. Fails with "Failed to resolve app data dir: {cause}" when
// neither XDG_DATA_HOME nor HOME is set to an absolute path.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

// The user's configuration directory of the application (holds the data-protection key).
// Fails with "Failed to resolve app config dir: {cause}" when neither XDG_CONFIG_HOME nor HOME
// is usable.
[[nodiscard]] Result<std::filesystem::path> app_config_dir();

// The user's own runtime directory, $XDG_RUNTIME_DIR, when it is an absolute path.
std::optional<std::filesystem::path> runtime_dir();

// Creates `dir` and its missing parents with mode 0700 (existing ones are left as they are).
// Fails with "Failed to create directory {path}: {os text}".
[[nodiscard]] Result<void> ensure_private_directory(std::filesystem::path const& dir);

}
