// failing_disk: real file systems that fail, made by a test and removed after it: a small tmpfs
// (or a loop-mounted ext4 image) that can be filled to its last block or remounted read-only,
// and the rules file of the I/O fault shim (tests/storage/io_fault_shim.c) that a host loads
// with LD_PRELOAD.
//
// Mounting needs root: tests call skip_unless_root() first, which skips them cleanly elsewhere.
// Thread safety: used from the test thread only.
#pragma once

#include "base/result.h"
#include "temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnu::test {

// Why a test that needs mounts cannot run here, or empty when it can.
std::string mount_unavailable_reason();

#define SKIP_UNLESS_MOUNTS_ALLOWED()                                                                                   \
    do {                                                                                                               \
        if (auto reason_ = ::tarnu::test::mount_unavailable_reason(); !reason_.empty())                                \
            GTEST_SKIP() << reason_;                                                                                   \
    } while (0)

enum class DiskKind { Tmpfs, Ext4WithSmallBlocks };

class SmallDisk {
public:
    // A fresh file system of `bytes` mounted on a new directory. Ext4WithSmallBlocks is an image
    // formatted with 1 KiB blocks, as mkfs.ext4 makes small file systems.
    [[nodiscard]] static Result<std::unique_ptr<SmallDisk>> mount(std::size_t bytes, DiskKind = DiskKind::Tmpfs);
    ~SmallDisk();
    SmallDisk(SmallDisk const&) = delete;

    std::filesystem::path const& path() const { return m_mount_point; }

    // Writes a filler file until the file system refuses another byte.
    [[nodiscard]] Result<void> fill();
    // Removes the filler again.
    void free_space();
    [[nodiscard]] Result<void> remount(bool read_only);

private:
    SmallDisk() = default;

    TempDir m_scratch;  // the mount point and the ext4 image live here, outside the disk
    std::filesystem::path m_mount_point;
    std::optional<std::filesystem::path> m_image;
    DiskKind m_kind { DiskKind::Tmpfs };
};

// The rules file a host under the shim reads (see io_fault_shim.c for the format). Rules are
// replaced atomically, so a running host sees either the old set or the new one.
class FaultRules {
public:
    FaultRules();
    void set(std::vector<std::string> const& rules);
    void clear() { set({}); }
    // LD_PRELOAD and TARNU_IO_FAULTS for a host that should obey these rules.
    std::vector<std::string> environment() const;

private:
    TempDir m_dir;
    std::filesystem::path m_file;
    int m_generation { 0 };
};

// Runs a program with these arguments and waits; its exit status (or the failure to start).
[[nodiscard]] Result<int> run_program(std::vector<std::string> const& argv);

// The whole file as text ("" when it cannot be read).
std::string file_text(std::filesystem::path const&);

}
