// Saves that the disk does not make durable, and a photo change the database refuses: a real host
// with the I/O fault shim refusing the directory sync or the database's writes. Files and rows are
// read back afterwards.
#include "storage_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The first bytes of a PNG image: a photo must start as one.
std::string const PNG("\x89PNG\r\n\x1a\n", 8);

class FilesOnFailingDisk : public StorageHostSuite { };

TEST_F(FilesOnFailingDisk, a_settings_save_whose_directory_sync_fails_is_refused)
{
    m_rules.set({ "fsync EIO /com.tarnu.agent$" });
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    auto login = call("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } });
    EXPECT_FALSE(login.ok);
    EXPECT_NE(login.error.find("Input/output error"), std::string::npos) << login.error;
    EXPECT_FALSE(call("get_auth_token").ok);
}

TEST_F(FilesOnFailingDisk, a_document_whose_directory_sync_fails_is_refused)
{
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    auto debtor = insert_debtor("Papers");
    m_rules.set({ "fsync EIO /documents$" });
    auto upload = call("upload_document",
        { { "input",
            { { "entity_id", debtor }, { "entity_type", "debtor" }, { "file_name", "contract.pdf" },
                { "file_content", { 37, 80, 68, 70 } }, { "file_type", "application/pdf" },
                { "category", "contract" } } } });
    EXPECT_FALSE(upload.ok);
    EXPECT_NE(upload.error.find("Input/output error"), std::string::npos) << upload.error;
    m_rules.clear();
    EXPECT_EQ(ok("get_documents", { { "entityId", debtor } }), json::array());
    ASSERT_NO_FATAL_FAILURE(finish());
    EXPECT_EQ(names_in(debtor_dir(debtor) / "documents"), std::vector<std::string> {});
}

TEST_F(FilesOnFailingDisk, a_photo_change_the_database_refuses_keeps_the_old_photo)
{
    struct Case {
        char const* name;
        char const* new_source;
    };
    Case const cases[] = { { "same extension", "new.png" }, { "other extension", "new.jpg" } };
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto debtor = insert_debtor("Pictured");
        ok("set_debtor_photo", { { "debtorId", debtor }, { "sourceFilePath", source_file("old.png", PNG + "OLD") } });
        m_rules.set({ "write ENOSPC /tarnu-agent.db" });
        auto refused = call("set_debtor_photo",
            { { "debtorId", debtor }, { "sourceFilePath", source_file(c.new_source, PNG + "NEW") } });
        m_rules.clear();
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.error.find("database or disk is full"), std::string::npos) << refused.error;
        EXPECT_EQ(names_in(debtor_dir(debtor)), std::vector<std::string> { "photo.png" });
        EXPECT_EQ(file_text(debtor_dir(debtor) / "photo.png"), PNG + "OLD");
        auto photo = ok("read_debtor_photo", { { "debtorId", debtor } });
        EXPECT_EQ(photo.dump().find(",79,76,68]") != std::string::npos, true) << photo.dump();
    }
}

TEST_F(FilesOnFailingDisk, a_refused_write_says_what_the_disk_did)
{
    struct Case {
        char const* rule;
        char const* reply;
    };
    Case const cases[] = {
        { "write ENOSPC /tarnu-agent.db-wal$",
            "database or disk is full (the disk is full: the change was not saved; free some space, then try again)" },
        { "write EROFS /tarnu-agent.db-wal$",
            "disk I/O error (the disk has become read-only: the change was not saved)" },
        { "write EIO /tarnu-agent.db-wal$", "disk I/O error (the disk refused to write: the change was not saved)" },
    };
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rule);
        m_rules.set({ c.rule });
        auto refused
            = call("insert_debtor", { { "input", { { "name", "No" }, { "surname", "Room" }, { "data", nullptr } } } });
        m_rules.clear();
        EXPECT_EQ(refused.error, c.reply);
    }
    EXPECT_EQ(ok("get_debtor_count"), 0);
}

// A commit whose flush of the log the disk refused: SQLite has written the frames, and a restart
// after a crash may replay them. The agent is told the change may still appear, not that it is lost.
TEST_F(FilesOnFailingDisk, a_write_whose_flush_fails_is_reported_as_possibly_kept)
{
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    m_rules.set({ "fsync EIO /tarnu-agent.db-wal$ count=1" });
    auto refused
        = call("insert_debtor", { { "input", { { "name", "Maybe" }, { "surname", "Kept" }, { "data", nullptr } } } });
    m_rules.clear();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
        "disk I/O error (the disk did not confirm that the change was written: it may still appear after a restart, "
        "so check before entering it again)");
    ASSERT_NO_FATAL_FAILURE(kill_host());

    // Whether it is there depends on what reached the log before the flush failed: either is
    // what the agent was told, and the database opens.
    ASSERT_NO_FATAL_FAILURE(launch());
    ok("unlock_database", { { "password", STORAGE_PASSWORD } });
    EXPECT_LE(ok("get_debtor_count").get<int>(), 1);
}

}
}
