// The session kept in settings.dat when the disk fails: a real host on a small tmpfs, filled to
// its last block, or with the I/O fault shim refusing chosen calls. settings.dat is read back and
// parsed after the host has gone, and a later host must still open the agent's database.
#include "storage_host.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace tarnu::test {
namespace {

using nlohmann::json;

class SessionOnFailingDisk : public StorageHostSuite { };

// Checks the JSON type and the length of 32 characters, not which characters they are. The type
// test comes first because get<std::string>() throws on another type. A missing member is covered
// too: stored["salt"] on a mutable object adds a null, which is not a string.
bool is_salt(json const& value) { return value.is_string() && value.get<std::string>().size() == 32; }

TEST_F(SessionOnFailingDisk, a_sign_in_whose_save_fails_keeps_nothing_and_passes_no_gate)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    // Filled after the launch, so the host's own start has room and the save of the sign-in is
    // what meets the full disk.
    ASSERT_TRUE(m_disk->fill());
    auto login = call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    EXPECT_FALSE(login.ok);
    EXPECT_NE(login.error.find("No space left on device"), std::string::npos) << login.error;
    auto token = call("get_auth_token");
    EXPECT_FALSE(token.ok) << "a session that was never saved passes the sign-in gate";
    ASSERT_NO_FATAL_FAILURE(finish());  // its exit save meets the full disk too

    m_disk->free_space();
    ASSERT_NO_FATAL_FAILURE(launch());
    // This host knows the session only from the disk, so a refusal here shows that the failed
    // sign-in left no usable token behind, even with space free again.
    EXPECT_FALSE(call("get_auth_token").ok);
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    ASSERT_NO_FATAL_FAILURE(finish());
    auto stored = settings();
    EXPECT_TRUE(is_salt(stored["salt"])) << stored.dump();
    EXPECT_TRUE(stored.contains("auth_token"));
}

// A sign-in cut off before its salt was stored (a kill, or a store left by an older run).
TEST_F(SessionOnFailingDisk, an_unlock_without_salt_or_database_makes_the_salt)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ok("get_app_data_dir");
    ASSERT_NO_FATAL_FAILURE(finish());
    // Both ids are there but no salt, and the run above neither signed in nor unlocked anything,
    // so the unlock below has to make the salt and the database itself.
    write_settings({ { "organization_id", "org-demo" }, { "user_id", "user-demo" } });

    ASSERT_NO_FATAL_FAILURE(launch());
    ok("unlock_database", { { "password", STORAGE_PASSWORD } });
    insert_debtor("Kept");
    ASSERT_NO_FATAL_FAILURE(finish());
    auto stored = settings();
    ASSERT_TRUE(is_salt(stored["salt"])) << stored.dump();

    ASSERT_NO_FATAL_FAILURE(launch());
    // A wrong password has to fail, or the count below would prove nothing about the key. The text
    // is SQLite's own for a file whose header it cannot make sense of, which is how a wrong key
    // shows.
    EXPECT_EQ(call("unlock_database", { { "password", "wrong" } }).error, "file is not a database");
    ok("unlock_database", { { "password", STORAGE_PASSWORD } });
    EXPECT_EQ(ok("get_debtor_count"), 1);
    ASSERT_NO_FATAL_FAILURE(finish());
    // The salt made by the first unlock has to stay as it is: the database opens only with the
    // salt it was created with.
    EXPECT_EQ(settings()["salt"], stored["salt"]);
}

TEST_F(SessionOnFailingDisk, an_unlock_without_salt_beside_a_database_names_the_missing_file)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    ASSERT_NO_FATAL_FAILURE(finish());
    auto stored = settings();
    // Takes out the salt alone; the ids and the token stay, so the session looks complete while
    // the existing database can no longer be opened.
    stored.erase("salt");
    write_settings(stored);
    auto const database_before = file_text(database_file());

    ASSERT_NO_FATAL_FAILURE(launch());
    auto unlock = call("unlock_database", { { "password", STORAGE_PASSWORD } });
    EXPECT_FALSE(unlock.ok);
    EXPECT_NE(unlock.error.find(settings_file().string()), std::string::npos) << unlock.error;
    // A sign-in is the other point where a salt could be made. It has to succeed here without
    // storing one, which the check after the exit confirms.
    ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_FALSE(settings().contains("salt")) << "a new salt beside the database it cannot open";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both database files, binary and
    // whole, when they differ.
    EXPECT_TRUE(file_text(database_file()) == database_before) << "the database was changed";
}

TEST_F(SessionOnFailingDisk, a_settings_file_that_cannot_be_read_is_never_replaced)
{
    struct Case {
        char const* name;
        // A shim rule: the call, the errno name and a pattern for the path. The closing $ ties the
        // pattern to the end of the path, so settings.dat matches and settings.dat.tmp-a1B2c3 does
        // not.
        char const* rule;
        char const* cause;
    };
    Case const cases[] = {
        { "read fails", "read EIO /settings.dat$", "Input/output error" },
        { "open refused", "open EACCES /settings.dat$", "Permission denied" },
    };
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    insert_debtor("Kept");
    ASSERT_NO_FATAL_FAILURE(finish());
    auto const before = file_text(settings_file());

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the launch, so the new host's very first use of settings.dat is already
        // refused.
        m_rules.set({ c.rule });
        ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
        auto const expected = fmt::format("Failed to read {}: {}", settings_file().string(), c.cause);
        EXPECT_EQ(call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).error, expected);
        EXPECT_EQ(call("unlock_database", { { "password", STORAGE_PASSWORD } }).error, expected);
        // A logout has to rewrite the file as well, and without having read it the host would drop
        // the members it does not know, the salt among them.
        EXPECT_FALSE(call("logout").ok);
        ASSERT_NO_FATAL_FAILURE(finish());
        m_rules.clear();
        EXPECT_EQ(file_text(settings_file()), before);
        // A file that cannot be read is not a damaged one, so it may not be moved aside under a
        // .corrupt name either.
        EXPECT_TRUE(names_starting("settings.dat.corrupt").empty());

        // A host without the shim opens the same database, which proves the salt survived. The
        // cases share one directory, so this also shows that the next case starts from a good
        // state.
        ASSERT_NO_FATAL_FAILURE(launch());
        ok("unlock_database", { { "password", STORAGE_PASSWORD } });
        EXPECT_EQ(ok("get_debtor_count"), 1);
        ASSERT_NO_FATAL_FAILURE(finish());
    }
}

TEST_F(SessionOnFailingDisk, temporary_settings_files_of_cut_off_saves_are_removed_at_start)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    ASSERT_NO_FATAL_FAILURE(finish());
    // Six characters follow "tmp-", the form mkstemp gives its names. The "note.txt" below has
    // eight, so a cleanup that went by the prefix alone would delete it and fail the test.
    for (char const* name : { "settings.dat.tmp-a1B2c3", "settings.dat.tmp-zzzzzz" })
        std::ofstream(app_dir() / name) << "{";
    std::ofstream(app_dir() / "settings.dat.tmp-note.txt") << "not ours";

    ASSERT_NO_FATAL_FAILURE(launch());
    ok("get_salt");
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_EQ(names_starting("settings.dat.tmp-"), std::vector<std::string> { "settings.dat.tmp-note.txt" });
}

// Cut off while the disk was full: the next unlock finds a full disk and must still open the cases.
TEST_F(SessionOnFailingDisk, an_unlock_on_a_full_disk_opens_the_database)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    insert_debtor("Readable");
    // Killed rather than finished, so no exit save and no orderly close of the database run: the
    // next host finds the files as a crash leaves them.
    ASSERT_NO_FATAL_FAILURE(kill_host());
    ASSERT_TRUE(m_disk->fill());

    ASSERT_NO_FATAL_FAILURE(launch());
    ok("unlock_database", { { "password", STORAGE_PASSWORD } });
    EXPECT_EQ(ok("get_debtor_count"), 1);
    // The unlock on the full disk may not pass silently: its event name has to turn up in the
    // host's standard error.
    EXPECT_NE(host_stderr().find("db_unlocked"), std::string::npos) << host_stderr();
}

// The write-ahead log cannot be opened on a read-only disk at all: the agent is told why, and
// nothing is lost once the disk is writable again.
TEST_F(SessionOnFailingDisk, an_unlock_on_a_read_only_disk_says_so_and_loses_nothing)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    insert_debtor("Kept");
    ASSERT_NO_FATAL_FAILURE(finish());
    // Only after the host has gone: Linux refuses to remount a file system read-only while a file
    // on it is open for writing.
    ASSERT_TRUE(m_disk->remount(true));
    ASSERT_NO_FATAL_FAILURE(launch());
    // The whole text is compared: SQLite's own message first, then the explanation for the agent
    // in brackets.
    EXPECT_EQ(call("unlock_database", { { "password", STORAGE_PASSWORD } }).error,
        "unable to open database file (the disk holding the data is read-only: the database cannot be opened until "
        "it is writable again)");
    ASSERT_NO_FATAL_FAILURE(finish());

    ASSERT_TRUE(m_disk->remount(false));
    ASSERT_NO_FATAL_FAILURE(launch());
    ok("unlock_database", { { "password", STORAGE_PASSWORD } });
    EXPECT_EQ(ok("get_debtor_count"), 1);
}

TEST_F(SessionOnFailingDisk, a_logout_whose_save_fails_keeps_the_session)
{
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    insert_debtor("Still open");
    // Fails the write of the temporary file, before any rename, so settings.dat keeps its old
    // content. The pattern has no closing $ because the name goes on with a random suffix.
    m_rules.set({ "write ENOSPC settings.dat.tmp-" });
    auto logout = call("logout");
    EXPECT_FALSE(logout.ok);
    EXPECT_NE(logout.error.find("No space left on device"), std::string::npos) << logout.error;
    EXPECT_TRUE(call("get_auth_token").ok);
    // The database has to be open still: a logout that closed it before its save succeeded would
    // leave a signed-in agent with locked cases.
    EXPECT_EQ(ok("is_database_unlocked"), true);
    EXPECT_EQ(ok("get_debtor_count"), 1);

    m_rules.clear();
    ok("logout");
    EXPECT_FALSE(call("get_auth_token").ok);
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_FALSE(settings().contains("auth_token"));
}

// The directory sync after the rename fails: the running host replies the error and keeps the
// session it had, and a host started afterwards finds the same, for a sign-in and a logout alike.
TEST_F(SessionOnFailingDisk, a_session_save_whose_directory_sync_fails_is_what_a_restart_finds)
{
    // The closing $ limits the rule to the directory itself. With /d/app as the directory, a sync
    // of /d/app passes for none of the saves, while one of /d/app/settings.dat.tmp-a1B2c3 does, so
    // the failure comes after the rename.
    auto const refuse_directory_sync = "fsync EIO " + app_dir().string() + "$";
    struct Case {
        char const* name;
        char const* command;
        // The state before the refused command and, since that command may change nothing, also
        // the state expected after it, in the running host and in the restarted one.
        bool signed_in_before;
    };
    // The order matters, as both cases use one directory: the refused sign-in leaves no session,
    // so the logout case starts signed out and signs in by itself.
    Case const cases[] = { { "sign-in", "login", false }, { "logout", "logout", true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
        if (c.signed_in_before)
            ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        m_rules.set({ refuse_directory_sync });
        auto refused = call(c.command, { { "email", "demo@tarnu.example" }, { "password", "demo" } });
        m_rules.clear();
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.error.find("Input/output error"), std::string::npos) << refused.error;
        EXPECT_EQ(call("get_auth_token").ok, c.signed_in_before);
        // Killed, because an exit save would write the session held in memory and hide what the
        // refused save had left on the disk.
        ASSERT_NO_FATAL_FAILURE(kill_host());

        ASSERT_NO_FATAL_FAILURE(launch());
        EXPECT_EQ(call("get_auth_token").ok, c.signed_in_before) << "the restarted host disagrees";
        EXPECT_EQ(settings().contains("auth_token"), c.signed_in_before) << settings().dump();
        ASSERT_NO_FATAL_FAILURE(finish());
    }
}

// The key that protects the session token is durable before a token depends on it.
TEST_F(SessionOnFailingDisk, a_sign_in_whose_protection_key_cannot_be_made_durable_is_refused)
{
    // Stands before the launch, so the directory sync fails whenever the host first makes the key.
    m_rules.set({ "fsync EIO " + (m_config_home.path() / "com.tarnu.agent").string() + "$" });
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    auto login = call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    m_rules.clear();
    EXPECT_FALSE(login.ok);
    EXPECT_NE(login.error.find("data-protection.key"), std::string::npos) << login.error;
    EXPECT_FALSE(call("get_auth_token").ok);
    // The same host tries again with the rule gone: a failed attempt at the key may not block
    // later sign-ins until a restart.
    ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    EXPECT_TRUE(call("get_auth_token").ok);
}

}
}
