/*
 * Exercises descriptor ownership, gathered writes, bounded reads, exclusive creation, private
 * directories, atomic replacement and access confined below a root directory. The tests that touch
 * files build their own tree in a temporary directory and then inspect the result through the
 * standard library or stat, not only through the functions under test. Where a call returns a bare
 * error code, EXPECT_FALSE means success. Calls that yield a value or an error are checked with
 * has_value before the error is examined in the table loops.
 */
#include "base/files.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <thread>

using namespace tarnu;

namespace fs = std::filesystem;

namespace {

// F_GETFD fails on a number that is not open. Numbers are reused, so the answer speaks for a given
// descriptor only if nothing else was opened since it closed.
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Follows links and keeps only the permission bits. If stat fails, the expectation is recorded and
// the zeroed struct yields mode 0.
unsigned mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string contents_of(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}

TEST(FileDescriptor, is_closed_by_its_last_owner_and_never_twice)
{
    test::TempDir dir;
    std::ofstream(dir.path() / "a") << "a";
    int first_number = -1;
    {
        auto first = FileDescriptor::open(dir.path() / "a", O_RDONLY);
        ASSERT_TRUE(first.has_value());
        first_number = first->get();
        FileDescriptor moved = std::move(*first);
        // A moved-from owner must test false, otherwise its destructor would close a number it no
        // longer owns.
        EXPECT_FALSE(*first);
        EXPECT_TRUE(is_open_descriptor(first_number));

        // Opened while the first descriptor is still held, so the two numbers differ and can be
        // checked separately.
        auto second = FileDescriptor::open(dir.path() / "a", O_RDONLY);
        ASSERT_TRUE(second.has_value());
        int const second_number = second->get();
        moved = std::move(*second);  // the first descriptor goes now
        EXPECT_FALSE(is_open_descriptor(first_number));
        EXPECT_TRUE(is_open_descriptor(second_number));
        // Carries the surviving number out of the block, where the owner's destructor must have
        // closed it.
        first_number = second_number;
    }
    EXPECT_FALSE(is_open_descriptor(first_number));

    auto missing = FileDescriptor::open(dir.path() / "missing", O_RDONLY);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Files, writing_all_sends_every_piece_in_order_through_short_writes)
{
    // More than a pipe holds, so the writer sees short writes while the reader drains.
    std::string const large(1 << 20, 'x');
    char tail[] = "end";
    // iovec takes non-const pointers, hence the casts; the data is only read. The empty piece in
    // the middle must neither end the write nor lose the pieces after it.
    std::array<iovec, 4> pieces { { { const_cast<char*>("head:"), 5 }, { nullptr, 0 },
        { const_cast<char*>(large.data()), large.size() }, { tail, 3 } } };
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor read_end(ends[0]), write_end(ends[1]);
    std::string received;
    // The pipe must be drained in parallel: 1 MiB exceeds its capacity, so a writer with no reader
    // running would block for good.
    std::thread reader([&] {
        char buffer[65536];
        // Ends on 0, which read returns once the write end is closed and the pipe is empty, or on
        // an error.
        for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_FALSE(write_all(write_end.get(), pieces));
    EXPECT_FALSE(write_all(write_end, std::string_view("!")));
    // Must come before the join. While the write end stays open the reader never sees end of file,
    // and join would hang.
    EXPECT_FALSE(write_end.close());
    reader.join();
    // Read only after the join, since the thread appends to the string until then.
    EXPECT_EQ(received, "head:" + large + "end!");
}

TEST(Files, writing_to_a_socket_whose_peer_left_fails_without_a_signal)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    FileDescriptor mine(ends[0]), theirs(ends[1]);
    EXPECT_FALSE(theirs.close());
    // SIGPIPE would end the test program here.
    EXPECT_EQ(write_all(mine.get(), "gone", WriteTarget::Socket), std::errc::broken_pipe);
    EXPECT_FALSE(write_all(mine.get(), "", WriteTarget::Socket));  // nothing to write is not a write
}

TEST(Files, reading_gives_the_bytes_or_the_system_error)
{
    test::TempDir dir;
    std::string const large(200 * 1024, 'x');  // several read calls
    std::ofstream(dir.path() / "large", std::ios::binary) << large;
    fs::create_symlink(dir.path() / "large", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");

    EXPECT_EQ(read_text_file(dir.path() / "large").value_or(""), large);
    EXPECT_EQ(read_file(dir.path() / "link").value_or(Bytes {}).size(), large.size());
    // With the default kind the limit cuts the result short without an error: 5 of the 204800
    // bytes come back.
    EXPECT_EQ(read_text_file(dir.path() / "large", { .max_bytes = 5 }).value_or(""), "xxxxx");

    struct Case {
        char const* name;
        ReadOptions options;
        std::errc expected;
    };
    // The link points at a readable file, so its row fails only because links are refused; the
    // read above follows the same link by default.
    Case const cases[] = {
        { "missing", {}, std::errc::no_such_file_or_directory },
        { "link", { .links = Links::Refuse }, std::errc::too_many_symbolic_link_levels },
        { "folder", {}, std::errc::is_a_directory },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_file(dir.path() / c.name, c.options);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.expected);
    }
}

// A FIFO would block the reader for good and /dev/zero never ends; a file above the limit is
// refused whole rather than cut short.
TEST(Files, a_regular_only_read_refuses_other_kinds_and_oversized_files_without_blocking)
{
    test::TempDir dir;
    std::ofstream(dir.path() / "ten", std::ios::binary) << "0123456789";
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "ten", dir.path() / "link");

    // The limit is inclusive: the ten-byte file passes at 10 and is refused at 9 in the table
    // below.
    ReadOptions const regular { .max_bytes = 10, .kind = Kind::RegularOnly };
    EXPECT_EQ(read_text_file(dir.path() / "ten", regular).value_or(""), "0123456789");
    EXPECT_EQ(read_text_file(dir.path() / "link", regular).value_or(""), "0123456789");

    struct Case {
        fs::path path;
        ReadOptions options;
        // Two error_code values are equal only if number and category both match, so these rows
        // pin the category too. That is why ELOOP is spelled with system_category while the errc
        // rows use the generic one.
        std::error_code expected;
    };
    // A directory keeps its own error, is_a_directory, instead of the general not_regular that the
    // FIFO and the device give.
    Case const cases[] = {
        { dir.path() / "fifo", regular, file_error::not_regular },
        { "/dev/zero", regular, file_error::not_regular },
        { dir.path() / "folder", regular, std::make_error_code(std::errc::is_a_directory) },
        { dir.path() / "ten", { .max_bytes = 9, .kind = Kind::RegularOnly },
            std::make_error_code(std::errc::file_too_large) },
        { dir.path() / "link", { .links = Links::Refuse, .kind = Kind::RegularOnly },
            std::error_code(ELOOP, std::system_category()) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = read_file(c.path, c.options);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.expected);
    }
    EXPECT_EQ(make_error_code(file_error::not_regular).message(), "not a regular file");
}

TEST(Files, a_new_file_never_replaces_or_follows_what_is_there)
{
    test::TempDir dir;
    auto const taken = dir.path() / "taken";
    std::ofstream(taken) << "kept";
    // The target does not exist, so a create that followed the link would bring it into being.
    fs::create_symlink(dir.path() / "target", dir.path() / "link");

    // The refusal must not depend on the flush mode, and the old content must survive both
    // attempts.
    for (auto flush : { Flush::None, Flush::ToDisk }) {
        EXPECT_EQ(write_new_file(taken, bytes_of("new"), flush), std::errc::file_exists);
        EXPECT_EQ(contents_of(taken), "kept");
    }
    // A dangling link still occupies its name, so the result is file_exists although nothing is at
    // the other end.
    EXPECT_EQ(write_new_file(dir.path() / "link", bytes_of("new")), std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir.path() / "target"));

    auto const fresh = dir.path() / "fresh";
    EXPECT_FALSE(write_new_file(fresh, bytes_of("content"), Flush::ToDisk));
    EXPECT_EQ(contents_of(fresh), "content");
    EXPECT_EQ(mode_of(fresh), 0600u);

    // Missing parents are reported, not created.
    EXPECT_EQ(write_new_file(dir.path() / "no-such-dir" / "file", bytes_of("x")), std::errc::no_such_file_or_directory);
}

TEST(Files, private_directories_are_made_0700_with_their_parents)
{
    test::TempDir dir;
    auto const nested = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_directories(nested).has_value());
    ASSERT_TRUE(create_private_directories(nested).has_value());  // existing is fine
    // The parents are checked as well as the leaf, since a wider mode on "a" would not show in the
    // mode of "c".
    for (auto const& path : { dir.path() / "a", dir.path() / "a" / "b", nested })
        EXPECT_EQ(mode_of(path), 0700u) << path;

    // A link that leads to an existing directory counts as existing here, unlike in the
    // open_directory_beneath cases further down.
    fs::create_symlink(nested, dir.path() / "to-c");
    EXPECT_TRUE(create_private_directories(dir.path() / "to-c").has_value());

    std::ofstream(dir.path() / "file") << "x";
    // The error names the component that blocked the walk, "file", and not the full path that was
    // asked for.
    auto blocked = create_private_directories(dir.path() / "file" / "sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().path, dir.path() / "file");
    EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);

    // The length 8 keeps the NUL inside the path. A system call would stop at it and make a
    // directory named "bad", so the path has to be rejected.
    auto with_nul = create_private_directories(fs::path(std::string("bad\0name", 8)));
    ASSERT_FALSE(with_nul.has_value());
    EXPECT_EQ(with_nul.error().code, std::errc::invalid_argument);
}

TEST(Files, an_atomic_write_replaces_the_file_whole_and_leaves_no_temporary)
{
    test::TempDir dir;
    auto const file = dir.path() / "settings";
    // The old text is longer than the new, so overwriting in place without truncation would leave
    // a visible tail.
    std::ofstream(file) << "old content, longer than the new";
    ::chmod(file.c_str(), 0644);

    ASSERT_TRUE(write_private_file_atomically(file, "new").has_value());
    EXPECT_EQ(contents_of(file), "new");
    // The result does not inherit the 0644 of the file it replaces.
    EXPECT_EQ(mode_of(file), 0600u);
    // Counts the directory entries: one means that only "settings" is left and no temporary beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto const orphan = dir.path() / "missing" / "settings";
    auto failed = write_private_file_atomically(orphan, "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to write " + orphan.string() + ": No such file or directory");
}

TEST(FilesBeneath, a_tree_is_opened_and_made_below_its_root_without_following_any_link)
{
    test::TempDir dir;
    fs::path const outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(dir.path() / "real-root" / "a");
    fs::create_directory_symlink(dir.path() / "real-root", dir.path() / "root");  // the root may be a link
    fs::path const root = dir.path() / "root";
    // This link leads out of the root. Following it would succeed, so only an explicit refusal
    // keeps the walk inside.
    fs::create_directory_symlink(outside, root / "a" / "linked");
    std::ofstream(root / "a" / "file") << "x";

    struct Case {
        char const* relative;
        Missing missing;
        std::error_code code;  // empty: opened
        // Relative to the root, and empty for rows that open. For failures it is the first
        // component that could not be passed: "a/linked/made" stops at "a/linked".
        char const* failed_at;
    };
    // Even "a/../a", which would end up inside the root again, is rejected at its ".." component.
    // The Create rows show that permission to make directories does not turn a link or a file into
    // something passable.
    Case const cases[] = {
        { "a", Missing::Fail, {}, "" },
        { "a/new/deeper", Missing::Create, {}, "" },
        { "a/linked", Missing::Fail, make_error_code(file_error::symbolic_link), "a/linked" },
        { "a/linked/made", Missing::Create, make_error_code(file_error::symbolic_link), "a/linked" },
        { "a/file/x", Missing::Create, std::make_error_code(std::errc::not_a_directory), "a/file" },
        { "a/missing", Missing::Fail, std::make_error_code(std::errc::no_such_file_or_directory), "a/missing" },
        { "a/../a", Missing::Fail, std::make_error_code(std::errc::invalid_argument), "a/.." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.relative);
        auto opened = open_directory_beneath(root, c.relative, c.missing);
        // A default error_code holds zero and tests false, which marks the rows that must open.
        if (!c.code) {
            ASSERT_TRUE(opened.has_value()) << opened.error().code.message();
            continue;
        }
        ASSERT_FALSE(opened.has_value());
        // Comparing messages leaves the error category unchecked, unlike the regular-only table
        // above.
        EXPECT_EQ(opened.error().code.message(), c.code.message());
        EXPECT_EQ(opened.error().path, root / c.failed_at);
    }
    struct stat info { };
    ASSERT_EQ(::stat((root / "a" / "new" / "deeper").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Shows that the refused "a/linked/made" left nothing behind the link.
    EXPECT_TRUE(fs::is_empty(outside));

    // Names inside an open directory never reach another one, nor through a link at the name.
    auto a = open_directory_beneath(root, "a", Missing::Fail);
    ASSERT_TRUE(a.has_value());
    for (char const* name : { "", ".", "..", "x/y", "../up" })
        EXPECT_EQ(create_new_file_at(*a, name).error(), std::errc::invalid_argument) << name;
    // The link occupies the name, so exclusive creation reports EEXIST; reading the same name
    // reports ELOOP, because the link is not followed.
    EXPECT_EQ(write_new_file_at(*a, "linked", {}).value(), EEXIST);
    EXPECT_EQ(read_file_at(*a, "linked").error().value(), ELOOP);
    EXPECT_FALSE(remove_file_at(*a, "linked"));  // the link goes, never its target
    EXPECT_TRUE(fs::is_directory(outside));
    // exists follows links, but the target was just seen to be there, so false means that the link
    // itself is gone.
    EXPECT_FALSE(fs::exists(root / "a" / "linked"));
}
