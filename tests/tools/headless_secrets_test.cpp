// One whole session through a real headless host (sign-in, database password, enrollment,
// records, logout): no secret it was handed may appear in what it printed or wrote to disk.
#include "child_process.h"
#include "headless_client.h"
#include "headless_session.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each secret is an unusual string, so a hit in the final scan can hardly be chance. The email is
// not among the strings searched for.
constexpr char const* EMAIL = "careful@tarnu.example";
constexpr char const* SIGN_IN_PASSWORD = "pw-Xq7-never-written-9Kd";
constexpr char const* DATABASE_PASSWORD = "db-Vt3 horse battery 8Lm";
constexpr char const* PASSPHRASE = "pp-Wz5 enrollment words 2Rc";

// Binary mode keeps the bytes as they are on disk, and zero bytes do not end the read, so text
// inside a database file can be found. A file that cannot be opened reads as an empty string.
std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HeadlessSecrets : public HeadlessSuite {
protected:
    // Failures are recorded with EXPECT, which does not leave the function, so a missing reply has
    // to return before it is dereferenced. The null returned then equals a successful null reply;
    // only the recorded failure tells them apart.
    json ok(HeadlessClient& host, std::string const& command, json args = json::object())
    {
        auto reply = host.call(command, std::move(args));
        EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
        if (!reply)
            return nullptr;
        EXPECT_TRUE(reply->ok) << command << " failed: " << reply->error;
        return reply->value;
    }

    fs::path server_package(fs::path const& path)
    {
        auto written = write_server_package(path, PASSPHRASE);
        EXPECT_TRUE(written) << written.error();
        return path;
    }
};

TEST_F(HeadlessSecrets, a_whole_session_leaves_no_password_passphrase_or_token_in_output_or_files)
{
    // The package and the stderr file lie outside the two homes, so the directory walk below
    // covers only those homes. Declared before the client, the directories are also destroyed
    // after it.
    TempDir data_home, config_home, outside;
    fs::path const stderr_path = outside.path() / "stderr.txt";
    fs::path const package = server_package(outside.path() / "device.package");

    HeadlessOptions options;
    options.server_url = s_url;
    options.data_home = data_home.path();
    options.config_home = config_home.path();
    options.stderr_file = stderr_path;
    auto started = HeadlessClient::start(options);
    ASSERT_TRUE(started) << started.error();
    HeadlessClient& host = **started;

    // The one reply that may carry the token is the sign-in's own.
    std::int64_t const login = host.send("login", { { "email", EMAIL }, { "password", SIGN_IN_PASSWORD } });
    auto token_reply = host.wait_reply(login);
    ASSERT_TRUE(token_reply && token_reply->ok) << (token_reply ? token_reply->error : token_reply.error());
    ASSERT_TRUE(token_reply->value.is_string());
    std::string const token = token_reply->value.get<std::string>();
    // An empty token would be found at position 0 of every text, and a very short one could match
    // by chance.
    ASSERT_GE(token.size(), 16u);

    EXPECT_EQ(ok(host, "unlock_database", { { "password", DATABASE_PASSWORD } }), nullptr);
    EXPECT_EQ(ok(host, "import_enrollment_package", { { "passphrase", PASSPHRASE }, { "filePath", package.string() } }),
        nullptr);
    EXPECT_EQ(ok(host, "is_enrolled"), true);

    json const person = { { "name", "Ann" }, { "surname", "Lee" }, { "email", nullptr }, { "phone", nullptr },
        { "data", json::object() } };
    json debtor = ok(host, "insert_debtor", { { "input", person } });
    ASSERT_TRUE(debtor.is_object());
    // The object check above comes first because value() throws on any other JSON type.
    std::string const id = debtor.value("id", "");
    ok(host, "insert_debt", { { "input", { { "debtor_id", id }, { "amount", 120 } } } });
    ok(host, "insert_communication",
        { { "input",
            { { "debtor_id", id }, { "type", "CALL" }, { "direction", "OUTBOUND" }, { "content", "called" } } } });
    ok(host, "get_debtors");
    // Wrong secrets take the error paths, which must not echo what they were given either.
    auto wrong = host.call("unlock_database", { { "password", std::string(DATABASE_PASSWORD) + "x" } });
    // Only the arrival of a reply is required here; the refusal is in its ok flag. The wrong
    // password is the right one plus "x", so echoing it would also match the search for the right
    // one.
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->ok);
    auto again = host.call("import_enrollment_package",
        { { "passphrase", std::string(PASSPHRASE) + "x" }, { "filePath", package.string() } });
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ok);
    EXPECT_EQ(ok(host, "logout"), nullptr);
    // The host has ended before its output and files are collected, so whatever it writes during
    // logout and exit is scanned too.
    auto ended = host.finish();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, 0);

    struct Captured {
        std::string where;
        std::string text;
    };
    std::vector<Captured> captured;
    for (auto const& line : host.lines()) {
        // Parsing without exceptions turns a malformed line into a discarded value, which is not
        // an object, so that line stays in the scan.
        auto parsed = json::parse(line, nullptr, false);
        // Only the reply with the sign-in's id is left out. A token repeated in an event or in
        // another reply would still be caught.
        bool const token_reply_line = parsed.is_object() && parsed.contains("id") && parsed["id"] == login;
        if (!token_reply_line)
            captured.push_back({ "stdout", line });
    }
    captured.push_back({ "stderr", read_all(stderr_path) });
    std::size_t files = 0;
    for (fs::path const& root : { data_home.path(), config_home.path() })
        for (auto const& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) {
                captured.push_back({ entry.path().string(), read_all(entry.path()) });
                ++files;
            }
    EXPECT_GT(files, 0u);  // the scan saw the database and settings, not an empty directory

    struct Secret {
        char const* what;
        std::string text;
    } const secrets[] = {
        { "sign-in password", SIGN_IN_PASSWORD },
        { "database password", DATABASE_PASSWORD },
        { "enrollment passphrase", PASSPHRASE },
        { "token", token },
    };
    // EXPECT lets one run report every leak, and the message names the kind of secret and the
    // place without printing the secret itself.
    for (auto const& secret : secrets)
        for (auto const& place : captured)
            EXPECT_EQ(place.text.find(secret.text), std::string::npos)
                << "the " << secret.what << " is in " << place.where;
}

}
}
