// sync_hosts: devices of one organization as real headless hosts, for the suites that run them
// against each other: a device's data and config homes outlive the processes run on them, so a
// test can kill a host, start it again on the same files, and read those files afterwards.
//
// Thread safety: the test thread drives the devices.
#pragma once

#include "database/open.h"
#include "eventually.h"
#include "headless_client.h"
#include "headless_session.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnu::test {

// Polls until the condition holds or the limit passes (a hang guard, not a timing check).

// One device. Its database password is "pw".
struct SyncHostDevice {
    SyncHostDevice(std::string email, std::string password, bool listens)
        : email(std::move(email))
        , password(std::move(password))
        , listens(listens)
    {
    }

    std::string email;
    std::string password;
    bool listens;
    TempDir data_home;
    TempDir config_home;
    std::string listen_address { "127.0.0.1:0" };
    std::vector<std::string> arguments;  // more flags for the host, e.g. {"--sync-announce", ...}
    bool discovers { false };            // a dialer that finds its peer through the organization server
    std::string server_url;              // the organization server as this host reaches it (e.g.
                                         // through a slow link); the suite's when empty
    std::unique_ptr<HeadlessClient> client;
    std::vector<std::uint8_t> salt;
    int runs { 0 };

    nlohmann::json ok(std::string const& command, nlohmann::json args = nlohmann::json::object())
    {
        auto reply = client->call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        if (!reply)
            return nullptr;
        EXPECT_TRUE(reply->ok) << command << " failed: " << reply->error;
        return reply->value;
    }
    std::int64_t debtor_count()
    {
        auto reply = client->call("get_debtor_count");
        return reply && reply->ok ? reply->value.get<std::int64_t>() : -1;
    }
    std::string status()
    {
        auto reply = client->call("sync_engine_status");
        return reply && reply->ok ? reply->value.get<std::string>() : "";
    }
    std::filesystem::path stderr_path() const
    {
        return config_home.path() / ("stderr-" + std::to_string(runs) + ".txt");
    }
    std::filesystem::path database_file() const
    {
        return data_home.path() / "com.tarnu.agent" / "data" / "tarnu-agent.db";
    }

    // The address from the first run's "listening on HOST:PORT" line; later runs bind it again.
    std::string read_listen_address()
    {
        std::string found;
        eventually(
            [&] {
                std::ifstream in(stderr_path());
                std::string line;
                while (std::getline(in, line)) {
                    if (line.rfind("listening on ", 0) == 0) {
                        found = line.substr(13);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(10));
        return found;
    }

    void kill_hard()
    {
        ::kill(client->pid(), SIGKILL);
        auto ended = client->wait_exit();
        EXPECT_TRUE(ended && *ended == -1) << "not ended by the signal";
        client.reset();
    }

    // The key text the host derives from its password and salt.
    DbKey key() const
    {
        auto derived = derive_db_key("pw", salt);
        if (!derived)
            throw std::runtime_error(derived.error());
        return *derived;
    }

    // The device's database, opened in this process (beside the host, or after it ended).
    Connection open_database() const
    {
        StoragePaths paths;
        paths.base_dir = data_home.path() / "com.tarnu.agent";
        auto connection = init_db(paths, key());
        if (!connection)
            throw std::runtime_error(connection.error());
        return std::move(*connection);
    }
};

// A suite of devices signed in at the suite's fake server and enrolled with one package.
class SyncHostsSuite : public HeadlessSuite {
protected:
    // Starts a host on the device's homes, and learns the address it listens on; not signed in.
    void start_device(SyncHostDevice& device)
    {
        ++device.runs;
        HeadlessOptions options;
        options.server_url = device.server_url.empty() ? s_url : device.server_url;
        options.data_home = device.data_home.path();
        options.config_home = device.config_home.path();
        options.stderr_file = device.stderr_path();
        if (device.listens)
            options.arguments = { "--sync-listen", device.listen_address };
        options.arguments.insert(options.arguments.end(), device.arguments.begin(), device.arguments.end());
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        device.client = std::move(*client);
        if (device.listens && device.listen_address.ends_with(":0"))
            device.listen_address = device.read_listen_address();
    }

    // Starts a host on the device's homes, signs in and unlocks.
    void launch(SyncHostDevice& device)
    {
        start_device(device);
        if (HasFatalFailure())
            return;
        device.ok("login", { { "email", device.email }, { "password", device.password } });
        device.ok("unlock_database", { { "password", "pw" } });
    }

    // Runs the device's engine: an unlocked, enrolled host has started it already, dialing through
    // discovery; a dialing device is pointed at the listening one instead, unless it discovers.
    static void start_engine(SyncHostDevice& device, SyncHostDevice const& listening)
    {
        if (device.listens || device.discovers) {
            if (device.status() == "disabled")
                device.ok("start_sync_engine");
            return;
        }
        device.ok("stop_sync_engine");
        device.ok("start_sync_engine", { { "manualOverride", listening.listen_address } });
    }

    void enroll(SyncHostDevice& device)
    {
        auto copy = m_files.path() / ("copy-" + device.email + "-" + std::to_string(device.runs) + ".tarnu");
        std::filesystem::copy_file(package(), copy, std::filesystem::copy_options::overwrite_existing);
        device.ok("import_enrollment_package", { { "passphrase", "phrase" }, { "filePath", copy.string() } });
        for (auto const& byte : device.ok("get_salt"))
            device.salt.push_back(byte.get<std::uint8_t>());
    }

    std::filesystem::path package()
    {
        auto path = m_files.path() / "org.tarnu";
        if (!std::filesystem::exists(path)) {
            auto written = write_server_package(path, "phrase");
            EXPECT_TRUE(written) << written.error();
        }
        return path;
    }

    TempDir m_files;
};

}
