/*
 * Wraps Linux file calls so that failures come back as error values and descriptors are closed by
 * their owner. Reads go through open_checked, which examines what was opened, and then read_from,
 * which applies the size limit while reading. Writes go through write_all; the new-file functions
 * add an optional flush, a close and removal of the file after a failure. The functions ending in
 * _at work from an open directory and accept a single name, and open_directory_beneath supplies
 * such a directory by walking down one component at a time without following links. Atomic
 * replacement syncs a temporary sibling, renames it over the target and syncs the directory.
 */
#include "base/files.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {

namespace {

// Lets the causes defined here travel as std::error_code beside errno values, so callers handle
// one error type.
class FileErrorCategory : public std::error_category {
public:
    char const* name() const noexcept override { return "files"; }
    std::string message(int code) const override
    {
        switch (static_cast<file_error>(code)) {
        case file_error::not_regular:
            return "not a regular file";
        case file_error::symbolic_link:
            return "is a symbolic link, which the files tree never follows";
        }
        return "unknown error";
    }
};

// openat(2) with O_CLOEXEC added.
IoResult<FileDescriptor> open_at(int directory, char const* name, int flags, mode_t mode = 0)
{
    int fd = ::openat(directory, name, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(last_os_error());
    return FileDescriptor(fd);
}

// Opens first and then examines the descriptor, so the checks concern the very file that will be
// read even if the name is replaced meanwhile. The size returned is that of this moment; the file
// may still grow. An early return closes the descriptor through its owner.
IoResult<std::pair<FileDescriptor, std::uint64_t>> open_checked(
    int directory, char const* name, ReadOptions const& options)
{
    bool const regular_only = options.kind == Kind::RegularOnly;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer before its type can be
    // checked, and O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW
    // concerns only the last component of the path: links in the directories before it are still
    // followed.
    int flags
        = O_RDONLY | O_NOCTTY | (options.links == Links::Refuse ? O_NOFOLLOW : 0) | (regular_only ? O_NONBLOCK : 0);
    auto fd = open_at(directory, name, flags);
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
        // The type is known by now, so the flag needed only for opening is removed and the caller
        // gets an ordinary blocking descriptor. The other status flags are read first so that they
        // survive.
        int const status = ::fcntl(fd->get(), F_GETFL);
        if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return std::unexpected(last_os_error());
    }
    return std::pair { std::move(*fd), static_cast<std::uint64_t>(info.st_size) };
}

// One name inside a directory: anything else could reach another directory.
bool is_single_name(std::string_view name)
{
    // The length 2 is given because the literal contains a NUL, which would otherwise end it after
    // the slash. NUL is refused since c_str() would cut the name there and reach a different file.
    return !name.empty() && name != "." && name != ".."
        && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::error_code invalid_name() { return std::make_error_code(std::errc::invalid_argument); }

// Why `name` in `directory` could not be opened as a directory: a link says so itself.
std::error_code not_a_directory_cause(int directory, std::string const& name, std::error_code code)
{
    // Looks at the entry itself, not at a link's target. If it has vanished or is a directory by
    // now, the original code is kept.
    struct stat info { };
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode))
            return make_error_code(file_error::symbolic_link);
        if (!S_ISDIR(info.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
    }
    return code;
}

// Takes the result of an open so that its error passes straight through. With RegularOnly, content
// beyond the limit is an error; for other kinds, reading stops at the limit and returns what was
// read so far.
template <typename Container>
IoResult<Container> read_from(IoResult<std::pair<FileDescriptor, std::uint64_t>> opened, ReadOptions options)
{
    if (!opened)
        return std::unexpected(opened.error());
    auto& fd = opened->first;
    bool const refuse_larger = options.kind == Kind::RegularOnly;
    // The largest value acts as "no limit"; adding one to it would wrap to 0 and nothing would be
    // read.
    if (refuse_larger && options.max_bytes < std::numeric_limits<std::size_t>::max())
        ++options.max_bytes;  // one byte more tells a file that grew
    Container out;
    // The size seen at opening is only a hint that saves reallocations; the loop below decides how
    // much is read.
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
    // The limit was raised by one above, so reaching it means the file is too large: with a limit
    // of 100, reading 100 bytes succeeds and a 101st fails.
    if (refuse_larger && out.size() == options.max_bytes && options.max_bytes < std::numeric_limits<std::size_t>::max())
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    return out;
}

}

std::error_code make_error_code(file_error error)
{
    // Error categories are compared by address, so codes made here compare equal only because they
    // share this one object.
    static FileErrorCategory const category;
    return { static_cast<int>(error), category };
}

IoResult<std::pair<FileDescriptor, std::uint64_t>> open_for_reading(
    std::filesystem::path const& path, ReadOptions const& options)
{
    // c_str() ends at the first NUL, so such a path would silently name another file.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return open_checked(AT_FDCWD, path.c_str(), options);
}

// Call it directly after the failed call, because a later library call or a close in a destructor
// may change errno.
std::error_code last_os_error() { return { errno, std::system_category() }; }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor it is meant to keep. The descriptor
    // held before is closed and its close error is dropped.
    if (this != &other) {
        (void)close();
        m_fd = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { (void)close(); }

IoResult<FileDescriptor> FileDescriptor::open(std::filesystem::path const& path, int flags, mode_t mode)
{
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(last_os_error());
    return FileDescriptor(fd);
}

// Gives up ownership without closing; from here on the caller has to close the descriptor.
int FileDescriptor::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

// Ownership is dropped before the system call, so a second call, or the destructor afterwards,
// does nothing. The destructor discards the result, so code that must learn of a late write error
// has to call this itself.
std::error_code FileDescriptor::close()
{
    if (m_fd < 0)
        return {};
    // Linux releases the descriptor even when close fails, so it is never retried.
    int const result = ::close(release());
    return result == 0 ? std::error_code() : last_os_error();
}

// Loops because the kernel may accept only part of the data. Progress is recorded in the caller's
// iovec array, so its entries cannot be reused afterwards. After an error, part of the data may
// already have been written.
std::error_code write_all(int fd, std::span<iovec> pieces, WriteTarget target)
{
    // Removes finished pieces and shortens the one that was cut. With pieces of 4 and 6 bytes and
    // 7 written, the first goes and the second moves on by 3 with 3 left. Using >= also drops
    // empty pieces when the count is 0.
    auto drop_written = [&](std::size_t count) {
        while (!pieces.empty() && count >= pieces.front().iov_len) {
            count -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (!pieces.empty()) {
            pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + count;
            pieces.front().iov_len -= count;
        }
    };
    // Without this step, a list of nothing but empty pieces would make the write return 0, which
    // the loop reports as an I/O error.
    drop_written(0);  // empty pieces in front
    while (!pieces.empty()) {
        ssize_t written = 0;
        if (target == WriteTarget::Socket) {
            msghdr message {};
            message.msg_iov = pieces.data();
            message.msg_iovlen = pieces.size();
            // MSG_NOSIGNAL makes a closed connection come back as EPIPE instead of raising
            // SIGPIPE; writev has no such flag, hence the separate branch.
            written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        } else {
            written = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
        }
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_os_error();
        }
        // The front piece is not empty here, so 0 means no progress, and trying again could loop
        // forever.
        if (written == 0)
            return std::make_error_code(std::errc::io_error);
        drop_written(static_cast<std::size_t>(written));
    }
    return {};
}

// iov_base is not const, but writing only reads through it. The iovec is local, so the changes
// made to it do not reach the caller.
std::error_code write_all(int fd, std::string_view bytes, WriteTarget target)
{
    iovec piece { const_cast<char*>(bytes.data()), bytes.size() };
    return write_all(fd, std::span(&piece, 1), target);
}

std::error_code write_all(FileDescriptor const& fd, std::span<std::uint8_t const> bytes)
{
    return write_all(fd.get(), std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

std::error_code write_all(FileDescriptor const& fd, std::string_view bytes) { return write_all(fd.get(), bytes); }

IoResult<Bytes> read_file(std::filesystem::path const& path, ReadOptions options)
{
    return read_from<Bytes>(open_for_reading(path, options), options);
}

IoResult<std::string> read_text_file(std::filesystem::path const& path, ReadOptions options)
{
    return read_from<std::string>(open_for_reading(path, options), options);
}

// O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link, so nothing is
// overwritten.
IoResult<FileDescriptor> create_new_file(std::filesystem::path const& path)
{
    return FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

namespace {

// Writes a new file's bytes, flushes them when asked and closes it; the first failure wins.
std::error_code fill_and_close(FileDescriptor& file, std::span<std::uint8_t const> bytes, Flush flush)
{
    std::error_code error = write_all(file, bytes);
    if (!error && flush == Flush::ToDisk && ::fsync(file.get()) != 0)
        error = last_os_error();
    if (auto closed = file.close(); !error)
        error = closed;
    return error;
}

}

// A failed creation returns before the unlink, so a file that already had this name is not
// removed. The flush covers the file's content, not its directory entry; sync_directory does that.
std::error_code write_new_file(std::filesystem::path const& path, std::span<std::uint8_t const> bytes, Flush flush)
{
    auto created = create_new_file(path);
    if (!created)
        return created.error();
    std::error_code error = fill_and_close(*created, bytes, flush);
    if (error)
        ::unlink(path.c_str());
    return error;
}

// Recurses upwards until a directory exists, then creates on the way back: for /a/b/c with only /a
// present, it makes b and then c. Directories already there keep their mode. The error names the
// component that failed, which may be a parent of the one asked for.
std::expected<void, PathError> create_private_directories(std::filesystem::path const& directory)
{
    if (directory.native().find('\0') != std::string::npos)
        return std::unexpected(PathError { directory, std::make_error_code(std::errc::invalid_argument) });
    std::error_code ignored;
    if (std::filesystem::is_directory(directory, ignored))
        return {};
    auto parent = directory.parent_path();
    // The root is its own parent and a single relative name has an empty one; both end the
    // recursion.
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

// Each step opens one name relative to the directory already held, so renaming an ancestor
// meanwhile cannot redirect the walk. The root itself may be reached through a link, since it is
// opened without O_NOFOLLOW. An empty `relative` returns the root. `reached` serves only to name
// the failing path.
std::expected<FileDescriptor, PathError> open_directory_beneath(
    std::filesystem::path const& root, std::filesystem::path const& relative, Missing missing)
{
    auto opened = FileDescriptor::open(root, O_RDONLY | O_DIRECTORY);
    if (!opened)
        return std::unexpected(PathError { root, opened.error() });
    FileDescriptor directory = std::move(*opened);
    std::filesystem::path reached = root;
    for (auto const& component : relative) {
        std::string const name = component.string();
        reached /= component;
        // This also rejects an absolute `relative`, whose first component is "/", and one with a
        // trailing slash, whose last component is empty.
        if (!is_single_name(name))
            return std::unexpected(PathError { reached, invalid_name() });
        int const flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
        auto next = open_at(directory.get(), name.c_str(), flags);
        if (!next && next.error().value() == ENOENT && missing == Missing::Create) {
            // mkdirat never follows a link at the name; one made in between is refused below.
            if (::mkdirat(directory.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(PathError { reached, last_os_error() });
            next = open_at(directory.get(), name.c_str(), flags);
        }
        if (!next) {
            auto code = next.error();
            // These codes alone do not tell a link from an ordinary file, so the entry is examined
            // to name the cause.
            if (code.value() == ELOOP || code.value() == ENOTDIR)
                code = not_a_directory_cause(directory.get(), name, code);
            return std::unexpected(PathError { reached, code });
        }
        // The assignment closes the parent's descriptor, so descriptors do not pile up with depth.
        directory = std::move(*next);
    }
    return directory;
}

IoResult<FileDescriptor> create_new_file_at(FileDescriptor const& directory, std::string_view name)
{
    if (!is_single_name(name))
        return std::unexpected(invalid_name());
    // The view need not end in a NUL, so it is copied; the temporary lives until the call returns.
    return open_at(directory.get(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

std::error_code write_new_file_at(
    FileDescriptor const& directory, std::string_view name, std::span<std::uint8_t const> bytes, Flush flush)
{
    auto created = create_new_file_at(directory, name);
    if (!created)
        return created.error();
    std::error_code error = fill_and_close(*created, bytes, flush);
    // Only a file created by this call is removed, and the first error is returned whether or not
    // the removal works.
    if (error)
        (void)remove_file_at(directory, name);
    return error;
}

IoResult<std::pair<FileDescriptor, std::uint64_t>> open_for_reading_at(
    FileDescriptor const& directory, std::string_view name, ReadOptions const& options)
{
    if (!is_single_name(name))
        return std::unexpected(invalid_name());
    // Overrides the caller's choice about links: a link at the name is refused whatever the
    // options say.
    ReadOptions refusing = options;
    refusing.links = Links::Refuse;
    return open_checked(directory.get(), std::string(name).c_str(), refusing);
}

IoResult<Bytes> read_file_at(FileDescriptor const& directory, std::string_view name, ReadOptions options)
{
    return read_from<Bytes>(open_for_reading_at(directory, name, options), options);
}

std::error_code rename_at(FileDescriptor const& directory, std::string_view from, std::string_view to, Replace replace)
{
    if (!is_single_name(from) || !is_single_name(to))
        return invalid_name();
    // RENAME_NOREPLACE makes the test for an existing target and the rename one step, so a file
    // that appears in between is not lost; the call fails with EEXIST.
    unsigned const flags = replace == Replace::No ? RENAME_NOREPLACE : 0;
    if (::renameat2(directory.get(), std::string(from).c_str(), directory.get(), std::string(to).c_str(), flags) != 0)
        return last_os_error();
    return {};
}

std::error_code remove_file_at(FileDescriptor const& directory, std::string_view name)
{
    if (!is_single_name(name))
        return invalid_name();
    // With flags 0 this does not remove directories, and a link is removed itself, not its target.
    if (::unlinkat(directory.get(), std::string(name).c_str(), 0) != 0)
        return last_os_error();
    return {};
}

// Makes creations, renames and removals inside the directory durable; syncing a file does not by
// itself promise that for its name.
std::error_code sync_directory(FileDescriptor const& directory)
{
    return ::fsync(directory.get()) == 0 ? std::error_code() : last_os_error();
}

// Opening "." anew also gives the stream its own read position, which a duplicated descriptor
// would share with the caller's. Entries come in the order the file system yields them, unsorted.
IoResult<std::vector<DirectoryEntry>> list_directory(FileDescriptor const& directory)
{
    // The stream takes its own descriptor, so the caller's stays open.
    auto own = open_at(directory.get(), ".", O_RDONLY | O_DIRECTORY);
    if (!own)
        return std::unexpected(own.error());
    // The stream takes over the descriptor only on success. It is therefore released after this
    // check, and on failure its owner still closes it.
    DIR* stream = ::fdopendir(own->get());
    if (!stream)
        return std::unexpected(last_os_error());
    (void)own->release();
    std::vector<DirectoryEntry> entries;
    std::error_code error;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each turn because the fstatat below may have set it.
        errno = 0;
        dirent const* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0)
                error = last_os_error();
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info { };
        // An entry that vanished since it was read, or cannot be examined, stays in the list as
        // Other.
        EntryKind kind = EntryKind::Other;
        if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(info.st_mode))
                kind = EntryKind::Regular;
            else if (S_ISDIR(info.st_mode))
                kind = EntryKind::Directory;
            else if (S_ISLNK(info.st_mode))
                kind = EntryKind::Link;
        }
        entries.push_back({ std::string(name), kind });
    }
    ::closedir(stream);
    // A listing that broke off is dropped, so a caller never takes a partial one for complete.
    if (error)
        return std::unexpected(error);
    return entries;
}

// The temporary lies beside the target so that the rename stays within one file system, and
// readers see either the whole old content or the whole new one. The content is synced before the
// rename; otherwise a crash could leave the final name on incomplete data. An error from the
// directory sync comes after the rename, when the new content is already in place.
Result<void> write_private_file_atomically(std::filesystem::path const& file, std::string_view bytes)
{
    auto const failure = [&](std::error_code code) {
        return fail(fmt::format("Failed to write {}: {}", file.string(), code.message()));
    };
    // mkostemp overwrites the six X's in this string, so afterwards it holds the real name for the
    // rename and the unlink.
    std::string temporary = file.string() + ".tmp-XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (!fd)
        return failure(last_os_error());
    std::error_code error = write_all(fd, bytes);
    if (!error && (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0))
        error = last_os_error();
    // Closing comes before the rename, so an error reported by close still leaves the old file
    // untouched.
    if (auto closed = fd.close(); !error)
        error = closed;
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0)
        error = last_os_error();
    if (error) {
        ::unlink(temporary.c_str());
        return failure(error);
    }
    // The rename is durable only once the directory entry is on disk: until then a crash may
    // bring the old file back, so a save that cannot sync its directory has not been made.
    auto parent = file.parent_path();
    auto directory = FileDescriptor::open(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY);
    if (!directory)
        return failure(directory.error());
    if (auto synced = sync_directory(*directory))
        return failure(synced);
    return {};
}

}
