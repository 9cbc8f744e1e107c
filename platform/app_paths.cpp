#include "app_paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

Result<std::filesystem::path> resolve(char const* xdg_variable, char const* home_relative)
{
    if (auto base = absolute_env(xdg_variable))
        return *base / APP_IDENTIFIER;
    if (auto home = absolute_env("HOME"))
        return *home / home_relative / APP_IDENTIFIER;
    return fail(fmt::format("neither {} nor HOME is set to an absolute path", xdg_variable));
}

std::string os_error(int code) { return std::strerror(code); }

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

std::filesystem::path runtime_dir()
{
    if (auto dir = absolute_env("XDG_RUNTIME_DIR"))
        return *dir;
    std::error_code ignored;
    auto tmp = std::filesystem::temp_directory_path(ignored);
    return tmp.empty() ? std::filesystem::path("/tmp") : tmp;
}

std::filesystem::path single_instance_socket_path()
{
    if (auto dir = absolute_env("XDG_RUNTIME_DIR"))
        return *dir / fmt::format("{}.sock", APP_IDENTIFIER);
    return runtime_dir() / fmt::format("{}-{}.sock", APP_IDENTIFIER, static_cast<unsigned>(getuid()));
}

Result<void> ensure_private_directory(std::filesystem::path const& dir)
{
    std::filesystem::path partial;
    for (auto const& component : dir) {
        partial /= component;
        if (component == "/" || component.empty())
            continue;
        if (::mkdir(partial.c_str(), 0700) == 0)
            continue;
        int const code = errno;
        struct stat info {};
        if (code == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        return fail(fmt::format("Failed to create directory {}: {}", partial.string(),
            code == EEXIST ? std::string("a file of that name exists") : os_error(code)));
    }
    return {};
}

Result<void> write_private_file_atomically(std::filesystem::path const& file, std::string_view bytes)
{
    auto const failure = [&](int code) {
        return fail(fmt::format("Failed to write {}: {}", file.string(), os_error(code)));
    };
    std::string temporary = file.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return failure(errno);
    auto const abandon = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return failure(code);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
        return abandon(errno);
    if (::close(fd) != 0) {
        int const code = errno;
        ::unlink(temporary.c_str());
        return failure(code);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        int const code = errno;
        ::unlink(temporary.c_str());
        return failure(code);
    }
    // The rename is durable only once the directory entry is on disk.
    auto parent = file.parent_path();
    int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}
