// A real listening headless host with a client connected to its sync port that never says a
// word: stop_sync_engine and logout return at once instead of waiting out the handshake limit.
#include "child_process.h"
#include "headless_client.h"
#include "headless_session.h"
#include "raw_socket.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SyncStop : public HeadlessSuite {
protected:
    json ok(std::string const& command, json args = json::object())
    {
        auto reply = m_host->call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        if (!reply)
            return nullptr;
        EXPECT_TRUE(reply->ok) << command << " failed: " << reply->error;
        return reply->value;
    }

    std::string status()
    {
        auto reply = m_host->call("sync_engine_status");
        return reply && reply->ok ? reply->value.get<std::string>() : "";
    }

    // A listening host, signed in, unlocked and enrolled; its engine runs. Returns its sync port.
    std::uint16_t start_listening_host()
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.data_home = m_data.path();
        options.config_home = m_config.path();
        options.stderr_file = m_config.path() / "stderr.txt";
        options.arguments = { "--sync-listen", "127.0.0.1:0" };
        auto client = HeadlessClient::start(options);
        if (!client) {
            ADD_FAILURE() << client.error();
            return 0;
        }
        m_host = std::move(*client);
        std::string address;
        for (int i = 0; i < 200 && address.empty(); ++i) {
            std::ifstream in(*options.stderr_file);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("listening on ", 0) == 0)
                    address = line.substr(13);
            }
            if (address.empty())
                std::this_thread::sleep_for(50ms);
        }
        ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        ok("unlock_database", { { "password", "pw" } });
        auto package = m_config.path() / "org.tarnu";
        auto written = write_server_package(package, "phrase");
        EXPECT_TRUE(written) << written.error();
        ok("import_enrollment_package", { { "passphrase", "phrase" }, { "filePath", package.string() } });
        if (status() == "disabled")
            ok("start_sync_engine");
        EXPECT_NE(address, "");
        return address.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }

    // How long `command` takes while a silent client holds the engine's accepted connection.
    std::chrono::milliseconds timed_with_silent_client(std::uint16_t port, std::string const& command)
    {
        RawSocket silent(port);
        std::this_thread::sleep_for(500ms);  // accepted, waiting for the handshake's first frame
        auto started = Clock::now();
        ok(command);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }

    TempDir m_data;
    TempDir m_config;
    std::unique_ptr<HeadlessClient> m_host;
};

TEST_F(SyncStop, stop_and_logout_return_promptly_while_a_silent_client_is_connected)
{
    auto port = start_listening_host();
    ASSERT_NE(port, 0);
    // About a second; the fault held the command thread for the 15 s handshake limit.
    auto stop = timed_with_silent_client(port, "stop_sync_engine");
    EXPECT_LT(stop, 3s) << stop.count() << " ms";
    EXPECT_EQ(status(), "disabled");

    ok("start_sync_engine");
    auto logout = timed_with_silent_client(port, "logout");
    EXPECT_LT(logout, 3s) << logout.count() << " ms";
}

}
}
