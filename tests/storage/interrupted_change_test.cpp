// Photo changes and uploads cut off by a crash or a failing disk: a real host with the I/O fault
// shim killing it (or failing a call) at each step of the change, then a new host on the same
// data. After the next unlock the debtor shows a photo, no file is left behind, and no document
// is listed without its file.
#include "storage_host.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string const OLD_PHOTO = std::string("\xff\xd8\xff", 3) + "old photo";
std::string const NEW_PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "new photo";
std::string const NEW_JPEG = std::string("\xff\xd8\xff", 3) + "new photo";

class InterruptedChange : public StorageHostSuite {
protected:
    // The photo's bytes as read_debtor_photo replies them, as text; "none" without a photo.
    std::string photo_of(std::string const& debtor)
    {
        auto photo = ok("read_debtor_photo", { { "debtorId", debtor } });
        if (!photo.is_object() || !photo["bytes"].is_array())
            return "none";
        std::string bytes;
        for (auto const& byte : photo["bytes"])
            bytes.push_back(static_cast<char>(byte.get<int>()));
        return bytes;
    }
    void unlock() { ok("unlock_database", { { "password", STORAGE_PASSWORD } }); }
};

TEST_F(InterruptedChange, a_photo_change_cut_anywhere_shows_a_photo_after_the_next_unlock_and_leaves_no_file)
{
    // Each rule cuts the change at one point: "{id}" stands for the debtor's directory. Which
    // changes the host survives to reply to: a change to the same name removes no old photo.
    enum class Replies { Never, ToTheSameName, Always };
    struct Cut {
        char const* name;
        std::string rule;
        Replies replies;
    };
    std::vector<Cut> const cuts {
        { "killed while the copy is flushed", "fsync KILL /.photo-", Replies::Never },
        { "killed before the rename", "rename KILL .photo-", Replies::Never },
        { "killed at the directory's sync", "fsync KILL {id}$", Replies::Never },
        { "the directory's sync fails", "fsync EIO {id}$ count=1", Replies::Always },
        { "killed before the log's sync", "fsync KILL /tarnu-agent.db-wal$", Replies::Never },
        { "the log's sync fails", "fsync EIO /tarnu-agent.db-wal$ count=1", Replies::Always },
        { "killed after the log's sync", "unlink KILL photo.jpg$", Replies::ToTheSameName },
        { "the old photo cannot be removed", "unlink EIO photo.jpg$", Replies::Always },
        { "the disk is full", "write ENOSPC /.photo-", Replies::Always },
    };
    struct Change {
        char const* name;
        char const* source;
        std::string const& bytes;
        char const* stored;
        bool same_name;
    };
    Change const changes[] { { "to another extension", "new.png", NEW_PNG, "photo.png", false },
        { "to the same extension", "new.jpg", NEW_JPEG, "photo.jpg", true } };

    bool signed_in = false;
    for (auto const& change : changes) {
        for (auto const& cut : cuts) {
            SCOPED_TRACE(std::string(change.name) + ", " + cut.name);
            m_rules.clear();
            ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
            if (!signed_in)
                ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
            else
                unlock();
            signed_in = true;
            auto const debtor = insert_debtor("Pictured");
            ok("set_debtor_photo", { { "debtorId", debtor }, { "sourceFilePath", source_file("old.jpg", OLD_PHOTO) } });
            auto rule = cut.rule;
            if (auto at = rule.find("{id}"); at != std::string::npos)
                rule.replace(at, 4, debtor_dir(debtor).string());
            m_rules.set({ rule });
            // Killed, or replied: either way the host then goes as a crash would take it.
            auto replied = m_host->call("set_debtor_photo",
                { { "debtorId", debtor }, { "sourceFilePath", source_file(change.source, change.bytes) } });
            bool const survives
                = cut.replies == Replies::Always || (cut.replies == Replies::ToTheSameName && change.same_name);
            EXPECT_EQ(replied.has_value(), survives) << "the cut did not come where it was meant to";
            m_rules.clear();
            ASSERT_NO_FATAL_FAILURE(kill_host());

            ASSERT_NO_FATAL_FAILURE(launch());
            unlock();
            auto const shown = photo_of(debtor);
            EXPECT_TRUE(shown == OLD_PHOTO || shown == change.bytes) << "shown: " << shown;
            auto const path = ok("get_debtor_photo", { { "debtorId", debtor } });
            ASSERT_TRUE(path.is_string()) << path.dump();
            auto const named = fs::path(path.get<std::string>()).filename().string();
            EXPECT_EQ(named, shown == OLD_PHOTO ? "photo.jpg" : change.stored);
            EXPECT_EQ(names_in(debtor_dir(debtor)), std::vector<std::string> { named });
            ASSERT_NO_FATAL_FAILURE(finish());
        }
    }
}

// The row of an upload whose commit the disk did not confirm may come back at the next start:
// its file must still be there then, whatever this run listed meanwhile.
TEST_F(InterruptedChange, an_upload_the_disk_did_not_confirm_is_never_listed_without_its_file)
{
    ASSERT_NO_FATAL_FAILURE(launch(Shim::On));
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    auto const debtor = insert_debtor("Papers");
    m_rules.set({ "fsync EIO /tarnu-agent.db-wal$ count=1" });
    auto upload = call("upload_document",
        { { "input",
            { { "entity_id", debtor }, { "entity_type", "debtor" }, { "file_name", "contract.pdf" },
                { "file_content", { 37, 80, 68, 70 } }, { "file_type", "application/pdf" },
                { "category", "contract" } } } });
    m_rules.clear();
    EXPECT_FALSE(upload.ok);
    EXPECT_NE(upload.error.find("may still appear after a restart"), std::string::npos) << upload.error;
    // A listing in the same run sees no row, and must not take the file.
    (void)ok("get_documents", { { "entityId", debtor } });
    ASSERT_NO_FATAL_FAILURE(kill_host());

    ASSERT_NO_FATAL_FAILURE(launch());
    unlock();
    auto const listed = ok("get_documents", { { "entityId", debtor } });
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    for (auto const& document : listed) {
        auto const file = document.value("file_path", "");
        EXPECT_TRUE(fs::exists(file)) << "listed without its file: " << file;
        EXPECT_EQ(file_text(file), "%PDF");
    }
    // Either way nothing stays that no row names.
    EXPECT_EQ(names_in(debtor_dir(debtor) / "documents").size(), listed.size());
    ASSERT_NO_FATAL_FAILURE(finish());
}

// A file that is not an image by its first bytes never becomes the photo, whatever its name.
TEST_F(InterruptedChange, a_file_that_is_not_an_image_is_refused_as_a_photo_and_the_old_one_stays)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_and_unlock());
    auto const debtor = insert_debtor("Pictured");
    ok("set_debtor_photo", { { "debtorId", debtor }, { "sourceFilePath", source_file("old.jpg", OLD_PHOTO) } });
    std::pair<char const*, std::string> const sources[] {
        { "notes.png", "just some text, not a picture" },
        { "empty.png", "" },
        { "short.gif", "GIF8" },
        { "riff.webp", std::string("RIFF\x10\0\0\0WAVE", 12) },
    };
    for (auto const& [name, bytes] : sources) {
        SCOPED_TRACE(name);
        auto refused
            = call("set_debtor_photo", { { "debtorId", debtor }, { "sourceFilePath", source_file(name, bytes) } });
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "Failed to save photo: the file is not a PNG, JPEG, GIF or WebP image");
        EXPECT_EQ(photo_of(debtor), OLD_PHOTO);
        EXPECT_EQ(names_in(debtor_dir(debtor)), std::vector<std::string> { "photo.jpg" });
    }
    std::pair<char const*, std::string> const images[] {
        { "a.png", NEW_PNG },
        { "a.gif", "GIF89a...." },
        { "a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) },
        { "a.jpeg", NEW_JPEG },
    };
    for (auto const& [name, bytes] : images) {
        SCOPED_TRACE(name);
        ok("set_debtor_photo", { { "debtorId", debtor }, { "sourceFilePath", source_file(name, bytes) } });
        EXPECT_EQ(photo_of(debtor), bytes);
    }
    ASSERT_NO_FATAL_FAILURE(finish());
}

}
}
