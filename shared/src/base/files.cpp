#include "base/files.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {

namespace {

std::error_code write_bytes(int fd, char const* data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

template<typename Container>
IoResult<Container> read_all(std::filesystem::path const& path, ReadOptions options)
{
    int flags = O_RDONLY | (options.links == Links::Refuse ? O_NOFOLLOW : 0);
    auto fd = FileDescriptor::open(path, flags);
    if (!fd)
        return std::unexpected(fd.error());
    Container out;
    std::array<char, 64 * 1024> buffer;
    while (out.size() < options.max_bytes) {
        std::size_t const wanted = std::min(buffer.size(), options.max_bytes - out.size());
        ssize_t n = ::read(fd->get(), buffer.data(), wanted);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_os_error());  // e.g. a directory where the file should be
        }
        if (n == 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

}

std::error_code last_os_error()
{
    return { errno, std::system_category() };
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        (void)close();
        m_fd = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    (void)close();
}

IoResult<FileDescriptor> FileDescriptor::open(std::filesystem::path const& path, int flags, mode_t mode)
{
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(last_os_error());
    return FileDescriptor(fd);
}

int FileDescriptor::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::error_code FileDescriptor::close()
{
    if (m_fd < 0)
        return {};
    // Linux releases the descriptor even when close fails, so it is never retried.
    int const result = ::close(release());
    return result == 0 ? std::error_code() : last_os_error();
}

std::error_code write_all(FileDescriptor const& fd, std::span<std::uint8_t const> bytes)
{
    return write_bytes(fd.get(), reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

std::error_code write_all(FileDescriptor const& fd, std::string_view bytes)
{
    return write_bytes(fd.get(), bytes.data(), bytes.size());
}

IoResult<Bytes> read_file(std::filesystem::path const& path, ReadOptions options)
{
    return read_all<Bytes>(path, options);
}

IoResult<std::string> read_text_file(std::filesystem::path const& path, ReadOptions options)
{
    return read_all<std::string>(path, options);
}

IoResult<FileDescriptor> create_new_file(std::filesystem::path const& path)
{
    return FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

std::error_code write_new_file(std::filesystem::path const& path, std::span<std::uint8_t const> bytes, Flush flush)
{
    auto created = create_new_file(path);
    if (!created)
        return created.error();
    std::error_code error = write_all(*created, bytes);
    if (!error && flush == Flush::ToDisk && ::fsync(created->get()) != 0)
        error = last_os_error();
    if (auto closed = created->close(); !error)
        error = closed;
    if (error)
        ::unlink(path.c_str());
    return error;
}

std::expected<void, PathError> create_private_directories(std::filesystem::path const& directory)
{
    if (directory.native().find('\0') != std::string::npos)
        return std::unexpected(PathError { directory, std::make_error_code(std::errc::invalid_argument) });
    std::error_code ignored;
    if (std::filesystem::is_directory(directory, ignored))
        return {};
    auto parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        if (auto made = create_private_directories(parent); !made)
            return made;
    }
    if (::mkdir(directory.c_str(), 0700) == 0)
        return {};
    auto code = last_os_error();
    if (code.value() == EEXIST) {
        if (std::filesystem::is_directory(directory, ignored))
            return {};  // made by someone else in between
        code = std::make_error_code(std::errc::not_a_directory);
    }
    return std::unexpected(PathError { directory, code });
}

Result<void> write_private_file_atomically(std::filesystem::path const& file, std::string_view bytes)
{
    auto const failure = [&](std::error_code code) {
        return fail(fmt::format("Failed to write {}: {}", file.string(), code.message()));
    };
    std::string temporary = file.string() + ".tmp-XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (!fd)
        return failure(last_os_error());
    std::error_code error = write_all(fd, bytes);
    if (!error && (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0))
        error = last_os_error();
    if (auto closed = fd.close(); !error)
        error = closed;
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0)
        error = last_os_error();
    if (error) {
        ::unlink(temporary.c_str());
        return failure(error);
    }
    // The rename is durable only once the directory entry is on disk.
    auto parent = file.parent_path();
    if (auto directory = FileDescriptor::open(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY))
        ::fsync(directory->get());
    return {};
}

}
