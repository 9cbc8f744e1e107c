#include "database/open.h"

#include "base/files.h"
#include "base/random.h"
#include "base/uuid.h"
#include "base/wipe.h"
#include "database/schema.h"

#include <argon2.h>
#include <sodium.h>
#include <sqlcipher/sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace tarnu {

namespace {

constexpr std::uint32_t ARGON2_MEMORY_KIB = 19456;
constexpr std::uint32_t ARGON2_PASSES = 2;
constexpr std::uint32_t ARGON2_LANES = 1;
constexpr std::size_t KEY_LENGTH = 32;
constexpr std::size_t SALT_TEXT_CAPACITY = 64;

constexpr std::string_view COUNT_ORGANIZATION_KEY_SQL = "SELECT COUNT(*) FROM organization_keys WHERE id = 1";
constexpr std::string_view CACHE_SIZE_SQL = "PRAGMA cache_size = -32768";  // KiB: 32 MiB

constexpr std::string_view PROGRESS_TAG = "[tarnu-native]";
constexpr std::string_view BEGINS = "\U0001F50D";
constexpr std::string_view DONE = "\u2705";
constexpr std::string_view FAILED = "\u274C";

std::atomic<std::FILE*> g_progress_stream { nullptr };  // null: standard output

void progress(std::string_view emoji, std::string_view text)
{
    std::FILE* stream = g_progress_stream.load();
    if (!stream)
        stream = stdout;
    fmt::print(stream, "{} {} {}\n", emoji, PROGRESS_TAG, text);
    std::fflush(stream);
}

// The data directories' error texts name only the cause, never the component.
std::error_code create_directories_for_data(std::filesystem::path const& path)
{
    auto made = create_private_directories(path);
    return made ? std::error_code() : made.error().code;
}

std::string lowercase_first(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// The database file and its -wal/-shm side files hold case records: owner-only. SQLite gives
// the side files the mode of the main file, so creating that one 0600 covers all three.
// An existing file is never opened here: closing any descriptor of a file drops every POSIX lock
// this process holds on it, the locks of connections already open included, and another process
// could then checkpoint and delete the live write-ahead log under them. Only a file that does not
// exist yet is created (exclusively, so no connection can have it open); modes are set by path.
void prepare_private_file(std::filesystem::path const& path)
{
    std::string const& name = path.native();
    if (name.find('\0') != std::string::npos)
        return;  // the open reports it
    struct stat info { };
    if (::lstat(name.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        return;  // otherwise the open reports the real cause
    }
    for (char const* suffix : { "", "-wal", "-shm" }) {
        std::string file = name + suffix;
        if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            ::chmod(file.c_str(), 0600);
    }
}

// The key statement must return one row whose first column is text (SQLCipher answers "ok").
// Prepared outside the statement cache and wiped afterwards, so the key does not linger.
Result<void> apply_key(Connection& connection, DbKey const& key)
{
    std::string sql = "PRAGMA key = '";
    for (char c : key) {
        sql += c;
        if (c == '\'')
            sql += '\'';
    }
    sql += "'";
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(connection.handle(), sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    wipe_bytes(sql.data(), sql.size());
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return fail(connection.last_error());
    }
    rc = sqlite3_step(statement);
    Result<void> result;
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) {
            char const* name = sqlite3_column_name(statement, 0);
            int type = sqlite3_column_type(statement, 0);
            char const* class_name = type == SQLITE_INTEGER ? "Integer"
                : type == SQLITE_FLOAT                      ? "Real"
                : type == SQLITE_BLOB                       ? "Blob"
                                                            : "Null";
            result = fail(fmt::format("Invalid column type {} at index: 0, name: {}", class_name, name ? name : ""));
        }
    } else if (rc == SQLITE_DONE) {
        result = fail(std::string(NO_ROWS));
    } else {
        result = fail(connection.last_error());
    }
    sqlite3_finalize(statement);
    return result;
}

// A database file is made whole under this name beside its own and only then renamed into place,
// so that a first unlock cut off by a full disk, an I/O error or a crash leaves no file that the
// password screen would take for a database with a password already chosen.
std::string creation_name(std::filesystem::path const& path) { return path.string() + ".new"; }

void remove_creation_files(std::string const& name)
{
    for (char const* suffix : { "", "-journal", "-wal", "-shm" })
        ::unlink((name + suffix).c_str());
}

Result<void> create_database(std::filesystem::path const& path, DbKey const& key)
{
    std::string const name = creation_name(path);
    remove_creation_files(name);  // an earlier attempt's remains: never a database of the agent's
    auto made = [&]() -> Result<void> {
        prepare_private_file(name);
        auto connection = TRY(Connection::open(name));
        TRY(apply_key(connection, key));
        TRY(connection.exec("PRAGMA foreign_keys = ON"));
        // The rollback journal: once the migrations commit, everything is in this one file.
        TRY(run_migrations(connection));
        return {};
    }();
    if (made && ::rename(name.c_str(), path.c_str()) != 0)
        made = fail(fmt::format("Failed to create database {}: {}", path.string(), last_os_error().message()));
    if (made) {
        auto directory = FileDescriptor::open(path.parent_path(), O_RDONLY | O_DIRECTORY);
        auto synced = directory ? sync_directory(*directory) : directory.error();
        if (!synced)
            return {};
        ::unlink(path.c_str());
        made = fail(fmt::format("Failed to create database {}: {}", path.string(), synced.message()));
    }
    remove_creation_files(name);
    return made;
}

// SQLite maps the "-shm" file and allocates it by writing one byte in each memory page: on a
// file system with blocks smaller than a page the rest of each page stays a hole, and the first
// touch of a hole on a full disk ends the process with SIGBUS. The first connection rebuilds the
// file (32 KiB for every 4096 frames of the log) after truncating it, and blocks it frees that
// way are not free again at once (ext4 keeps them until its journal commits): the rebuild needs
// that much free space of its own. stat and statvfs tell without opening the database's files
// (closing any descriptor of them would drop the locks of this process's open connections).
Result<void> check_room_for_shared_memory(std::filesystem::path const& path)
{
    constexpr std::uint64_t REGION_BYTES = 32 * 1024;
    constexpr std::uint64_t FRAMES_PER_REGION = 4096;
    constexpr std::uint64_t FRAME_BYTES = 4096 + 24;
    struct statvfs disk { };
    if (::statvfs(path.parent_path().c_str(), &disk) != 0)
        return {};  // the open reports what is wrong
    auto const page_size = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
    if (disk.f_bsize >= page_size)
        return {};  // each page is one block or more: SQLite's allocating writes back it whole
    struct stat wal { };
    struct stat shm { };
    bool const has_wal = ::stat((path.string() + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    bool const has_shm = ::stat((path.string() + "-shm").c_str(), &shm) == 0;
    std::uint64_t needed = has_shm ? static_cast<std::uint64_t>(shm.st_size) : 0;
    if (has_wal) {
        auto const frames = static_cast<std::uint64_t>(wal.st_size) / FRAME_BYTES + 1;
        needed = std::max(needed, (frames + FRAMES_PER_REGION - 1) / FRAMES_PER_REGION * REGION_BYTES);
    }
    if (needed == 0 || static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize >= needed)
        return {};
    return fail(fmt::format("database or disk is full (the disk holding {} is full: the database cannot be opened "
                            "until some space is freed on it; nothing was changed)",
        path.parent_path().string()));
}

std::string damaged_text(std::filesystem::path const& path, std::string_view why)
{
    return fmt::format(
        "The database file {} is damaged: {}. It holds no database and was left as it is.", path.string(), why);
}

}

std::vector<std::uint8_t> generate_salt() { return random_bytes(SALT_LENGTH); }

Result<DbKey> derive_db_key(std::string const& password, std::span<std::uint8_t const> salt)
{
    (void)sodium_ready();
    std::size_t needed = sodium_base64_encoded_len(salt.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    if (needed > SALT_TEXT_CAPACITY + 1)
        return fail(fmt::format("Failed to encode salt: the salt text needs {} characters, at most {} fit", needed - 1,
            SALT_TEXT_CAPACITY));
    char salt_text[SALT_TEXT_CAPACITY + 1] {};
    sodium_bin2base64(salt_text, sizeof salt_text, salt.data(), salt.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    std::size_t salt_text_length = needed - 1;

    std::uint8_t hash[KEY_LENGTH];
    WipeOnExit wipe_hash { hash };
    int rc = argon2id_hash_raw(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, password.data(), password.size(),
        salt_text, salt_text_length, hash, sizeof hash);
    if (rc != ARGON2_OK)
        return fail("Key derivation failed: " + lowercase_first(argon2_error_message(rc)));
    DbKey key(KEY_LENGTH * 2, '\0');
    sodium_bin2hex(key.data(), key.size() + 1, hash, sizeof hash);
    return key;
}

Result<std::filesystem::path> db_path(StoragePaths const& paths)
{
    auto data_dir = paths.data_dir();
    if (auto error = create_directories_for_data(data_dir))
        return fail("Failed to create data directory: " + error.message());
    return data_dir / paths.db_file_name;
}

bool database_file_exists(StoragePaths const& paths)
{
    auto path = paths.data_dir() / paths.db_file_name;
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0;
}

Result<std::filesystem::path> debtor_files_dir(StoragePaths const& paths, std::string const& debtor_id)
{
    if (!is_uuid_text(debtor_id))
        return fail("Invalid debtor_id format: " + debtor_id);
    auto root = paths.debtor_files_root();
    if (auto error = create_directories_for_data(root))
        return fail("Failed to create files directory: " + error.message());
    auto directory = root / debtor_id;
    if (auto error = create_directories_for_data(directory))
        return fail("Failed to create debtor directory: " + error.message());
    return directory;
}

Result<Connection> init_db(StoragePaths const& paths, DbKey const& key)
{
    progress(BEGINS, "init_db: STARTED");
    auto path = TRY(db_path(paths));
    progress(BEGINS, "db_path: " + path.string());

    // A name holding NUL would be looked up cut short: the open below reports it.
    bool const plain_name = path.native().find('\0') == std::string::npos;
    struct stat info { };
    bool const existing = plain_name && ::lstat(path.c_str(), &info) == 0;
    bool const missing = plain_name && !existing && errno == ENOENT;
    if (existing && S_ISREG(info.st_mode) && info.st_size == 0) {
        // Any key opens an empty file, and the first write would make a new database in place
        // of the agent's: the file is what a full disk or a truncation left, not a new database.
        auto refused = damaged_text(path, "it is empty (0 bytes)");
        progress(FAILED, refused);
        return fail(std::move(refused));
    }
    if (existing) {
        if (auto room = check_room_for_shared_memory(path); !room) {
            progress(FAILED, room.error());
            return fail(room.error());
        }
    } else if (missing) {
        if (auto created = create_database(path, key); !created) {
            progress(FAILED, "Failed to create database: " + created.error());
            return fail(created.error());
        }
    }
    prepare_private_file(path);
    auto opened = Connection::open(path.string());
    if (!opened) {
        progress(FAILED, "Failed to open connection: " + opened.error());
        return fail(opened.error());
    }
    Connection connection = std::move(*opened);
    progress(DONE, "Connection opened");

    progress(BEGINS, "Setting PRAGMA key...");
    if (auto keyed = apply_key(connection, key); !keyed) {
        progress(FAILED, "PRAGMA key failed: " + keyed.error());
        return fail(keyed.error());
    }
    progress(DONE, "PRAGMA key set");

    set_busy_wait(connection, BUSY_TIMEOUT_MS);

    progress(BEGINS, "Setting PRAGMA foreign_keys...");
    if (auto foreign_keys = connection.exec("PRAGMA foreign_keys = ON"); !foreign_keys) {
        progress(FAILED, "PRAGMA foreign_keys failed: " + foreign_keys.error());
        return fail(foreign_keys.error());
    }
    progress(DONE, "PRAGMA foreign_keys set");

    // The first statement that reads the file's pages: a wrong key shows up here.
    progress(BEGINS, "Setting PRAGMA journal_mode...");
    if (auto journal = connection.query_text("PRAGMA journal_mode = WAL"); !journal) {
        progress(FAILED, "PRAGMA journal_mode failed: " + journal.error());
        return fail(journal.error());
    }
    progress(DONE, "PRAGMA journal_mode set");
    // Every database is created with its schema (above): a file with a key and no tables is the
    // remains of a creation cut off by an older run, and migrating it would pass it off as new.
    if (TRY(connection.query_integer("SELECT count(*) FROM sqlite_master")) == 0) {
        auto refused = damaged_text(path, "it has no tables");
        progress(FAILED, refused);
        return fail(std::move(refused));
    }
    // After the key check (it reads the schema). Every list reads and decrypts its pages again
    // through the default cache, far smaller than the case files.
    TRY(connection.exec(CACHE_SIZE_SQL));

    progress(BEGINS, "Running migrations...");
    TRY(run_migrations(connection));
    progress(DONE, "Migrations complete");
    return connection;
}

Result<void> verify_db_key(Connection& connection)
{
    if (!connection.query_integer("SELECT count(*) FROM sqlite_master"))
        return fail("Incorrect password");
    return {};
}

Result<bool> organization_key_exists(Connection& connection)
{
    return TRY(connection.query_integer(COUNT_ORGANIZATION_KEY_SQL)) > 0;
}

void set_progress_stream(std::FILE* stream) { g_progress_stream.store(stream); }

}
