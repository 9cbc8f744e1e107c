// The database file on a disk that fails: a real host on a small tmpfs filled to its last block,
// and database files left in the shapes a failing disk leaves them. What is on disk is read back
// after the host has gone.
#include "database/open.h"
#include "database/sqlite.h"
#include "storage_host.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DatabaseOnFailingDisk : public StorageHostSuite { };

TEST_F(DatabaseOnFailingDisk, a_first_unlock_that_fails_on_a_full_disk_leaves_no_database)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ok("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    ASSERT_TRUE(m_disk->fill());
    auto unlock = call("unlock_database", { { "password", STORAGE_PASSWORD } });
    EXPECT_FALSE(unlock.ok);
    EXPECT_EQ(ok("database_exists"), false) << "the password screen would ask for a password never set";
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_FALSE(fs::exists(database_file()));

    m_disk->free_space();
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_EQ(ok("database_exists"), false);
    ok("unlock_database", { { "password", "chosen later" } });
    insert_debtor("First");
    ASSERT_NO_FATAL_FAILURE(finish());
    ASSERT_NO_FATAL_FAILURE(launch());
    ok("unlock_database", { { "password", "chosen later" } });
    EXPECT_EQ(ok("get_debtor_count"), 1);
}

// A keyed file whose schema never came: what an older first unlock left on a full disk.
void write_keyed_file_without_schema(fs::path const& file, std::vector<std::uint8_t> const& salt)
{
    auto key = derive_db_key(STORAGE_PASSWORD, salt);
    ASSERT_TRUE(key) << key.error();
    auto connection = Connection::open(file.string());
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->exec(fmt::format("PRAGMA key = '{}'", *key)));
    ASSERT_TRUE(connection->query_text("PRAGMA journal_mode = WAL"));
}

TEST_F(DatabaseOnFailingDisk, a_database_file_that_holds_no_database_is_refused_and_kept)
{
    enum class Shape { Empty, EmptyBesideItsLog, KeyedWithoutSchema };
    struct Case {
        char const* name;
        Shape shape;
    };
    Case const cases[] = {
        { "0 bytes", Shape::Empty },
        { "0 bytes with its -wal beside it", Shape::EmptyBesideItsLog },
        { "keyed, no schema", Shape::KeyedWithoutSchema },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app_dir());
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
        insert_debtor("Lost");
        auto salt = ok("get_salt").get<std::vector<std::uint8_t>>();
        if (c.shape == Shape::EmptyBesideItsLog) {
            ASSERT_NO_FATAL_FAILURE(kill_host());
            ASSERT_TRUE(fs::exists(fs::path(database_file().string() + "-wal")));
        } else {
            ASSERT_NO_FATAL_FAILURE(finish());
        }
        fs::resize_file(database_file(), 0);
        if (c.shape == Shape::KeyedWithoutSchema) {
            fs::remove(database_file());
            ASSERT_NO_FATAL_FAILURE(write_keyed_file_without_schema(database_file(), salt));
        }
        auto const before = file_text(database_file());

        ASSERT_NO_FATAL_FAILURE(launch());
        EXPECT_EQ(ok("database_exists"), true);
        auto unlock = call("unlock_database", { { "password", STORAGE_PASSWORD } });
        EXPECT_FALSE(unlock.ok);
        EXPECT_NE(unlock.error.find(database_file().string()), std::string::npos) << unlock.error;
        // Another password finds no database either (the key does not even fit a keyed file).
        EXPECT_FALSE(call("unlock_database", { { "password", "any other" } }).ok);
        EXPECT_EQ(ok("is_database_unlocked"), false);
        ASSERT_NO_FATAL_FAILURE(finish());
        EXPECT_TRUE(file_text(database_file()) == before) << "the file was changed";
    }
}

// mkfs.ext4 gives a small file system 1 KiB blocks. SQLite allocates its shared-memory file by
// writing one byte in each 4 KiB page, which there backs one block of four: a host killed while
// the disk was full leaves holes that the next open touches through its mapping.
class DatabaseOnFullSmallBlockDisk : public StorageHostSuite {
protected:
    DatabaseOnFullSmallBlockDisk()
    {
        m_disk_kind = DiskKind::Ext4WithSmallBlocks;
        m_disk_bytes = 24 * 1024 * 1024;
    }
};

TEST_F(DatabaseOnFullSmallBlockDisk, an_unlock_that_cannot_map_its_shared_memory_says_the_disk_is_full)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    insert_debtor("Before");
    ASSERT_TRUE(m_disk->fill());
    for (int i = 0; i < 20; ++i)
        (void)call(
            "insert_debtor", { { "input", { { "name", "Full" }, { "surname", "Disk" }, { "data", nullptr } } } });
    ASSERT_NO_FATAL_FAILURE(kill_host());

    ASSERT_NO_FATAL_FAILURE(launch());
    auto unlock = m_host->call("unlock_database", { { "password", STORAGE_PASSWORD } });
    ASSERT_TRUE(unlock) << "the host died: " << unlock.error();
    EXPECT_FALSE(unlock->ok);
    EXPECT_NE(unlock->error.find("disk"), std::string::npos) << unlock->error;
    EXPECT_NE(unlock->error.find("full"), std::string::npos) << unlock->error;
    ASSERT_NO_FATAL_FAILURE(finish());

    m_disk->free_space();
    ASSERT_NO_FATAL_FAILURE(launch());
    ok("unlock_database", { { "password", STORAGE_PASSWORD } });
    EXPECT_GE(ok("get_debtor_count").get<int>(), 1);
}

}
}
