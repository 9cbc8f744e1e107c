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

class FileErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override { return "files"; }
    std::string message(int code) const override
    {
        return code == static_cast<int>(file_error::not_regular) ? "not a regular file" : "unknown error";
    }
};

template<typename Container>
IoResult<Container> read_all(std::filesystem::path const& path, ReadOptions options)
{
    auto opened = open_for_reading(path, options);
    if (!opened)
        return std::unexpected(opened.error());
    auto& fd = opened->first;
    bool const refuse_larger = options.kind == Kind::RegularOnly;
    if (refuse_larger && options.max_bytes < std::numeric_limits<std::size_t>::max())
        ++options.max_bytes;  // one byte more tells a file that grew
    Container out;
    if (refuse_larger)
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(opened->second, options.max_bytes)));
    std::array<char, 64 * 1024> buffer;
    while (out.size() < options.max_bytes) {
        std::size_t const wanted = std::min(buffer.size(), options.max_bytes - out.size());
        ssize_t n = ::read(fd.get(), buffer.data(), wanted);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_os_error());  // e.g. a directory where the file should be
        }
        if (n == 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    if (refuse_larger && out.size() == options.max_bytes && options.max_bytes < std::numeric_limits<std::size_t>::max())
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    return out;
}

}

std::error_code make_error_code(file_error error)
{
    static FileErrorCategory const category;
    return { static_cast<int>(error), category };
}

IoResult<std::pair<FileDescriptor, std::uint64_t>> open_for_reading(std::filesystem::path const& path,
    ReadOptions const& options)
{
    bool const regular_only = options.kind == Kind::RegularOnly;
    int flags = O_RDONLY | O_NOCTTY | (options.links == Links::Refuse ? O_NOFOLLOW : 0) | (regular_only ? O_NONBLOCK : 0);
    auto fd = FileDescriptor::open(path, flags);
    if (!fd)
        return std::unexpected(fd.error());
    struct stat info { };
    if (::fstat(fd->get(), &info) != 0)
        return std::unexpected(last_os_error());
    if (regular_only) {
        if (S_ISDIR(info.st_mode))
            return std::unexpected(std::make_error_code(std::errc::is_a_directory));
        if (!S_ISREG(info.st_mode))
            return std::unexpected(make_error_code(file_error::not_regular));
        if (static_cast<std::uint64_t>(info.st_size) > options.max_bytes)
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        int const status = ::fcntl(fd->get(), F_GETFL);
        if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return std::unexpected(last_os_error());
    }
    return std::pair { std::move(*fd), static_cast<std::uint64_t>(info.st_size) };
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
