// files: owned file descriptors and the few file operations every module needs done the same
// careful way (no descriptor leaks on error paths, exclusive creation, private modes, durable
// replacement).
//
// Errors are the operating system's codes (`std::error_code`, system category): each caller
// words its own message from `code.message()` and the path it names. The one exception,
// write_private_file_atomically, words its own text.
// Thread safety: a FileDescriptor belongs to one thread at a time; the functions may be called
// from any thread.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

namespace tarnu {

template <typename T> using IoResult = std::expected<T, std::error_code>;

// The error code of the last failed system call (errno).
std::error_code last_os_error();

// A move-only owner of one open descriptor, closed on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor();

    // open(2) with O_CLOEXEC added.
    [[nodiscard]] static IoResult<FileDescriptor> open(std::filesystem::path const&, int flags, mode_t mode = 0);

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Gives up ownership without closing.
    int release();
    // Closes now; the code of a failing close(2) (written data may be lost), else empty.
    [[nodiscard]] std::error_code close();

private:
    int m_fd { -1 };
};

// What write_all writes to. Socket sends with MSG_NOSIGNAL: a peer that left fails the write
// instead of ending the process with SIGPIPE.
enum class WriteTarget { Any, Socket };

// Writes every byte, retrying on EINTR and short writes. The pieces are written in order as one
// stream and are advanced in place as they go out. A write that takes nothing fails with
// errc::io_error.
[[nodiscard]] std::error_code write_all(int fd, std::span<iovec> pieces, WriteTarget = WriteTarget::Any);
[[nodiscard]] std::error_code write_all(int fd, std::string_view bytes, WriteTarget = WriteTarget::Any);
[[nodiscard]] std::error_code write_all(FileDescriptor const&, std::span<std::uint8_t const> bytes);
[[nodiscard]] std::error_code write_all(FileDescriptor const&, std::string_view bytes);

enum class Links { Follow, Refuse };

// What a reader accepts at the path. RegularOnly opens without blocking (a FIFO or a device
// put in the file's place cannot hold the reader) and refuses anything but a regular file with
// file_error::not_regular (errc::is_a_directory for a directory); a file above max_bytes is then refused with errc::file_too_large
// (checked before reading, and again if it grows meanwhile) instead of being cut short.
enum class Kind { Any, RegularOnly };

struct ReadOptions {
    Links links { Links::Follow };
    std::size_t max_bytes { std::numeric_limits<std::size_t>::max() };  // Kind::Any: reading stops there
    Kind kind { Kind::Any };
};

enum class file_error { not_regular = 1, symbolic_link };
// "not a regular file"; "is a symbolic link, which the files tree never follows"
std::error_code make_error_code(file_error);

// Opens `path` for reading as `options` say (links, kind; max_bytes checked against the size)
// and returns the descriptor with the file's size. The descriptor is blocking again.
[[nodiscard]] IoResult<std::pair<FileDescriptor, std::uint64_t>> open_for_reading(
    std::filesystem::path const&, ReadOptions const&);

// The file's bytes (at most max_bytes of them).
[[nodiscard]] IoResult<Bytes> read_file(std::filesystem::path const&, ReadOptions = {});
[[nodiscard]] IoResult<std::string> read_text_file(std::filesystem::path const&, ReadOptions = {});

// A new file, mode 0600, opened for writing; never follows a link, never opens an existing
// name (errc::file_exists).
[[nodiscard]] IoResult<FileDescriptor> create_new_file(std::filesystem::path const&);

enum class Flush { None, ToDisk };

// create_new_file, then every byte (and fsync with Flush::ToDisk), then close. A file that was
// created is removed again when a later step fails.
[[nodiscard]] std::error_code write_new_file(
    std::filesystem::path const&, std::span<std::uint8_t const> bytes, Flush = Flush::None);

struct PathError {
    std::filesystem::path path;  // the component that could not be made
    std::error_code code;        // errc::not_a_directory when something else stands there
};

// Creates `directory` and its missing parents with mode 0700 (the umask may narrow it);
// existing directories (or links to them) are left as they are. A path holding NUL is
// errc::invalid_argument.
[[nodiscard]] std::expected<void, PathError> create_private_directories(std::filesystem::path const& directory);

// --- A tree that is never left through a link ------------------------------------------------
// Below its root, every directory is opened with O_NOFOLLOW | O_DIRECTORY from its parent's
// descriptor and every file by its name in that descriptor, so a link put anywhere in the tree
// (in place of a directory or a file) is refused instead of followed out of it. The root itself
// is opened as given: the data directory may legitimately lie behind a link.

enum class Missing { Fail, Create };

// Opens `root`, then each component of `relative` beneath it; with Missing::Create a missing
// directory is made (mode 0700). A component that is a link fails with file_error::symbolic_link,
// any other non-directory with errc::not_a_directory, a component "." or ".." with
// errc::invalid_argument; the error's path is root joined with the components up to that one.
[[nodiscard]] std::expected<FileDescriptor, PathError> open_directory_beneath(
    std::filesystem::path const& root, std::filesystem::path const& relative, Missing);

// The operations below take one name inside an open directory: not empty, no '/', no NUL, not
// "." or ".." (else errc::invalid_argument). None follows a link at the name.

// create_new_file / write_new_file for a name in `directory`.
[[nodiscard]] IoResult<FileDescriptor> create_new_file_at(FileDescriptor const& directory, std::string_view name);
[[nodiscard]] std::error_code write_new_file_at(
    FileDescriptor const& directory, std::string_view name, std::span<std::uint8_t const> bytes, Flush = Flush::None);
// open_for_reading / read_file for a name in `directory` (options.links is taken as Refuse).
[[nodiscard]] IoResult<std::pair<FileDescriptor, std::uint64_t>> open_for_reading_at(
    FileDescriptor const& directory, std::string_view name, ReadOptions const&);
[[nodiscard]] IoResult<Bytes> read_file_at(FileDescriptor const& directory, std::string_view name, ReadOptions = {});

enum class Replace { No, Yes };
// renameat2 within `directory`; Replace::No fails with errc::file_exists for a taken name.
[[nodiscard]] std::error_code rename_at(
    FileDescriptor const& directory, std::string_view from, std::string_view to, Replace);
// unlinkat of a non-directory (a link is removed itself, never its target).
[[nodiscard]] std::error_code remove_file_at(FileDescriptor const& directory, std::string_view name);
// fsync of the directory, so that names made or removed in it are durable; the error code.
std::error_code sync_directory(FileDescriptor const& directory);

enum class EntryKind { Regular, Directory, Link, Other };
struct DirectoryEntry {
    std::string name;
    EntryKind kind;
};
// The entries of `directory` (without "." and ".."), kinds as lstat sees them.
[[nodiscard]] IoResult<std::vector<DirectoryEntry>> list_directory(FileDescriptor const& directory);

// Replaces `file` with `bytes` atomically: a new temporary file beside it (mode 0600), fsync,
// rename over `file`, fsync of the directory. The parent directory must exist. On a failure
// before the rename the old file is untouched and the temporary one removed; when only the
// directory sync fails the new content is in place but may not survive a crash, and the write
// fails all the same. Fails with "Failed to write {path}: {os text}".
[[nodiscard]] Result<void> write_private_file_atomically(std::filesystem::path const& file, std::string_view bytes);

}

template <> struct std::is_error_code_enum<tarnu::file_error> : std::true_type {
};
