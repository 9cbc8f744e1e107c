// A real headless host whose name lookups never answer (a resolver that takes a minute to give
// up): stop_sync_engine, logout and exit return promptly while the engine waits on a lookup of
// its peer's name or of the organization server's.
#include "headless_client.h"
#include "headless_session.h"
#include "private_resolver.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Queries to the resolver wait 30 s, twice: a lookup that is awaited holds a minute.
ResolverSetup const SILENT_RESOLVER { .resolv_conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n",
    .own_network = true };
constexpr char const* PEER_NAME = "peer.tarnu.test:7000";
constexpr char const* SERVER_NAME = "https://sync.tarnu.test";
// Long enough for the engine to be inside the lookup.
constexpr auto INTO_THE_LOOKUP = 1s;

class SyncLookup : public HeadlessSuite {
protected:
    // A host on this suite's homes, pointed at `server_url`.
    void start(std::string const& server_url)
    {
        HeadlessOptions options;
        options.server_url = server_url;
        options.data_home = m_data.path();
        options.config_home = m_config.path();
        auto client = HeadlessClient::start(options);
        ASSERT_TRUE(client) << client.error();
        m_host = std::move(*client);
    }

    // Signed in at the suite's server, unlocked and enrolled.
    void sign_in_and_enroll()
    {
        expect_ok(*m_host, "login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        expect_ok(*m_host, "unlock_database", { { "password", "pw" } });
        auto package = m_config.path() / "org.tarnu";
        auto written = write_server_package(package, "phrase");
        ASSERT_TRUE(written) << written.error();
        expect_ok(
            *m_host, "import_enrollment_package", { { "passphrase", "phrase" }, { "filePath", package.string() } });
    }

    // How long `command` takes.
    std::chrono::milliseconds timed(std::string const& command)
    {
        auto started = Clock::now();
        expect_ok(*m_host, command);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }

    std::chrono::milliseconds timed_exit()
    {
        auto started = Clock::now();
        auto status = m_host->finish(120s);
        EXPECT_TRUE(status) << status.error();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }

    // The engine, started as asked; one that started by itself at unlock or enrollment is
    // stopped first.
    void start_dialing(json args = json::object())
    {
        auto status = expect_reply(*m_host, "sync_engine_status");
        if (status.ok && status.value != "disabled")
            expect_ok(*m_host, "stop_sync_engine");
        expect_ok(*m_host, "start_sync_engine", std::move(args));
        std::this_thread::sleep_for(INTO_THE_LOOKUP);
    }

    TempDir m_data;
    TempDir m_config;
    std::unique_ptr<HeadlessClient> m_host;
};

TEST_F(SyncLookup, a_peer_name_that_never_resolves_holds_neither_stop_logout_nor_exit)
{
    TARNU_WITH_PRIVATE_RESOLVER(SILENT_RESOLVER);
    ASSERT_NO_FATAL_FAILURE(start(s_url));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_enroll());
    json dial_peer = { { "manualOverride", PEER_NAME } };

    start_dialing(dial_peer);
    auto stop = timed("stop_sync_engine");
    EXPECT_LT(stop, 2s) << stop.count() << " ms";

    start_dialing(dial_peer);
    auto logout = timed("logout");
    EXPECT_LT(logout, 2s) << logout.count() << " ms";

    expect_ok(*m_host, "login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    expect_ok(*m_host, "unlock_database", { { "password", "pw" } });
    start_dialing(dial_peer);
    auto exit = timed_exit();
    EXPECT_LT(exit, 2s) << exit.count() << " ms";
}

// The organization server's name: discovery waits on it, and so does the unregistration that a
// stop and a logout send, within its own limit.
TEST_F(SyncLookup, a_server_name_that_never_resolves_holds_neither_stop_logout_nor_exit)
{
    TARNU_WITH_PRIVATE_RESOLVER(SILENT_RESOLVER);
    ASSERT_NO_FATAL_FAILURE(start(s_url));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_enroll());
    auto finished = m_host->finish(120s);
    ASSERT_TRUE(finished) << finished.error();

    // The same device, signed in, now told the server is at a name that never resolves.
    ASSERT_NO_FATAL_FAILURE(start(SERVER_NAME));
    expect_ok(*m_host, "unlock_database", { { "password", "pw" } });
    start_dialing();
    auto stop = timed("stop_sync_engine");
    EXPECT_LT(stop, 2s) << stop.count() << " ms";

    start_dialing();
    auto exit = timed_exit();
    EXPECT_LT(exit, 2s) << exit.count() << " ms";

    ASSERT_NO_FATAL_FAILURE(start(SERVER_NAME));
    expect_ok(*m_host, "unlock_database", { { "password", "pw" } });
    start_dialing();
    auto logout = timed("logout");
    EXPECT_LT(logout, 2s) << logout.count() << " ms";
}

}
}
