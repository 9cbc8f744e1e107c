/*
 * Runs a headless host process against a small mounted disk and lets tests drive it and inspect
 * what it leaves there. SetUp mounts the disk, launch starts the host on it, call and ok send
 * commands, and finish or kill_host ends it. The command helpers need a launched host, and the
 * helpers that read the data directory need the disk still held.
 */
#include "storage_host.h"

#include <algorithm>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>

namespace tarnu::test {

using nlohmann::json;

void StorageHostSuite::SetUp()
{
    SKIP_UNLESS_MOUNTS_ALLOWED();
    // Size and kind are read here, so a suite that wants another disk must set both members before
    // this runs.
    auto disk = SmallDisk::mount(m_disk_bytes, m_disk_kind);
    ASSERT_TRUE(disk) << disk.error();
    m_disk = std::move(*disk);
}

void StorageHostSuite::TearDown()
{
    // The host keeps its data on the disk, so it has to be gone before the disk is released.
    if (m_host)
        kill_host();
    m_disk.reset();
}

void StorageHostSuite::launch(Shim shim)
{
    HeadlessOptions options;
    options.server_url = s_url;
    options.data_home = m_disk->path();
    options.config_home = m_config_home.path();
    // The log lies outside the small disk, so it takes none of its space and does not depend on
    // the mount.
    options.stderr_file = m_logs.path() / "stderr.txt";
    // With the shim off the host never receives this environment, so m_rules has no effect on it.
    if (shim == Shim::On)
        options.extra_env = m_rules.environment();
    auto client = HeadlessClient::start(options);
    ASSERT_TRUE(client) << client.error();
    m_host = std::move(*client);
}

void StorageHostSuite::sign_in_and_unlock()
{
    ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    ok("unlock_database", { { "password", STORAGE_PASSWORD } });
}

void StorageHostSuite::finish()
{
    ASSERT_TRUE(m_host);
    auto status = m_host->finish();
    // EXPECT rather than ASSERT, so that a failed exit still reaches the reset and TearDown does
    // not try to kill the host again.
    EXPECT_TRUE(status) << status.error();
    m_host.reset();
}

// SIGKILL gives the host no chance to flush or clean up. The exit is awaited before the handle is
// dropped, so files read afterwards are no longer being written.
void StorageHostSuite::kill_host()
{
    ::kill(m_host->pid(), SIGKILL);
    (void)m_host->wait_exit();
    m_host.reset();
}

HeadlessReply StorageHostSuite::call(std::string const& command, json args)
{
    return expect_reply(*m_host, command, std::move(args));
}

json StorageHostSuite::ok(std::string const& command, json args)
{
    return expect_ok(*m_host, command, std::move(args));
}

std::string StorageHostSuite::insert_debtor(std::string const& name)
{
    auto debtor
        = ok("insert_debtor", { { "input", { { "name", name }, { "surname", "Disk" }, { "data", nullptr } } } });
    return debtor.is_object() ? debtor.value("id", "") : "";
}

json StorageHostSuite::settings() const { return json::parse(file_text(settings_file()), nullptr, false); }

void StorageHostSuite::write_settings(json const& values) const
{
    std::ofstream out(settings_file(), std::ios::trunc);
    out << values.dump(2);
}

std::vector<std::string> StorageHostSuite::names_in(std::filesystem::path const& directory)
{
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code a missing directory gives an empty range instead of an exception.
    for (auto const& entry : std::filesystem::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets a test compare with a fixed list.
    // names_starting does not sort.
    std::sort(names.begin(), names.end());
    return names;
}

std::filesystem::path StorageHostSuite::source_file(std::string const& name, std::string const& bytes) const
{
    auto path = m_logs.path() / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

std::vector<std::string> StorageHostSuite::names_starting(std::string const& prefix) const
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(app_dir(), ignored)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix))
            names.push_back(name);
    }
    return names;
}

std::string StorageHostSuite::host_stderr() const { return file_text(m_logs.path() / "stderr.txt"); }

}
