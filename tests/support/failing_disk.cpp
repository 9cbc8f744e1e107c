/*
 * Gives tests a disk that really runs out of space or turns read-only, and a rules file that tells
 * a host process which I/O faults to meet. A SmallDisk is mounted inside its own scratch
 * directory, filled, freed or remounted as the test asks, and unmounted by its destructor. The
 * ext4 kind depends on external programs started through run_program, while tmpfs is mounted by a
 * direct system call. FaultRules works without a mount: it swaps whole rules files and supplies
 * the environment entries that point a host at them.
 */
#include "failing_disk.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnu::test {

namespace {

// Every file made by fill starts with this name, and free_space removes entries by this prefix. A
// test file whose name starts the same way would be removed too.
constexpr char const* FILLER_NAME = "filler";

}

std::string mount_unavailable_reason()
{
    if (::geteuid() != 0)
        return "needs root to mount small file systems";
    return {};
}

// A program ended by a signal gives 128 plus the signal number, as shells do: SIGKILL (9) becomes
// 137.
Result<int> run_program(std::vector<std::string> const& argv)
{
    std::vector<char*> pointers;
    for (auto const& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    // The pointers borrow the strings in argv, which outlive the spawn call. The list must end
    // with a null pointer.
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of setting errno, so the message below
    // uses that return value.
    int const spawned = posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawned)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<std::unique_ptr<SmallDisk>> SmallDisk::mount(std::size_t bytes, DiskKind kind)
{
    std::unique_ptr<SmallDisk> disk(new SmallDisk());
    disk->m_kind = kind;
    // Set before anything is mounted, so the destructor tries to unmount even when a later step
    // here returns early.
    disk->m_mount_point = disk->m_scratch.path() / "disk";
    std::filesystem::create_directory(disk->m_mount_point);
    if (kind == DiskKind::Tmpfs) {
        auto options = fmt::format("size={},mode=0700", bytes);
        if (::mount("tmpfs", disk->m_mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return fail(fmt::format("mount tmpfs: {}", std::strerror(errno)));
        return disk;
    }
    auto image = disk->m_scratch.path() / "disk.img";
    {
        std::ofstream out(image, std::ios::binary);
        out.close();
        // Growing the empty file sets its length without writing the data, so the image usually
        // takes up little space until it is used.
        std::filesystem::resize_file(image, bytes);
    }
    // "-m 0" keeps no blocks back for root, and "-F" lets mkfs work on a regular file. TRY handles
    // a program that could not start; the comparison handles one that ran and failed.
    if (TRY(run_program({ "mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", image.string() })) != 0)
        return fail("mkfs.ext4 failed");
    if (TRY(run_program({ "mount", "-o", "loop", image.string(), disk->m_mount_point.string() })) != 0)
        return fail("mount -o loop failed");
    disk->m_image = image;
    ::chmod(disk->m_mount_point.c_str(), 0700);
    return disk;
}

// This body runs before m_scratch is destroyed, so the unmount comes before the directory holding
// the mount point goes.
SmallDisk::~SmallDisk()
{
    if (m_mount_point.empty())
        return;
    // A host that is still going down may hold files open: detach now, release when it is gone.
    if (::umount2(m_mount_point.c_str(), 0) != 0)
        ::umount2(m_mount_point.c_str(), MNT_DETACH);
}

Result<void> SmallDisk::fill()
{
    auto filler = m_mount_point / FILLER_NAME;
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(fmt::format("open filler: {}", std::strerror(errno)));
    std::vector<char> block(64 * 1024, 'x');
    // Ever smaller writes reach the last free block whatever the block size.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        // A short or failed write ends the inner loop and the size is halved, from 65536 down to
        // 1. With 40 KiB free, the first size cannot fit whole, and the smaller ones use up what
        // remains.
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) { }
    }
    ::fsync(fd);
    ::close(fd);
    // Empty files take inodes and no blocks: use those up as well, so nothing new can be made.
    for (int i = 0; i < 100000; ++i) {
        auto name = m_mount_point / fmt::format("{}-{}", FILLER_NAME, i);
        int made = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made < 0)
            break;
        ::close(made);
        // The check follows the creation, so at most 2002 empty files are made (0 to 2001).
        if (i > 2000)
            break;  // a file system with inodes to spare: blocks are what the tests need
    }
    ::sync();
    return {};
}

void SmallDisk::free_space()
{
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(m_mount_point, ignored)) {
        if (entry.path().filename().string().starts_with(FILLER_NAME))
            std::filesystem::remove(entry.path(), ignored);
    }
    ::sync();
}

Result<void> SmallDisk::remount(bool read_only)
{
    // A remount replaces the mount's flags, so nosuid and nodev must be given again or they would
    // be lost.
    unsigned long const flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    if (::mount(nullptr, m_mount_point.c_str(), nullptr, flags, nullptr) != 0)
        return fail(fmt::format("remount: {}", std::strerror(errno)));
    return {};
}

// Writes an empty rule set at once, so the rules file exists before any host is pointed at it.
FaultRules::FaultRules()
    : m_file(m_dir.path() / "rules")
{
    clear();
}

void FaultRules::set(std::vector<std::string> const& rules)
{
    auto temporary = m_dir.path() / fmt::format("rules.{}", ++m_generation);
    {
        // The inner block closes the stream before the rename, so the buffered rules are written
        // out before the file takes its final name.
        std::ofstream out(temporary);
        for (auto const& rule : rules)
            out << rule << '\n';
    }
    std::filesystem::rename(temporary, m_file);
}

std::vector<std::string> FaultRules::environment() const
{
    // These are "NAME=VALUE" strings, the form HeadlessOptions::extra_env takes.
    return { std::string("LD_PRELOAD=") + TARNU_IO_FAULT_SHIM, "TARNU_IO_FAULTS=" + m_file.string() };
}

std::string file_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}
