// After logout, a real headless host that was signed in, unlocked, enrolled and synchronizing
// with a peer holds none of its secrets anywhere in its memory: read through /proc/PID/mem while
// it still runs.
#include "base/random.h"
#include "child_process.h"
#include "database/open.h"
#include "headless_client.h"
#include "headless_session.h"
#include "sync_hosts.h"
#include "temp_dir.h"
#include "tools/fake_server/package_writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Where one secret was found: the mapping's line in /proc/PID/maps, the offset in it and the
// printable bytes around it (which tell whose buffer it was).
struct Found {
    std::string mapping;
    std::uint64_t offset;
    std::string around;
};

std::string printable(std::string_view bytes, std::size_t at)
{
    std::string text;
    for (std::size_t i = at > 160 ? at - 160 : 0; i < std::min(bytes.size(), at + 160); ++i)
        text += bytes[i] >= 32 && bytes[i] < 127 ? bytes[i] : '.';
    return text;
}

// Every readable mapping of the process, searched for each of `needles`; one list per needle.
// Fails when the memory cannot be read at all (no permission).
Result<std::vector<std::vector<Found>>> scan_memory(pid_t pid, std::vector<std::string> const& needles)
{
    std::ifstream maps(fmt::format("/proc/{}/maps", pid));
    if (!maps)
        return fail(std::string("cannot read the maps"));
    int const memory = ::open(fmt::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return fail(fmt::format("cannot open the memory: {}", std::strerror(errno)));
    std::vector<std::vector<Found>> found(needles.size());
    std::size_t read_bytes = 0;
    std::string line;
    std::vector<char> region;
    while (std::getline(maps, line)) {
        std::uint64_t start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3 || permissions[0] != 'r')
            continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
            continue;
        region.resize(end - start);
        std::size_t got = 0;
        while (got < region.size()) {
            ssize_t const n = ::pread(memory, region.data() + got, region.size() - got, static_cast<off_t>(start + got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        read_bytes += got;
        std::string_view const bytes(region.data(), got);
        for (std::size_t i = 0; i < needles.size(); ++i)
            for (auto at = bytes.find(needles[i]); at != std::string_view::npos; at = bytes.find(needles[i], at + 1))
                found[i].push_back({ line, at, printable(bytes, at) });
    }
    ::close(memory);
    if (read_bytes == 0)
        return fail(std::string("no memory could be read"));
    return found;
}

// The fake server's accounts; the scanned one's password occurs in no other text.
constexpr char const* LISTENER_EMAIL = "demo@tarnu.example";
constexpr char const* LISTENER_PASSWORD = "demo";
constexpr char const* SCANNED_EMAIL = "careful@tarnu.example";
constexpr char const* SIGN_IN_PASSWORD = "pw-Xq7-never-written-9Kd";
constexpr char const* DATABASE_PASSWORD = "db-Rk2 lantern orchard 6Pe";
constexpr char const* PASSPHRASE = "pp-Jd9 enrollment cobalt 4Ns";

class HeadlessMemory : public SyncHostsSuite {
protected:
    struct Device : SyncHostDevice {
        using SyncHostDevice::SyncHostDevice;
        std::string token;
    };

    // Starts the host, signs in with the device's password, unlocks and enrolls.
    void launch_with(Device& device, std::string const& database_password)
    {
        start_device(device);
        if (HasFatalFailure())
            return;
        auto login = device.client->call("login", { { "email", device.email }, { "password", device.password } });
        ASSERT_TRUE(login && login->ok) << (login ? login->error : login.error());
        device.token = login->value.get<std::string>();
        device.ok("unlock_database", { { "password", database_password } });
        // The import takes the file away: each device gets a copy.
        auto const copy = m_files.path() / ("copy-" + device.email + ".tarnu");
        fs::copy_file(m_package, copy, fs::copy_options::overwrite_existing);
        device.ok("import_enrollment_package", { { "passphrase", PASSPHRASE }, { "filePath", copy.string() } });
        for (auto const& byte : device.ok("get_salt"))
            device.salt.push_back(byte.get<std::uint8_t>());
    }

    void SetUp() override
    {
        m_spec.organization_id = "org-demo";
        m_spec.passphrase = PASSPHRASE;
        fill_random(m_spec.key);
        m_spec.memory_kib = 19456;
        m_spec.passes = 2;
        m_package = m_files.path() / "org.tarnu";
        write_enrollment_package_file(m_package, m_spec);
    }

    // Whether the scanned device's engine found its peer, or only ever dialed an address where
    // nothing listens.
    enum class Peer { Reached, NeverReached };
    std::vector<std::pair<std::string, std::vector<Found>>> scan_after_logout(Peer);

    EnrollmentPackageSpec m_spec;
    fs::path m_package;
};

// One whole session: two devices signed in, unlocked and enrolled, a change travelling each way
// through their engines (or the scanned one's engine dialing where nobody answers), then logout on
// the scanned device; then every readable mapping of the scanned host, searched for each secret it
// was handed or made. Each entry: what, and where.
std::vector<std::pair<std::string, std::vector<Found>>> HeadlessMemory::scan_after_logout(Peer peer)
{
    Device listener(LISTENER_EMAIL, LISTENER_PASSWORD, true);
    Device scanned(SCANNED_EMAIL, SIGN_IN_PASSWORD, false);
    launch_with(listener, "db-listener-unscanned");
    launch_with(scanned, DATABASE_PASSWORD);
    EXPECT_GE(scanned.token.size(), 16u);
    start_engine(listener, listener);
    json const person = { { "name", "Ann" }, { "surname", "Lee" }, { "email", nullptr }, { "phone", nullptr },
        { "data", json::object() } };
    if (peer == Peer::Reached) {
        start_engine(scanned, listener);
        // A change travels both ways, so the scanned host ran the handshake and a session with its
        // organization key, and the engine is running when the agent logs out.
        scanned.ok("insert_debtor", { { "input", person } });
        listener.ok("insert_debtor", { { "input", person } });
        EXPECT_TRUE(eventually([&] { return listener.debtor_count() == 2 && scanned.debtor_count() == 2; }))
            << listener.debtor_count() << " " << scanned.debtor_count();
    } else {
        // Nothing listens on the discard port: the engine holds its key and only ever retries.
        scanned.ok("start_sync_engine", { { "manualOverride", "127.0.0.1:9" } });
        scanned.ok("insert_debtor", { { "input", person } });
        EXPECT_TRUE(eventually([&] { return scanned.status() == "offline"; })) << scanned.status();
        std::this_thread::sleep_for(std::chrono::seconds(2));  // through a retry or two
    }
    EXPECT_NE(scanned.status(), "disabled");

    auto const key_text = derive_db_key(DATABASE_PASSWORD, scanned.salt);
    EXPECT_TRUE(key_text) << key_text.error();
    scanned.ok("logout");
    EXPECT_EQ(scanned.status(), "disabled");
    // The agent comes back later: signs in, unlocks (the engine starts again) and logs out. A
    // later request overwrites an earlier one's bytes only as far as it reaches: these requests
    // put their secret far into a long line (blanks are JSON), and only shorter ones follow.
    scanned.client->send_line(fmt::format(R"({{"cmd":"login","id":9001,"args":{{"email":"{}",{}"password":"{}"}}}})",
        SCANNED_EMAIL, std::string(300, ' '), SIGN_IN_PASSWORD));
    auto again = scanned.client->wait_reply(9001);
    EXPECT_TRUE(again && again->ok) << (again ? again->error : again.error());
    std::string const second_token = again && again->ok ? again->value.get<std::string>() : "no token";
    scanned.client->send_line(fmt::format(
        R"({{"cmd":"unlock_database","id":9002,"args":{{{}"password":"{}"}}}})", std::string(150, ' '), DATABASE_PASSWORD));
    auto unlocked = scanned.client->wait_reply(9002);
    EXPECT_TRUE(unlocked && unlocked->ok) << (unlocked ? unlocked->error : unlocked.error());
    EXPECT_TRUE(eventually([&] { return scanned.status() != "disabled"; }));
    scanned.ok("logout");

    std::vector<std::pair<std::string, std::string>> const secrets = {
        { "organization key", std::string(m_spec.key.begin(), m_spec.key.end()) },
        { "session token", scanned.token },
        { "second session token", second_token },
        { "sign-in password", SIGN_IN_PASSWORD },
        { "database password", DATABASE_PASSWORD },
        { "enrollment passphrase", PASSPHRASE },
        { "database key text", key_text.value_or("no key text") },
    };
    std::vector<std::string> needles;
    for (auto const& secret : secrets)
        needles.push_back(secret.second);
    // The scan must see what it looks for: the listener, still signed in, holds its key and token.
    auto const control = scan_memory(listener.client->pid(), { needles[0], listener.token });
    if (!control) {
        ADD_FAILURE() << control.error();
        return {};
    }
    EXPECT_FALSE((*control)[0].empty()) << "the scan does not find a key the listener holds";
    EXPECT_FALSE((*control)[1].empty()) << "the scan does not find a token the listener holds";

    auto found = scan_memory(scanned.client->pid(), needles);
    if (!found) {
        ADD_FAILURE() << found.error();
        return {};
    }
    std::vector<std::pair<std::string, std::vector<Found>>> result;
    for (std::size_t i = 0; i < secrets.size(); ++i)
        result.emplace_back(secrets[i].first, std::move((*found)[i]));
    return result;
}

void expect_gone(std::vector<std::pair<std::string, std::vector<Found>>> const& scan,
    std::vector<std::string> const& secrets)
{
    ASSERT_FALSE(scan.empty());
    for (auto const& [what, places] : scan) {
        if (std::find(secrets.begin(), secrets.end(), what) == secrets.end())
            continue;
        std::string where;
        for (auto const& place : places)
            where += fmt::format("\n  at +{:#x} of {}\n  in [{}]", place.offset, place.mapping, place.around);
        EXPECT_TRUE(places.empty()) << "the " << what << " is still in memory " << places.size() << " time(s):" << where;
    }
}

std::vector<std::string> const KEYS_AND_PASSWORDS = { "organization key", "sign-in password", "database password",
    "enrollment passphrase", "database key text" };
std::vector<std::string> const TOKENS = { "session token", "second session token" };

TEST_F(HeadlessMemory, after_logout_no_key_or_password_is_left_in_the_hosts_memory)
{
    if (getuid() != 0)
        GTEST_SKIP() << "reading another process's memory needs root here";
    expect_gone(scan_after_logout(Peer::Reached), KEYS_AND_PASSWORDS);
}

TEST_F(HeadlessMemory, after_logout_no_session_token_is_left_in_the_hosts_memory)
{
    if (getuid() != 0)
        GTEST_SKIP() << "reading another process's memory needs root here";
    expect_gone(scan_after_logout(Peer::Reached), TOKENS);
}

TEST_F(HeadlessMemory, after_logout_an_engine_that_never_reached_a_peer_left_no_secret)
{
    if (getuid() != 0)
        GTEST_SKIP() << "reading another process's memory needs root here";
    auto const scan = scan_after_logout(Peer::NeverReached);
    expect_gone(scan, KEYS_AND_PASSWORDS);
    expect_gone(scan, TOKENS);
}

// The host leaves no core file whatever ends it.
TEST_F(HeadlessMemory, the_host_writes_no_core_file)
{
    auto host = start_host();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->call("sync_engine_status"));  // running main, past its first lines
    std::ifstream limits(fmt::format("/proc/{}/limits", host->pid()));
    std::string line, core;
    while (std::getline(limits, line))
        if (line.starts_with("Max core file size"))
            core = line;
    std::istringstream fields(core.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << core;
    EXPECT_EQ(hard, "0") << core;
}

}
}
