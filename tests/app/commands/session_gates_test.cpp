// The three start gates (sign-in, database password, enrollment) and logout, driven through a
// real headless host signed in at a real fake organization server.
#include "child_process.h"
#include "headless_client.h"
#include "headless_session.h"
#include "temp_dir.h"
#include "tools/fake_server/package_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tarnu::test {
namespace {

using nlohmann::json;

// Sends commands one at a time to a host started afresh for each test and compares the replies,
// mostly word for word. The state under test lives in the host and builds up from call to call,
// from session to open database to enrollment, so the order of calls within a test is part of what
// it checks. Helpers for expected success and expected failure both go through one call path, and
// package files are written to a temporary directory whose paths are handed to the host.
class SessionGates : public HeadlessSuite {
protected:
    void SetUp() override
    {
        m_client = start_host();
        // A fatal failure in SetUp makes gtest skip the test body, so the helpers can dereference
        // the client without checking it.
        ASSERT_TRUE(m_client);
    }

    HeadlessReply call(std::string const& command, json args = json::object())
    {
        return expect_reply(*m_client, command, std::move(args));
    }
    // Returns the value even when the command failed: gtest's ASSERT macros need a void function,
    // so the failure is only recorded and the test goes on.
    json ok(std::string const& command, json args = json::object())
    {
        auto reply = call(command, std::move(args));
        EXPECT_TRUE(reply.ok) << command << " failed: " << reply.error;
        return reply.value;
    }
    // The mirror of ok(): an unexpected success is recorded along with the value it returned.
    std::string error(std::string const& command, json args = json::object())
    {
        auto reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.value.dump();
        return reply.error;
    }
    void sign_in(std::string const& email = "demo@tarnu.example", std::string const& password = "demo")
    {
        ok("login", { { "email", email }, { "password", password } });
    }

    // A package written by the fake server's administrator side, as an agent would receive it.
    std::filesystem::path server_package(
        std::string const& name, std::string const& passphrase, std::string const& organization = "org-demo")
    {
        // Names need to be distinct only within one test, because the fixture and its directory
        // are new for each.
        auto path = m_files.path() / name;
        auto written = write_server_package(path, passphrase, organization);
        EXPECT_TRUE(written) << written.error();
        return path;
    }

    std::unique_ptr<HeadlessClient> m_client;
    TempDir m_files;
};

TEST_F(SessionGates, a_password_set_on_a_fresh_install_unlocks_again_after_logout_and_a_wrong_one_is_refused)
{
    // Without a session the getters answer with an error, while is_database_unlocked answers
    // plainly with false.
    EXPECT_EQ(error("get_auth_token"), "No token found");
    EXPECT_EQ(error("get_salt"), "No salt found");
    EXPECT_EQ(error("get_organization_id"), "No organization ID found");
    EXPECT_EQ(ok("is_database_unlocked"), false);

    // Uses call() instead of sign_in() because the returned token is compared with what
    // get_auth_token gives back.
    auto token = call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    ASSERT_TRUE(token.ok) << token.error;
    EXPECT_EQ(ok("get_auth_token"), token.value);
    EXPECT_EQ(ok("get_organization_id"), "org-demo");
    auto salt = ok("get_salt");
    ASSERT_TRUE(salt.is_array());
    EXPECT_EQ(salt.size(), 16u);
    // The type is tested first so that get() is not reached for a value that is not a number.
    for (auto const& byte : salt)
        EXPECT_TRUE(byte.is_number_unsigned() && byte.get<unsigned>() <= 255);

    EXPECT_EQ(ok("database_exists"), false);
    // Signing in is not enough here: enrollment can be asked about only once the database is open.
    EXPECT_EQ(error("is_enrolled"), "Database not unlocked");
    EXPECT_EQ(error("unlock_database"),
        "invalid args `password` for command `unlock_database`: command unlock_database missing required key password");
    // A password of the wrong type. rfind with position 0 returns 0 only if the text starts with
    // the prefix, so the rest of the message is left open.
    EXPECT_EQ(error("unlock_database", { { "password", 5 } })
                  .rfind("invalid args `password` for command `unlock_database`: ", 0),
        0u);
    // Neither of the malformed unlocks created a database.
    EXPECT_EQ(ok("database_exists"), false);

    // With no database yet, any password is accepted and the database is created with it:
    // database_exists turns from false to true.
    EXPECT_EQ(ok("unlock_database", { { "password", "first password" } }), nullptr);
    EXPECT_EQ(ok("database_exists"), true);
    EXPECT_EQ(ok("is_database_unlocked"), true);
    EXPECT_EQ(ok("is_enrolled"), false);
    // A second unlock with the right password replaces the connection.
    EXPECT_EQ(ok("unlock_database", { { "password", "first password" } }), nullptr);
    EXPECT_EQ(ok("is_database_unlocked"), true);

    // Logout closes the database and drops both the token and the organization, but the database
    // file stays and opens again below.
    EXPECT_EQ(ok("logout"), nullptr);
    EXPECT_EQ(ok("is_database_unlocked"), false);
    EXPECT_EQ(error("get_auth_token"), "No token found");
    EXPECT_EQ(error("get_organization_id"), "No organization ID found");
    EXPECT_EQ(ok("get_salt"), salt) << "the salt outlives the session";
    EXPECT_EQ(error("is_enrolled"), "Database not unlocked");

    sign_in();
    EXPECT_EQ(ok("get_salt"), salt) << "a second sign-in keeps the salt";
    // Differs from the right password only in the case of its first letter.
    EXPECT_EQ(error("unlock_database", { { "password", "First password" } }), "file is not a database");
    EXPECT_EQ(ok("is_database_unlocked"), false);
    // The failed attempt did no harm: the right password still opens the same database.
    EXPECT_EQ(ok("unlock_database", { { "password", "first password" } }), nullptr);
    EXPECT_EQ(ok("is_database_unlocked"), true);
    // A wrong password while unlocked keeps the open connection.
    EXPECT_EQ(error("unlock_database", { { "password", "nope" } }), "file is not a database");
    EXPECT_EQ(ok("is_database_unlocked"), true);
    EXPECT_EQ(ok("is_enrolled"), false);
}

TEST_F(SessionGates, logout_with_nothing_open_still_ends_the_session)
{
    sign_in();
    EXPECT_EQ(ok("logout"), nullptr);
    EXPECT_EQ(error("get_auth_token"), "No token found");
    // Logout without a session succeeds too, so it can be repeated.
    EXPECT_EQ(ok("logout"), nullptr);
}

TEST_F(SessionGates, a_package_of_the_signed_in_organization_enrolls_once_and_is_deleted)
{
    sign_in();
    ASSERT_EQ(ok("unlock_database", { { "password", "pw" } }), nullptr);

    auto good = server_package("good.tarnu", "s3cret phrase");
    // Has the same passphrase as the good package, so the organization is the only reason left to
    // refuse it.
    auto foreign = server_package("foreign.tarnu", "s3cret phrase", "org-other");
    auto missing = m_files.path() / "missing.tarnu";
    // Kinds of file that never answer or never end, and one bigger than any package.
    auto fifo = m_files.path() / "fifo.tarnu";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto huge = m_files.path() / "huge.tarnu";
    // A valid package padded with zeros to 2 MiB, so its beginning is sound and its size is what
    // sets it apart.
    std::filesystem::copy_file(good, huge);
    std::filesystem::resize_file(huge, 2 * 1024 * 1024);

    struct Refusal {
        std::filesystem::path path;
        std::string passphrase;
        std::string expected;
    };
    // The first wrong passphrase differs only in its last letter's case. The empty one counts as
    // given but wrong, unlike a missing key, which is tested further down.
    Refusal const refusals[] = {
        { good, "s3cret phrasE", "Wrong passphrase or corrupted package" },
        { good, "", "Wrong passphrase or corrupted package" },
        { foreign, "s3cret phrase", "Organization mismatch" },
        { missing, "s3cret phrase", "Failed to read file: No such file or directory" },
        { m_files.path(), "s3cret phrase", "Failed to read file: Is a directory" },
        { fifo, "s3cret phrase", "Failed to read file: not a regular file" },
        { "/dev/zero", "s3cret phrase", "Failed to read file: not a regular file" },
        { huge, "s3cret phrase", "Invalid package: file too large" },
    };
    for (auto const& refusal : refusals) {
        // The same package appears twice in the table, so the trace needs the passphrase to tell
        // the cases apart.
        SCOPED_TRACE(refusal.path.filename().string() + " / " + refusal.passphrase);
        EXPECT_EQ(error("import_enrollment_package",
                      { { "passphrase", refusal.passphrase }, { "filePath", refusal.path.string() } }),
            refusal.expected);
        // Asked after every case, so a refusal that enrolled the device anyway is pinned to its
        // own row.
        EXPECT_EQ(ok("is_enrolled"), false);
    }
    EXPECT_TRUE(std::filesystem::exists(good)) << "a refused package stays";
    EXPECT_TRUE(std::filesystem::exists(foreign));

    EXPECT_EQ(error("import_enrollment_package", { { "filePath", good.string() } }),
        "invalid args `passphrase` for command `import_enrollment_package`: command import_enrollment_package missing "
        "required key passphrase");
    EXPECT_EQ(error("import_enrollment_package", { { "passphrase", "x" } }),
        "invalid args `filePath` for command `import_enrollment_package`: command import_enrollment_package missing "
        "required key filePath");

    // This is the very file refused twice above, so failed attempts do not spoil a package.
    EXPECT_EQ(
        ok("import_enrollment_package", { { "passphrase", "s3cret phrase" }, { "filePath", good.string() } }), nullptr);
    EXPECT_FALSE(std::filesystem::exists(good)) << "an imported package is deleted";
    EXPECT_EQ(ok("is_enrolled"), true);

    // Right organization and right passphrase: only the earlier enrollment can cause the refusal,
    // and the unused file is kept.
    auto second = server_package("second.tarnu", "another");
    EXPECT_EQ(error("import_enrollment_package", { { "passphrase", "another" }, { "filePath", second.string() } }),
        "Sync is already enabled for this organization");
    EXPECT_TRUE(std::filesystem::exists(second));

    // Enrollment lasts: after logout and a new unlock the device is still enrolled.
    EXPECT_EQ(ok("logout"), nullptr);
    // The file does not exist either, yet the organization is what gets reported, so the session
    // is checked before the file is read.
    EXPECT_EQ(error("import_enrollment_package", { { "passphrase", "another" }, { "filePath", missing.string() } }),
        "No organization ID found");
    sign_in();
    EXPECT_EQ(ok("unlock_database", { { "password", "pw" } }), nullptr);
    EXPECT_EQ(ok("is_enrolled"), true);
}

TEST_F(SessionGates, an_import_before_unlock_is_refused_before_the_package_is_opened)
{
    sign_in();
    auto good = server_package("good.tarnu", "phrase");
    // Whatever the passphrase: no key is derived while the database is closed.
    for (auto const* passphrase : { "wrong", "phrase" }) {
        SCOPED_TRACE(passphrase);
        EXPECT_EQ(error("import_enrollment_package", { { "passphrase", passphrase }, { "filePath", good.string() } }),
            "Database not unlocked");
    }
    EXPECT_TRUE(std::filesystem::exists(good));
    // Unlocking does not complete the refused imports; the device is still not enrolled.
    ASSERT_EQ(ok("unlock_database", { { "password", "pw" } }), nullptr);
    EXPECT_EQ(ok("is_enrolled"), false);

    // A package whose costs ask for too much is refused before any derivation.
    auto greedy = m_files.path() / "greedy.tarnu";
    EnrollmentPackageSpec spec;
    spec.passphrase = "phrase";
    // Yields the package as bytes in memory, so that one can be altered before it is saved.
    auto bytes = write_enrollment_package(spec);
    // That is about 4080 GiB. The passphrase stays right, so the cost alone is at fault.
    bytes[10] = 0xFF;  // memory cost 0xFF000008 KiB
    {
        // The inner scope closes the stream, which flushes the bytes before the host process opens
        // the file.
        std::ofstream out(greedy, std::ios::binary);
        out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(error("import_enrollment_package", { { "passphrase", "phrase" }, { "filePath", greedy.string() } }),
        "Key derivation failed: memory cost is too large");
}

}
}
