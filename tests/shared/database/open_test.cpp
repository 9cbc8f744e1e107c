/*
 * Checks how the encrypted database is keyed, located and opened: a password and salt become a hex
 * key, the data directories are created private, and init_db applies the key, foreign keys and WAL
 * mode before it migrates. The path and open tests use real files under a TempDir of their own,
 * with paths_in and file_of fixing the layout and open_db doing a quiet open that is expected to
 * succeed. Tests of a failing or printing open call init_db themselves and capture its standard
 * output. Results are also checked from outside the library, through file modes, raw bytes and the
 * sqlcipher program run as a child. Later tests hold two connections to one file to pin down lock
 * waits, visibility and the survival of the write-ahead log.
 */
#include "database/open.h"
#include "database/schema.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnu;

namespace {

// A key text of the real shape; deriving one per test would only slow the suite down.
constexpr char const* KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Has the same length and alphabet as KEY, so an open with it is refused because the key does not
// fit the file, not because of its form.
constexpr char const* OTHER_KEY = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Names the base directory without creating it, which the tests of a fresh installation rely on.
// The other fields keep their defaults, so file_of must agree with the default file name.
StoragePaths paths_in(test::TempDir const& dir)
{
    StoragePaths paths;
    paths.base_dir = dir.path() / "com.tarnu.agent";
    return paths;
}

// Written out independently of db_path, so a changed location shows up as a test failure. Calling
// it touches nothing on disk.
std::filesystem::path file_of(StoragePaths const& paths) { return paths.base_dir / "data" / "tarnu-agent.db"; }

// Opens the database quietly (the progress lines are checked in their own tests).
Connection open_db(StoragePaths const& paths, std::string const& key = KEY)
{
    // gtest allows one capture of standard output at a time, so a caller must not be capturing
    // already when it calls this helper.
    testing::internal::CaptureStdout();
    auto connection = init_db(paths, key);
    testing::internal::GetCapturedStdout();
    // The streamed error() is evaluated only when the check fails, because gtest places it in the
    // failing branch.
    EXPECT_TRUE(connection.has_value()) << connection.error();
    return std::move(*connection);
}

// Binary mode keeps the bytes exact, so two snapshots of a file can be compared. A file that
// cannot be opened reads as an empty string.
std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Keeps the nine permission bits and drops the file type, so results compare directly with 0600 or
// 0700. After a failed stat the zeroed struct gives 0 along with the recorded failure.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. A test that cares
// about the last newline has to look at the raw text.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs a program with the given standard input and returns its standard output.
std::string run_program(std::vector<std::string> const& argv, std::string const& input)
{
    // One pipe feeds the child's standard input and the other collects its standard output. Each
    // process closes the ends it does not use, because a reader sees end of file only once every
    // copy of the write end is closed.
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        // execv takes a null-terminated array of pointers. They point into argv's strings, which
        // stay valid in the child because fork gave it its own copy of the memory.
        std::vector<char*> args;
        for (auto const& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The input goes out in a single write before any output is read, so it must be short enough
    // to fit in the pipe. Closing the write end afterwards is what tells the program its input has
    // ended.
    EXPECT_EQ(::write(to_child[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(to_child[1]);
    std::string output;
    char buffer[4096];
    // Reads until the child closes its output, and does so before waitpid: a child stuck writing
    // to a full pipe would never exit.
    for (ssize_t n; (n = ::read(from_child[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that could not be started leaves the child with status 127 and is reported here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return output;
}

}

// ---- key derivation -------------------------------------------------------------------------

TEST(DbKey, same_password_and_salt_give_the_same_lowercase_hex_key)
{
    std::vector<std::uint8_t> salt(16, 0x5a);
    auto first = derive_db_key("correct horse", salt);
    auto second = derive_db_key("correct horse", salt);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    // 64 hex digits stand for a 32-byte key.
    ASSERT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
}

TEST(DbKey, different_salts_or_passwords_give_different_keys)
{
    auto salt_a = generate_salt();
    auto salt_b = generate_salt();
    ASSERT_EQ(salt_a.size(), 16u);
    // Checked before deriving anything, since two equal salts would make the comparison of a and b
    // meaningless.
    ASSERT_NE(salt_a, salt_b);
    auto a = derive_db_key("password", salt_a).value();
    auto b = derive_db_key("password", salt_b).value();
    // Differs from "password" in the last letter only and uses the same salt as a, so the password
    // alone must change the key.
    auto c = derive_db_key("passwore", salt_a).value();
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
}

TEST(DbKey, matches_an_independent_argon2id_over_the_base64_salt_text)
{
    // A 12-byte salt gives a 16-character salt text, the one length libsodium's Argon2id takes,
    // so it can check memory, passes, lanes, version and that the text (not the bytes) is salted.
    ASSERT_GE(sodium_init(), 0);
    // The first three bytes are chosen for the alphabet check: fb ef ff splits into the six-bit
    // values 62, 62, 63, 63, which the standard alphabet writes as "++//" and the URL-safe one as
    // "--__".
    std::vector<std::uint8_t> salt { 0xfb, 0xef, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 };
    // 12 bytes encode to 16 characters, and the last place holds the terminating nul.
    char salt_text[17];
    sodium_bin2base64(salt_text, sizeof salt_text, salt.data(), salt.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    ASSERT_STREQ(salt_text, "++//AAECAwQFBgcI");  // standard alphabet, not URL-safe
    // The umlauts take two bytes each in UTF-8, so size() is 10 for 8 letters; the hash runs over
    // those bytes.
    std::string password = "pässwörd";
    unsigned char expected[32];
    // Two passes over 19456 KiB; libsodium takes the memory limit in bytes, hence the factor 1024.
    // Changing the cost settings in derive_db_key makes this fail, and would also stop existing
    // passwords from opening their files.
    ASSERT_EQ(crypto_pwhash(expected, sizeof expected, password.data(), password.size(),
                  reinterpret_cast<unsigned char const*>(salt_text), 2, 19456u * 1024u, crypto_pwhash_ALG_ARGON2ID13),
        0);
    char expected_hex[65];
    sodium_bin2hex(expected_hex, sizeof expected_hex, expected, sizeof expected);
    EXPECT_EQ(derive_db_key(password, salt).value(), expected_hex);
}

// Unlike the salt, the password has no minimum length.
TEST(DbKey, empty_password_is_accepted)
{
    auto key = derive_db_key("", generate_salt());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->size(), 64u);
}

TEST(DbKey, salt_lengths_outside_what_the_encoder_and_argon2_take_fail_with_their_texts)
{
    struct Case {
        std::size_t salt_length;
        std::string expected_error;  // "" = derives a key; a prefix ending in ": " = only the prefix is fixed
    };
    // The limits apply to the unpadded base64 text, not to the salt's bytes. It has 8n/6
    // characters rounded up, so 5 bytes give 7 characters, 6 give 8, 48 give 64 and 49 give 66.
    Case const cases[] = {
        { 0, "Key derivation failed: salt is too short" },
        { 5, "Key derivation failed: salt is too short" },  // 7 characters
        { 6, "" },                                          // 8 characters, the minimum
        { 48, "" },                                         // 64 characters, the encoder's limit
        { 49, "Failed to encode salt: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.salt_length);
        auto key = derive_db_key("pw", std::vector<std::uint8_t>(c.salt_length, 7));
        if (c.expected_error.empty()) {
            EXPECT_TRUE(key.has_value()) << key.error();
        } else if (c.expected_error.ends_with(": ")) {
            ASSERT_FALSE(key.has_value());
            EXPECT_TRUE(key.error().starts_with(c.expected_error)) << key.error();
            // The text after the prefix is left open, but there has to be some.
            EXPECT_GT(key.error().size(), c.expected_error.size());
        } else {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), c.expected_error);
        }
    }
}

// ---- paths ----------------------------------------------------------------------------------

TEST(DbPaths, database_file_exists_is_false_on_a_fresh_installation_and_creates_nothing)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    EXPECT_FALSE(database_file_exists(paths));
    // Asking whether the file exists must not leave even the base directory behind.
    EXPECT_FALSE(std::filesystem::exists(paths.base_dir));
}

TEST(DbPaths, db_path_creates_a_private_data_directory_but_not_the_file)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    auto path = db_path(paths);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, file_of(paths));
    EXPECT_TRUE(std::filesystem::is_directory(paths.base_dir / "data"));
    EXPECT_EQ(mode_of(paths.base_dir / "data"), 0700u);
    // The base directory did not exist either, so db_path has to make both levels private, not
    // just the innermost one.
    EXPECT_EQ(mode_of(paths.base_dir), 0700u);
    EXPECT_FALSE(database_file_exists(paths));
}

TEST(DbPaths, data_directory_that_cannot_be_created_fails_db_path_and_init_db)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    std::filesystem::create_directories(paths.base_dir);
    // A regular file standing on the directory's name makes the creation fail whatever rights the
    // test runs with, which removing permissions would not do for root.
    std::ofstream(paths.base_dir / "data") << "a file where the directory should be";
    auto path = db_path(paths);
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().starts_with("Failed to create data directory: ")) << path.error();
    testing::internal::CaptureStdout();
    auto connection = init_db(paths, KEY);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(connection.has_value());
    // init_db hands on the error of db_path unchanged, without a prefix of its own.
    EXPECT_EQ(connection.error(), path.error());
}

TEST(DbPaths, debtor_files_dir_accepts_the_four_uuid_forms_and_keeps_the_text_unchanged)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    // One UUID in four spellings: hyphenated, bare digits in capitals, braced, and as a URN with
    // mixed case.
    char const* ids[] = {
        "6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6",
        "6F1C2A4E8B3D4C5E9F10A1B2C3D4E5F6",
        "{6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6}",
        "urn:uuid:6f1c2a4e-8B3D-4c5e-9f10-a1b2c3d4e5f6",
    };
    for (auto id : ids) {
        SCOPED_TRACE(id);
        auto directory = debtor_files_dir(paths, id);
        ASSERT_TRUE(directory.has_value()) << directory.error();
        // The directory is named by the text as given, not by a normalised UUID, so these four
        // spellings of one id lead to four separate directories. A caller has to keep using the
        // same spelling to find its files again.
        EXPECT_EQ(*directory, paths.base_dir / "data" / "files" / "debtors" / id);
        EXPECT_TRUE(std::filesystem::is_directory(*directory));
        EXPECT_EQ(mode_of(*directory), 0700u);
    }
    EXPECT_EQ(mode_of(paths.base_dir / "data" / "files" / "debtors"), 0700u);
}

TEST(DbPaths, debtor_files_dir_refuses_an_id_that_is_not_a_uuid_and_creates_nothing)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    // Plain text, a valid UUID behind a "../", an empty id, and a UUID one digit short. The second
    // shows that the whole text must match, so an id cannot lead out of the debtors directory.
    for (auto id : { "abc", "../6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6", "", "6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f" }) {
        SCOPED_TRACE(id);
        auto directory = debtor_files_dir(paths, id);
        ASSERT_FALSE(directory.has_value());
        EXPECT_EQ(directory.error(), std::string("Invalid debtor_id format: ") + id);
    }
    // The id is checked before any directory is made, so a refused call leaves no trace.
    EXPECT_FALSE(std::filesystem::exists(paths.base_dir));
}

TEST(DbPaths, debtor_files_dir_names_which_directory_could_not_be_created)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    std::string id = "6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6";
    std::filesystem::create_directories(paths.base_dir / "data" / "files");
    // First the shared parent is blocked by a file of the same name, then the debtor's own
    // directory; each case has its own message.
    std::ofstream(paths.base_dir / "data" / "files" / "debtors") << "x";
    auto blocked_root = debtor_files_dir(paths, id);
    ASSERT_FALSE(blocked_root.has_value());
    EXPECT_TRUE(blocked_root.error().starts_with("Failed to create files directory: ")) << blocked_root.error();

    // The blocking file has to go before a directory can take its name, so that the second call
    // gets past the parent and fails one level deeper.
    std::filesystem::remove(paths.base_dir / "data" / "files" / "debtors");
    std::filesystem::create_directories(paths.base_dir / "data" / "files" / "debtors");
    std::ofstream(paths.base_dir / "data" / "files" / "debtors" / id) << "x";
    auto blocked_debtor = debtor_files_dir(paths, id);
    ASSERT_FALSE(blocked_debtor.has_value());
    EXPECT_TRUE(blocked_debtor.error().starts_with("Failed to create debtor directory: ")) << blocked_debtor.error();
}

// ---- open sequence --------------------------------------------------------------------------

TEST(InitDb, prints_the_progress_lines_in_order_and_returns_a_migrated_connection)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    testing::internal::CaptureStdout();
    auto connection = init_db(paths, KEY);
    auto output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // The whole list is compared, so a step that is added, dropped or moved in init_db needs the
    // same change here. The key has to be set before the first step that reads the file.
    std::vector<std::string> expected {
        "\U0001F50D [tarnu-native] init_db: STARTED",
        "\U0001F50D [tarnu-native] db_path: " + file_of(paths).string(),
        "\u2705 [tarnu-native] Connection opened",
        "\U0001F50D [tarnu-native] Setting PRAGMA key...",
        "\u2705 [tarnu-native] PRAGMA key set",
        "\U0001F50D [tarnu-native] Setting PRAGMA foreign_keys...",
        "\u2705 [tarnu-native] PRAGMA foreign_keys set",
        "\U0001F50D [tarnu-native] Setting PRAGMA journal_mode...",
        "\u2705 [tarnu-native] PRAGMA journal_mode set",
        "\U0001F50D [tarnu-native] Running migrations...",
        "\u2705 [tarnu-native] Migrations complete",
    };
    EXPECT_EQ(lines_of(output), expected);
    EXPECT_TRUE(output.ends_with("\n"));
    // The progress lines mention that a key is set but must not print it.
    EXPECT_EQ(output.find(KEY), std::string::npos);

    EXPECT_EQ(schema_version(*connection).value(), CURRENT_SCHEMA_VERSION);
    EXPECT_EQ(connection->query_text("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(connection->query_integer("PRAGMA foreign_keys").value(), 1);
    {
        // It waits for a lock another connection holds for a moment, instead of failing at once.
        auto holder = init_db(paths, KEY);
        ASSERT_TRUE(holder) << holder.error();
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
        // Holds the write lock for 300 ms while the main thread tries to write. Without a busy
        // wait, the CREATE TABLE below would fail at once with "database is locked".
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)holder->exec("ROLLBACK");
        });
        auto waited = connection->exec("CREATE TABLE waited_for_the_lock (x)");
        // The thread still uses holder, which is destroyed at the end of this block, so it has to
        // finish first.
        release.join();
        EXPECT_TRUE(waited) << waited.error();
    }
    EXPECT_TRUE(verify_db_key(*connection).has_value());
    EXPECT_TRUE(database_file_exists(paths));
}

TEST(InitDb, wrong_password_on_an_existing_file_fails_at_journal_mode_and_leaves_the_file_unchanged)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        auto connection = open_db(paths);
        ASSERT_TRUE(connection.exec("INSERT INTO audit_log (id, action) VALUES ('a', 'INSERT')").has_value());
    }
    // Taken after the connection has closed: closing the last one folds the write-ahead log into
    // the main file, so the snapshot includes the inserted row.
    auto before = read_bytes(file_of(paths));
    ASSERT_FALSE(before.empty());

    testing::internal::CaptureStdout();
    auto wrong = init_db(paths, OTHER_KEY);
    auto output = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(wrong.has_value());
    // SQLCipher accepts any key text without looking at the file. A wrong key shows only at the
    // first real read, which in this sequence is the journal_mode step.
    EXPECT_EQ(wrong.error(), "file is not a database");
    auto lines = lines_of(output);
    // Seven lines from the steps that passed, then the start of the journal_mode step and its
    // failure; no migration line may follow.
    ASSERT_EQ(lines.size(), 9u) << output;
    EXPECT_EQ(lines[6], "\u2705 [tarnu-native] PRAGMA foreign_keys set");
    EXPECT_EQ(lines[7], "\U0001F50D [tarnu-native] Setting PRAGMA journal_mode...");
    EXPECT_EQ(lines[8], "\u274C [tarnu-native] PRAGMA journal_mode failed: file is not a database");
    EXPECT_EQ(read_bytes(file_of(paths)), before);

    // The right key still opens the file and finds the row, so the failed attempt did no harm.
    auto right = open_db(paths);
    EXPECT_EQ(right.query_integer("SELECT count(*) FROM audit_log").value(), 1);
}

TEST(InitDb, a_missing_file_is_created_with_any_password_and_reopened_with_it)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    // The key comes from an empty password, the weakest case that derive_db_key accepts.
    auto key = derive_db_key("", generate_salt()).value();
    {
        auto connection = open_db(paths, key);
        ASSERT_TRUE(connection.exec("INSERT INTO audit_log (id, action) VALUES ('a', 'X')").has_value());
    }
    auto again = open_db(paths, key);
    EXPECT_EQ(again.query_integer("SELECT count(*) FROM audit_log").value(), 1);
}

TEST(InitDb, database_and_its_side_files_are_readable_by_the_owner_only)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    auto connection = open_db(paths);
    ASSERT_TRUE(connection.exec("INSERT INTO audit_log (id, action) VALUES ('a', 'X')").has_value());
    auto file = file_of(paths);
    EXPECT_EQ(mode_of(file), 0600u);
    // The -wal and -shm files exist while a connection in WAL mode is open, so the connection must
    // stay alive through these checks.
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
    EXPECT_EQ(mode_of(paths.base_dir / "data"), 0700u);
}

TEST(InitDb, an_existing_file_with_wider_permissions_is_narrowed_on_open)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        auto connection = open_db(paths);
    }
    ::chmod(file_of(paths).c_str(), 0644);
    // The first connection is closed by now, so it is this open of an existing file that must
    // bring 0644 back to 0600.
    auto connection = open_db(paths);
    EXPECT_EQ(mode_of(file_of(paths)), 0600u);
}

TEST(InitDb, a_nul_in_the_file_name_fails_the_open_step)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    // The explicit length of 14 keeps the nul and what follows it: 5 letters, the nul and 8 more
    // characters. Without it the string would end at "tarnu".
    paths.db_file_name = std::string("tarnu\0agent.db", 14);
    testing::internal::CaptureStdout();
    auto connection = init_db(paths, KEY);
    auto output = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(connection.has_value());
    auto lines = lines_of(output);
    ASSERT_EQ(lines.size(), 3u) << output;
    EXPECT_EQ(lines[2], "\u274C [tarnu-native] Failed to open connection: " + connection.error());
    // A C interface reads a name up to its first nul, so passing this one on unchecked would have
    // created a file called "tarnu".
    EXPECT_FALSE(std::filesystem::exists(paths.base_dir / "data" / "tarnu"));
}

TEST(InitDb, file_is_standard_sqlcipher_4_readable_by_the_command_line_tool)
{
    if (!std::filesystem::exists("/usr/bin/sqlcipher"))
        GTEST_SKIP() << "sqlcipher command-line tool not installed";
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        auto connection = open_db(paths);
        ASSERT_TRUE(connection.exec("INSERT INTO audit_log (id, action) VALUES ('row-1', 'INSERT')").has_value());
    }
    // The tool gets nothing but the key, so the file has to use SQLCipher's default settings. Each
    // statement prints one line, starting with the "ok" that answers the key.
    auto output = run_program({ "/usr/bin/sqlcipher", file_of(paths).string() },
        std::string("PRAGMA key = '") + KEY
            + "';\n"
              "PRAGMA user_version;\n"
              "SELECT id FROM audit_log;\n"
              "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY "
              "name);\n");
    auto lines = lines_of(output);
    ASSERT_EQ(lines.size(), 4u) << output;
    EXPECT_EQ(lines[0], "ok");
    EXPECT_EQ(lines[1], std::to_string(CURRENT_SCHEMA_VERSION));
    EXPECT_EQ(lines[2], "row-1");
    // The complete list of tables in name order; a migration that adds, renames or drops a table
    // has to be matched here.
    EXPECT_EQ(lines[3],
        "actions,audit_log,calendar_events,communications,compliance_rules,connector_sync_state,debtor_counts,"
        "debtor_debt_totals,debtor_debt_totals_stale,debtor_relations,debtors,debts,documents,entity_field_state,history_records,local_"
        "connector_usage,local_connectors,"
        "organization_keys,pending_events,recommendations,send_attempts,send_reservations,sync_delivery,sync_events,"
        "sync_peers,sync_state");

    // Without the key the tool sees no database at all.
    auto plain = read_bytes(file_of(paths));
    // An unencrypted SQLite file begins with this text. SQLCipher keeps its salt in those bytes
    // instead.
    EXPECT_FALSE(plain.starts_with("SQLite format 3"));
}

TEST(InitDb, verify_db_key_reports_incorrect_password_on_a_connection_that_cannot_read)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        auto connection = open_db(paths);
    }
    // Opened by hand, because init_db would already fail on the wrong key and give no connection
    // to verify.
    auto raw = Connection::open(file_of(paths).string());
    ASSERT_TRUE(raw.has_value());
    // Setting the wrong key succeeds, so the error below comes from verify_db_key's own read.
    ASSERT_TRUE(raw->query_text(std::string("PRAGMA key = '") + OTHER_KEY + "'").has_value());
    auto verified = verify_db_key(*raw);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), "Incorrect password");
}

TEST(InitDb, organization_key_exists_once_row_one_is_stored)
{
    test::TempDir dir;
    auto connection = open_db(paths_in(dir));
    EXPECT_FALSE(organization_key_exists(connection).value());
    ASSERT_TRUE(connection
                    .exec("INSERT INTO organization_keys (id, organization_id, key_material, created_at) "
                          "VALUES (1, 'org', X'00', '2025-01-01T00:00:00+00:00')")
                    .has_value());
    EXPECT_TRUE(organization_key_exists(connection).value());
    ASSERT_TRUE(connection.exec("DROP TABLE organization_keys").has_value());
    // A missing table is reported as an error and not as "no key", so a damaged database is not
    // taken for one that has yet to receive its key.
    auto broken = organization_key_exists(connection);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "no such table: organization_keys");
}

// ---- two connections ------------------------------------------------------------------------

TEST(InitDb, two_connections_to_one_file_see_each_others_committed_rows)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    auto ui = open_db(paths);
    auto engine = open_db(paths);
    ASSERT_TRUE(ui.exec("INSERT INTO audit_log (id, action) VALUES ('from-ui', 'X')").has_value());
    ASSERT_TRUE(engine.exec("INSERT INTO audit_log (id, action) VALUES ('from-engine', 'X')").has_value());
    EXPECT_EQ(engine.query_integer("SELECT count(*) FROM audit_log WHERE id = 'from-ui'").value(), 1);
    EXPECT_EQ(ui.query_integer("SELECT count(*) FROM audit_log WHERE id = 'from-engine'").value(), 1);

    // Readers are not blocked by an open write transaction, and do not see it until commit.
    auto tx = Transaction::begin(engine, TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(engine.exec("INSERT INTO audit_log (id, action) VALUES ('pending', 'X')").has_value());
    EXPECT_EQ(ui.query_integer("SELECT count(*) FROM audit_log WHERE id = 'pending'").value(), 0);
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_EQ(ui.query_integer("SELECT count(*) FROM audit_log WHERE id = 'pending'").value(), 1);
}

TEST(InitDb, a_writer_that_meets_the_other_connections_lock_waits_for_it)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    auto ui = open_db(paths);
    auto engine = open_db(paths);

    // The holder sets locked once it has the write lock, and the main thread sets release when its
    // own checks are done. This way neither side depends on timing to know that the lock is held.
    std::atomic<bool> locked { false };
    std::atomic<bool> release { false };
    std::thread holder([&] {
        auto tx = Transaction::begin(engine, TransactionKind::Immediate);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(engine.exec("INSERT INTO audit_log (id, action) VALUES ('first', 'X')").has_value());
        locked = true;
        while (!release)
            std::this_thread::yield();
        // Hold on a little after the writer started waiting, then let it through.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(tx->commit().has_value());
    });
    while (!locked)
        std::this_thread::yield();
    {
        // The lock is really held: a writer that does not wait is refused at once.
        auto impatient = Connection::open(file_of(paths).string());
        ASSERT_TRUE(impatient.has_value());
        ASSERT_TRUE(impatient->query_text(std::string("PRAGMA key = '") + KEY + "'").has_value());
        ASSERT_TRUE(impatient->query_integer("PRAGMA busy_timeout = 0").has_value());
        auto refused = impatient->exec("INSERT INTO audit_log (id, action) VALUES ('impatient', 'X')");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "database is locked");
    }
    release = true;
    // Starts while the holder is still in its 100 ms of extra waiting, so success means that the
    // connection waited for the commit.
    auto written = ui.exec("INSERT INTO audit_log (id, action) VALUES ('second', 'X')");
    holder.join();
    ASSERT_TRUE(written.has_value()) << written.error();
    // The rows "first" and "second"; the impatient insert left nothing.
    EXPECT_EQ(ui.query_integer("SELECT count(*) FROM audit_log").value(), 2);
}

// Opening a second connection must leave the first one's file locks in place: once they are
// gone, another process (a backup tool, the stock shell) takes the file for itself, checkpoints and
// deletes the live write-ahead log, and every change written to it afterwards is lost.
TEST(InitDb, a_second_open_keeps_the_first_connections_locks_so_an_outside_reader_loses_nothing)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    auto ui = open_db(paths);
    // With automatic checkpoints off, this connection's commits stay in the write-ahead log, so
    // losing the log would lose rows.
    ASSERT_TRUE(ui.query_integer("PRAGMA wal_autocheckpoint = 0").has_value());
    ASSERT_TRUE(ui.exec("INSERT INTO audit_log (id, action) VALUES ('before', 'X')").has_value());
    // POSIX file locks belong to the process, and closing any descriptor of a file drops all the
    // locks the process has on it. An open that reads the file through a descriptor of its own and
    // closes it would therefore unlock ui as well.
    auto engine = open_db(paths);

    auto wal = file_of(paths).string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    auto output = run_program({ "/usr/bin/sqlcipher", file_of(paths).string() },
        std::string("PRAGMA key = '") + KEY + "';\nSELECT count(*) FROM audit_log;\n");
    // "ok" answers the key, and 1 is the row "before", which the outside process can read from the
    // log.
    EXPECT_EQ(lines_of(output), (std::vector<std::string> { "ok", "1" }));
    EXPECT_TRUE(std::filesystem::exists(wal)) << "the live write-ahead log was deleted under the open connections";

    ASSERT_TRUE(ui.exec("INSERT INTO audit_log (id, action) VALUES ('after-ui', 'X')").has_value());
    ASSERT_TRUE(engine.exec("INSERT INTO audit_log (id, action) VALUES ('after-engine', 'X')").has_value());
    {
        // Moving the connections into this block closes both at its end, so the check below sees
        // what is really on disk and not what an open connection still holds.
        auto moved_ui = std::move(ui);
        auto moved_engine = std::move(engine);
    }

    auto reopened = open_db(paths);
    EXPECT_EQ(
        reopened.query_text("SELECT group_concat(id, ',') FROM (SELECT id FROM audit_log ORDER BY id)").value_or(""),
        "after-engine,after-ui,before");
    EXPECT_EQ(reopened.query_text("PRAGMA integrity_check").value_or(""), "ok");
}

TEST(InitDb, a_second_open_succeeds_while_the_first_connection_holds_a_write_transaction)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    auto ui = open_db(paths);
    auto tx = Transaction::begin(ui, TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(ui.exec("INSERT INTO audit_log (id, action) VALUES ('uncommitted', 'X')").has_value());
    // The engine's open reads only (the file is in WAL mode and at the current version already).
    testing::internal::CaptureStdout();
    // The write lock is taken for the whole of this open, so a step in init_db that wrote even
    // when nothing needed changing would wait and then fail here.
    auto engine = init_db(paths, KEY);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(engine.has_value()) << engine.error();
    // The other connection's row is not committed yet, so it must stay invisible until the commit
    // below.
    EXPECT_EQ(engine->query_integer("SELECT count(*) FROM audit_log").value(), 0);
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_EQ(engine->query_integer("SELECT count(*) FROM audit_log").value(), 1);
}

TEST(InitDb, open_migrates_a_file_from_before_the_debts_index_to_it_and_a_larger_page_cache)
{
    test::TempDir dir;
    auto paths = paths_in(dir);
    {
        // A file at version 12, made before the index had a step of its own.
        auto path = db_path(paths);
        // db_path also creates the data directory, which has to be there before the file can be
        // opened directly.
        ASSERT_TRUE(path.has_value()) << path.error();
        auto old = Connection::open(path->string());
        ASSERT_TRUE(old.has_value()) << old.error();
        ASSERT_TRUE(old->query_text(std::string("PRAGMA key = '") + KEY + "'").has_value());
        ASSERT_TRUE(old->exec("PRAGMA foreign_keys = ON").has_value());
        // init_db would go straight to the current version, so the steps are run by hand and
        // stopped at 12. The count below confirms that the index is really absent at that point.
        ASSERT_TRUE(run_migrations_through(*old, 12).has_value());
        ASSERT_EQ(
            old->query_integer("SELECT count(*) FROM sqlite_master WHERE name = 'idx_debts_debtor_id'").value(), 0);
    }
    testing::internal::CaptureStdout();
    auto connection = init_db(paths, KEY);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(connection.has_value()) << connection.error();

    EXPECT_EQ(schema_version(*connection).value(), CURRENT_SCHEMA_VERSION);
    EXPECT_EQ(connection->query_integer("PRAGMA user_version").value(), CURRENT_SCHEMA_VERSION);
    // A negative cache_size is a size in KiB and not a number of pages: 32768 KiB is 32 MiB.
    // SQLite does not store it in the file, so each open has to set it again.
    EXPECT_EQ(connection->query_integer("PRAGMA cache_size").value(), -32768);
    EXPECT_EQ(
        connection->query_text("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_debts_debtor_id'")
            .value_or(""),
        "CREATE INDEX idx_debts_debtor_id ON debts(debtor_id)");
    // EXPLAIN QUERY PLAN describes the plan without running the query, so the empty table does not
    // matter. Column 3 holds the readable text.
    auto statement = connection->prepare("EXPLAIN QUERY PLAN SELECT id FROM debts WHERE debtor_id = ?1");
    ASSERT_TRUE(statement.has_value()) << statement.error();
    std::string details;
    while (statement->step().value_or(false))
        details += statement->text(3).value_or("") + ";";
    // The index must be chosen for a lookup by debtor, not merely exist; without it the plan would
    // be a scan of the whole table.
    EXPECT_NE(details.find("USING INDEX idx_debts_debtor_id"), std::string::npos) << details;
}
