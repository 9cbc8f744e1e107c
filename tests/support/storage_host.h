// storage_host: a headless host whose data directory lies on a small file system of the test's
// own (a tmpfs, or a loop-mounted ext4 image), with the I/O fault shim loaded when asked, signed in
// at the suite's fake organization server. Files are read back after the host has gone.
// Thread safety: used from the test thread only.
#pragma once

#include "failing_disk.h"
#include "headless_session.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tarnu::test {

inline constexpr char const* STORAGE_PASSWORD = "pw";

enum class Shim { Off, On };

class StorageHostSuite : public HeadlessSuite {
protected:
    // Mounts the disk; a test that cannot mount here is skipped.
    void SetUp() override;
    void TearDown() override;

    // Starts a host on the disk (with the shim obeying m_rules when asked).
    void launch(Shim = Shim::Off);
    // Signs in (the demo account) and unlocks with STORAGE_PASSWORD; both must succeed.
    void sign_in_and_unlock();
    // Ends the host (stdin closed, exit awaited) or kills it with SIGKILL.
    void finish();
    void kill_host();

    HeadlessReply call(std::string const& command, nlohmann::json args = nlohmann::json::object());
    nlohmann::json ok(std::string const& command, nlohmann::json args = nlohmann::json::object());
    // A new debtor's id.
    std::string insert_debtor(std::string const& name);

    std::filesystem::path app_dir() const { return m_disk->path() / "com.tarnu.agent"; }
    std::filesystem::path settings_file() const { return app_dir() / "settings.dat"; }
    std::filesystem::path database_file() const { return app_dir() / "data" / "tarnu-agent.db"; }
    // settings.dat parsed; a discarded value when it does not parse.
    nlohmann::json settings() const;
    // Writes settings.dat directly (the host must not be running).
    void write_settings(nlohmann::json const&) const;
    // A debtor's files directory in the data directory.
    std::filesystem::path debtor_dir(std::string const& id) const
    {
        return app_dir() / "data" / "files" / "debtors" / id;
    }
    // The names in a directory, sorted (none when it is missing).
    static std::vector<std::string> names_in(std::filesystem::path const& directory);
    // A file holding `bytes`, outside the disk, for a command to read (a photo's source, say).
    std::filesystem::path source_file(std::string const& name, std::string const& bytes) const;
    // The names in the data directory that start with `prefix`.
    std::vector<std::string> names_starting(std::string const& prefix) const;
    std::string host_stderr() const;

    std::size_t m_disk_bytes { 32 * 1024 * 1024 };
    DiskKind m_disk_kind { DiskKind::Tmpfs };
    std::unique_ptr<SmallDisk> m_disk;
    FaultRules m_rules;
    TempDir m_config_home;
    TempDir m_logs;
    std::unique_ptr<HeadlessClient> m_host;
};

}
