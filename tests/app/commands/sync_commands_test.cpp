// Two real headless hosts of one organization, enrolled with one package written by the fake
// organization server: one listens for peers, the other dials it.
#include "child_process.h"
#include "eventually.h"
#include "headless_client.h"
#include "headless_session.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tarnu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// Checks the sync engine from outside, by sending commands to one or two host processes and
// polling their status and records until they reach the expected state. A host has to be signed
// in, unlocked and enrolled, in that order, before its engine will start. Each host imports its
// own copy of a package, because a successful import deletes the file. The port of a listening
// host is known only at run time, so it is read from that host's stderr file and handed to the
// dialing host as the manual address.
class SyncCommands : public HeadlessSuite {
protected:
    // Can be moved but not copied, since it owns its client. The client is null when the start
    // failed, so tests assert it before the first call.
    struct Host {
        std::unique_ptr<HeadlessClient> client;
        std::filesystem::path stderr_path;

        // Only a call that got no reply fails the test here. A reply carrying a command error is
        // returned as it is, so that callers can compare its text.
        HeadlessReply call(std::string const& command, json args = json::object())
        {
            auto reply = client->call(command, std::move(args));
            EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
            return reply ? *reply : HeadlessReply {};
        }
        json ok(std::string const& command, json args = json::object())
        {
            auto reply = call(command, std::move(args));
            EXPECT_TRUE(reply.ok) << command << " failed: " << reply.error;
            return reply.value;
        }
        // get() throws if the value is not a string, so a call without a usable reply does not
        // pass for a status.
        std::string status() { return call("sync_engine_status").value.get<std::string>(); }
        std::vector<std::string> names()
        {
            std::vector<std::string> names;
            auto debtors = call("get_debtors").value;
            for (auto const& debtor : debtors)
                names.push_back(debtor.value("name", ""));
            // Sorted so that two hosts can be compared whatever order each lists its debtors in.
            std::sort(names.begin(), names.end());
            return names;
        }
        // The "listening on HOST:PORT" line of a host started with --sync-listen.
        std::string listen_address()
        {
            // Stays empty if the line does not appear within 10 seconds; the caller has to check
            // for that.
            std::string address;
            eventually(
                [&] {
                    // Reopened on every poll, so it reads from the start and sees lines added
                    // since. A file that is not there yet just counts as another miss.
                    std::ifstream in(stderr_path);
                    std::string line;
                    while (std::getline(in, line)) {
                        if (line.rfind("listening on ", 0) == 0) {
                            address = line.substr(13);
                            return true;
                        }
                    }
                    return false;
                },
                10s);
            return address;
        }
    };

    Host start(std::string const& name, std::vector<std::string> arguments = {})
    {
        HeadlessOptions options;
        options.server_url = s_url;
        options.arguments = std::move(arguments);
        // Named after the host, so two hosts in one test need different names to keep their output
        // apart.
        options.stderr_file = m_files.path() / (name + ".stderr");
        auto client = HeadlessClient::start(options);
        EXPECT_TRUE(client) << client.error();
        return Host { client ? std::move(*client) : nullptr, *options.stderr_file };
    }

    // Signed in, unlocked and enrolled with the suite's one package.
    void enroll(Host& host, std::string const& email, std::string const& password)
    {
        host.ok("login", { { "email", email }, { "password", password } });
        host.ok("unlock_database", { { "password", "pw" } });
        // One copy per account. copy_file fails if the target exists, and the import removes the
        // copy, leaving the shared original for the next host.
        auto copy = m_files.path() / ("copy-" + email + ".tarnu");
        std::filesystem::copy_file(package(), copy);
        host.ok("import_enrollment_package", { { "passphrase", "phrase" }, { "filePath", copy.string() } });
    }

    std::filesystem::path package()
    {
        auto path = m_files.path() / "org.tarnu";
        // The file itself marks that the package was written, so later calls in the same test
        // return the same one.
        if (!std::filesystem::exists(path)) {
            auto written = write_server_package(path, "phrase");
            EXPECT_TRUE(written) << written.error();
        }
        return path;
    }

    json debtor(std::string const& name)
    {
        // The shape insert_debtor takes. update_debtor uses only the inner "input" object, next to
        // an id.
        return { { "input", { { "name", name }, { "surname", "Lee" }, { "data", nullptr } } } };
    }

    TempDir m_files;
};

TEST_F(SyncCommands, two_hosts_of_one_organization_converge_over_tcp)
{
    // Port 0 lets the system pick a free port, so the test cannot collide with one already in use.
    auto listening = start("listening", { "--sync-listen", "127.0.0.1:0" });
    auto dialing = start("dialing");
    ASSERT_TRUE(listening.client && dialing.client);
    enroll(listening, "demo@tarnu.example", "demo");
    enroll(dialing, "colleague@tarnu.example", "colleague");
    // Importing a package does not start the engine by itself.
    EXPECT_EQ(listening.status(), "disabled");

    // Each host gets one debtor the other lacks before the engines start, so converging takes a
    // transfer in both directions.
    auto ann = listening.ok("insert_debtor", debtor("Ann"));
    dialing.ok("insert_debtor", debtor("Bob"));

    // Waited for before the engine is started: the address is printed without it.
    auto address = listening.listen_address();
    ASSERT_FALSE(address.empty());
    listening.ok("start_sync_engine");
    // A second start is refused, not treated as a restart.
    EXPECT_EQ(listening.call("start_sync_engine").error, "Sync engine is already running");
    dialing.ok("start_sync_engine", { { "manualOverride", address } });

    // In sorted order, to match what names() returns.
    std::vector<std::string> both { "Ann", "Bob" };
    EXPECT_TRUE(eventually([&] { return listening.names() == both && dialing.names() == both; }));
    EXPECT_TRUE(eventually([&] { return listening.status() == "synced" && dialing.status() == "synced"; }));

    // Written while the session runs: an action and a communication of Ann's.
    json id = ann["id"];
    // The id was created on the listening host. The dialing host can use it because the wait above
    // saw Ann arrive there.
    dialing.ok("insert_action", { { "input", { { "debtor_id", id }, { "type", "CALL" } } } });
    dialing.ok("insert_communication",
        { { "input", { { "debtor_id", id }, { "type", "NOTE" }, { "direction", "OUTBOUND" } } } });
    EXPECT_TRUE(eventually([&] {
        auto actions = listening.call("get_actions", { { "debtorId", id } }).value;
        auto notes = listening.call("get_communications", { { "debtorId", id } }).value;
        return actions.size() == 1 && notes.size() == 1;
    })) << listening.call("get_actions", { { "debtorId", id } }).value.dump()
        << " / " << listening.call("get_communications", { { "debtorId", id } }).value.dump();

    // A concurrent edit of one field ends with one winner on both.
    listening.ok("update_debtor", { { "id", ann["id"] }, { "input", debtor("Anna")["input"] } });
    dialing.ok("update_debtor", { { "id", ann["id"] }, { "input", debtor("Annie")["input"] } });
    // Either Anna or Annie may win; what counts is that both hosts agree. Both names sort before
    // Bob, so the edited debtor is at index 0, and the size is checked before indexing.
    EXPECT_TRUE(eventually([&] {
        auto left = listening.names(), right = dialing.names();
        return left == right && left.size() == 2 && left[0] != "Ann";
    }));

    // Stop and logout return at once although the peer stays connected. The listener is the one
    // stopped, so it withdraws its announcement and no later test discovers it.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(listening.ok("stop_sync_engine"), nullptr);
    EXPECT_EQ(dialing.ok("logout"), nullptr);
    // The 2 seconds cover both calls together.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Nobody stopped this engine explicitly; logout did.
    EXPECT_EQ(dialing.status(), "disabled");
    EXPECT_EQ(listening.status(), "disabled");
}

TEST_F(SyncCommands, start_is_refused_until_the_device_is_unlocked_and_enrolled)
{
    auto host = start("host");
    ASSERT_TRUE(host.client);
    // Not even signed in, yet the closed database is what the error names.
    EXPECT_EQ(host.call("start_sync_engine").error, "Database not unlocked");
    host.ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    host.ok("unlock_database", { { "password", "pw" } });
    // Now signed in and unlocked, so only the enrollment is missing.
    EXPECT_EQ(host.call("start_sync_engine").error, "Organization key not found. Import an enrollment package first.");
    EXPECT_EQ(host.status(), "disabled");
    // Stopping an engine that never started succeeds.
    EXPECT_EQ(host.ok("stop_sync_engine"), nullptr);
}

TEST_F(SyncCommands, a_manual_address_made_only_of_unicode_white_space_counts_as_none)
{
    auto host = start("host");
    ASSERT_TRUE(host.client);
    enroll(host, "demo@tarnu.example", "demo");
    // The label is there for the trace, where addresses made of white space could not be told
    // apart.
    struct Case {
        char const* what;
        char const* address;
        bool blank;
    };
    Case const cases[] {
        { "ASCII blanks", " \t ", true },
        { "em space", "\u2003", true },
        { "ideographic space", "\u3000", true },
        { "a mix of Unicode spaces", "\u00a0\u2003\u3000\u2029\u205f ", true },
        { "an address nothing answers", "127.0.0.1:1", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting succeeds even for an address that cannot be reached; the failure shows only in
        // the status.
        ASSERT_EQ(host.ok("start_sync_engine", { { "manualOverride", c.address } }), nullptr);
        // A dialed address that fails leaves the engine offline at once; a blank one makes it
        // ask the organization server, which knows no peer, so it keeps looking.
        bool offline = eventually([&] { return host.status() == "offline"; }, 1500ms);
        EXPECT_EQ(offline, !c.blank) << host.status();
        // Without this the next start would be refused, because the engine would still be running.
        ASSERT_EQ(host.ok("stop_sync_engine"), nullptr);
    }
}

TEST_F(SyncCommands, unlocking_an_enrolled_device_starts_the_engine)
{
    auto host = start("host");
    ASSERT_TRUE(host.client);
    enroll(host, "demo@tarnu.example", "demo");
    EXPECT_EQ(host.status(), "disabled");
    // The database is already open from enroll(), but that first unlock came before the import.
    // This one finds the device enrolled and starts the engine.
    host.ok("unlock_database", { { "password", "pw" } });
    // No peer is announced: the engine keeps looking.
    EXPECT_EQ(host.status(), "connecting");
    // Logout also stops an engine that is still looking for a peer.
    EXPECT_EQ(host.ok("logout"), nullptr);
    EXPECT_EQ(host.status(), "disabled");
}

}
}
