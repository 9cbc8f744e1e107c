/*
 * Checks how documents and debtor photos are stored, each as a private file below the debtor's
 * directory and as a path in the database. The central rule is that the two sides agree: a failed
 * write leaves neither behind, and a document file without a row is swept by the debtor's next
 * listing or by remove_orphan_documents. The Documents fixture supplies the database, the paths
 * and one debtor, and Photo builds on it with a directory of source images. Tests plant files,
 * links, pipes and failing triggers directly, then compare directory contents, file modes and
 * exact error texts.
 */
#include "records/documents.h"

#include "base/uuid.h"
#include "database/audit.h"
#include "db_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <sys/stat.h>

using namespace tarnu;
namespace fs = std::filesystem;

namespace {

constexpr char const* ORG = "org-a";
constexpr char const* OTHER_ORG = "org-b";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

// Fills in a valid upload for a debtor, so that a test states only what it varies. The entity type
// and file type are fixed; a test that needs others changes the returned input.
DocumentInput document_for(std::string entity_id, std::string category, std::string file_name,
    std::string_view content = "content", std::optional<bool> is_primary = std::nullopt)
{
    DocumentInput input;
    input.entity_id = std::move(entity_id);
    input.entity_type = "debtor";
    input.file_name = std::move(file_name);
    input.file_content = bytes_of(content);
    input.file_type = "application/pdf";
    input.category = std::move(category);
    input.is_primary = is_primary;
    return input;
}

// Returns the permission bits with the setuid, setgid and sticky bits but without the file type,
// so the result can be compared directly with values such as 0600.
unsigned mode_of(fs::path const& path)
{
    struct stat info { };
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. If stat
    // fails, the zeroed struct gives mode 0.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, so comparing with empty text would not prove
// that the file exists.
std::string contents_of(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Creates missing parent directories and replaces an existing file. The temporary stream closes at
// the end of its statement, so the content is written out before the function returns.
void write_file(fs::path const& path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Lists direct entries only, subdirectories included. The iterator throws if the directory does
// not exist, so a call also requires that it was created.
std::set<std::string> names_in(fs::path const& directory)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Whole seconds, the unit that stored document names carry.
std::int64_t unix_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Documents : public ::testing::Test {
protected:
    // Must stay the first member: the references and the seeded debtor below are initialised from
    // it.
    test::TestDatabase database;
    Connection& db = database.db();
    StoragePaths const& paths = database.paths();
    std::string debtor = database.seed_debtor(ORG);

    // Where uploads for a debtor end up: its own directory, then "documents". Photos lie one level
    // higher, beside that directory.
    fs::path documents_dir(std::string const& id) { return paths.debtor_files_root() / id / "documents"; }

    Document upload(DocumentInput input)
    {
        auto document = upload_document(db, paths, ORG, std::move(input));
        // The message after << is evaluated only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(document.has_value()) << document.error();
        // A failed upload is reported but does not stop the test, which goes on with an empty
        // document.
        return document.value_or(Document {});
    }
};

}

TEST_F(Documents, the_files_root_is_created_private_and_a_blocked_path_is_reported)
{
    ASSERT_TRUE(init_debtor_files_dir(paths).has_value());
    EXPECT_TRUE(fs::is_directory(paths.debtor_files_root()));
    EXPECT_EQ(mode_of(paths.debtor_files_root()), 0700u);
    EXPECT_TRUE(init_debtor_files_dir(paths).has_value());  // an existing root is fine

    // A copy with its base directory pointing at a regular file, so that creating anything below
    // it fails with the system's "Not a directory".
    StoragePaths blocked = paths;
    blocked.base_dir = paths.base_dir / "plain-file";
    write_file(blocked.base_dir, "x");
    auto created = init_debtor_files_dir(blocked);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "Failed to create debtor files directory: Not a directory");
}

TEST_F(Documents, upload_writes_a_private_file_its_row_and_its_audit_row)
{
    auto input = document_for(debtor, "contract", "Signed Contract.PDF", "%PDF-1.7 body");
    input.description = "signed copy";
    input.uploaded_by = "agent-1";
    // The file name carries the second of the upload, which the test cannot know exactly. The
    // clock is read on both sides so that the second must lie between the two readings.
    std::int64_t before = unix_seconds();
    Document document = upload(std::move(input));
    std::int64_t after = unix_seconds();

    EXPECT_TRUE(is_uuid_text(document.id));
    EXPECT_EQ(document.entity_id, debtor);
    EXPECT_EQ(document.entity_type, "debtor");
    EXPECT_EQ(document.file_name, "Signed Contract.PDF");
    EXPECT_EQ(document.file_type, "application/pdf");
    // "%PDF-1.7" has 8 bytes, the space 1 and "body" 4, which makes 13.
    EXPECT_EQ(document.file_size, 13);
    EXPECT_EQ(document.category, "contract");
    EXPECT_EQ(document.description, "signed copy");
    EXPECT_EQ(document.uploaded_by, "agent-1");
    EXPECT_FALSE(document.is_primary);

    fs::path file(document.file_path);
    EXPECT_EQ(file.parent_path(), documents_dir(debtor));
    std::set<std::string> expected_names;
    // Usually one name, or two if the clock ticks over during the upload. The extension keeps the
    // capitals of the original name.
    for (auto seconds = before; seconds <= after; ++seconds)
        expected_names.insert(fmt::format("contract_{}.PDF", seconds));
    EXPECT_TRUE(expected_names.contains(file.filename().string())) << file;
    EXPECT_EQ(contents_of(file), "%PDF-1.7 body");
    EXPECT_EQ(mode_of(file), 0600u);

    auto listed = get_documents(db, paths, ORG, debtor, std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, document.id);
    EXPECT_EQ((*listed)[0].file_path, document.file_path);
    EXPECT_EQ((*listed)[0].file_size, 13);
    EXPECT_EQ((*listed)[0].description, "signed copy");

    auto entries = list_audit_entries(db).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "UPLOAD_DOC");
    // The details name the category and not the file, whose name may itself say something about
    // the debtor.
    EXPECT_EQ(entries[0].details, "Uploaded document: category=contract");
    EXPECT_EQ(entries[0].debtor_id, debtor);
    EXPECT_EQ(entries[0].record_count, 1);
    // Unlike a debt, a document produces no change event.
    EXPECT_EQ(database.count_rows("sync_events"), 0);
}

TEST_F(Documents, the_stored_name_keeps_only_the_text_after_the_last_dot)
{
    struct Case {
        char const* file_name;
        char const* ending;  // what follows "<category>_<seconds>"
    };
    // Without a dot the whole name serves as the extension, so "scan" ends in ".scan". With
    // several dots only the part after the last one is kept, and a trailing dot leaves an empty
    // extension.
    Case const cases[] = {
        { "scan", ".scan" },
        { "archive.tar.gz", ".gz" },
        { "trailing.", "." },
        { ".hidden", ".hidden" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file_name);
        Document document = upload(document_for(debtor, "other", c.file_name));
        std::string name = fs::path(document.file_path).filename().string();
        EXPECT_TRUE(name.starts_with("other_")) << name;
        EXPECT_TRUE(name.ends_with(c.ending)) << name;
        // The first dot must be where the ending begins, so nothing of the earlier name slipped
        // in. For "other_1700000000.gz" the length is 19 and the ending has 3 characters, so the
        // dot is at 16.
        EXPECT_EQ(name.find('.'), name.size() - std::string_view(c.ending).size()) << name;
    }
}

TEST_F(Documents, bad_uploads_are_refused_before_anything_reaches_the_disk)
{
    std::string foreign = database.seed_debtor(OTHER_ORG);
    std::string unknown = uuid_v4();
    struct Case {
        std::string entity_id;
        std::string category;
        std::string error;
    };
    // The id must have the form of a UUID before the database is asked about it, and the category
    // must match exactly: a capital letter or a leading space is enough to refuse it. A foreign
    // debtor and an unknown one share one message.
    Case const cases[] = {
        { "abc", "contract", "Invalid entity_id format: abc" },
        { "../../etc", "contract", "Invalid entity_id format: ../../etc" },
        { "", "contract", "Invalid entity_id format: " },
        { debtor, "Contract", "Invalid document category" },
        { debtor, " contract", "Invalid document category" },
        { debtor, "../x", "Invalid document category" },
        { foreign, "contract", "Debtor not found or not in this organization" },
        { unknown, "contract", "Debtor not found or not in this organization" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto document = upload_document(db, paths, ORG, document_for(c.entity_id, c.category, "a.pdf"));
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error(), c.error);
    }
    // Not even the debtor's directory may exist after a refusal, so these checks have to run
    // before any directory is created.
    EXPECT_FALSE(fs::exists(paths.debtor_files_root() / debtor));
    EXPECT_FALSE(fs::exists(paths.debtor_files_root() / foreign));
    EXPECT_FALSE(fs::exists(paths.debtor_files_root() / unknown));
    EXPECT_EQ(database.count_rows("documents"), 0);
    EXPECT_EQ(database.count_rows("audit_log"), 0);
}

TEST_F(Documents, an_extension_that_names_another_directory_is_refused_at_the_write)
{
    // The text after the last dot is what counts. "evil.x/y" gives "x/y", "evil.x/../../y" gives
    // "/y" and "a.b\c" gives "b\c". The explicit length 8 in the last name keeps the zero byte and
    // the "g" behind it.
    std::string const names[] = { "evil.x/y", "evil.x/../../y", "a.b\\c", std::string("nul.pn\0g", 8) };
    for (auto const& name : names) {
        SCOPED_TRACE(name);
        auto document = upload_document(db, paths, ORG, document_for(debtor, "other", name));
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error(), "Failed to save file: invalid file extension");
    }
    // The directory exists by now, since the extension is checked late, but it must hold neither
    // the file nor a temporary one.
    EXPECT_TRUE(names_in(documents_dir(debtor)).empty());
    EXPECT_EQ(database.count_rows("documents"), 0);
}

TEST_F(Documents, a_taken_name_is_never_overwritten)
{
    // Occupy every name this upload could pick, to force the distinguishing suffix.
    std::int64_t now = unix_seconds();
    // Six names are taken, from the current second to five seconds later, so the upload meets a
    // taken one unless it is delayed longer than that.
    for (auto seconds = now; seconds <= now + 5; ++seconds)
        write_file(documents_dir(debtor) / fmt::format("id_card_{}.png", seconds), "earlier");
    Document document = upload(document_for(debtor, "id_card", "card.png", "new card"));
    std::string name = fs::path(document.file_path).filename().string();
    // The first free name gets the suffix -2, counting the existing file as the first.
    EXPECT_TRUE(name.ends_with("-2.png")) << name;
    EXPECT_EQ(contents_of(document.file_path), "new card");
    for (auto seconds = now; seconds <= now + 5; ++seconds)
        EXPECT_EQ(contents_of(documents_dir(debtor) / fmt::format("id_card_{}.png", seconds)), "earlier");

    // Back-to-back uploads of one category keep both files.
    Document first = upload(document_for(debtor, "passport", "p.jpg", "first"));
    // Same category and extension, most likely within the same second, so both uploads would pick
    // the same name without the suffix.
    Document second = upload(document_for(debtor, "passport", "p.jpg", "second"));
    EXPECT_NE(first.file_path, second.file_path);
    EXPECT_EQ(contents_of(first.file_path), "first");
    EXPECT_EQ(contents_of(second.file_path), "second");
}

TEST_F(Documents, a_primary_profile_photo_clears_the_flag_of_earlier_ones_only)
{
    // The order matters: photo_b arrives as primary and clears photo_a, while photo_c is not
    // primary and so leaves photo_b alone. The two contracts both stay primary, because the rule
    // applies to profile photos only.
    Document photo_a = upload(document_for(debtor, "profile_photo", "a.jpg", "a", true));
    Document contract_a = upload(document_for(debtor, "contract", "a.pdf", "a", true));
    Document photo_b = upload(document_for(debtor, "profile_photo", "b.jpg", "b", true));
    Document contract_b = upload(document_for(debtor, "contract", "b.pdf", "b", true));
    Document photo_c = upload(document_for(debtor, "profile_photo", "c.jpg", "c", false));

    auto listed = get_documents(db, paths, ORG, debtor, std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // Keyed by id so that the checks do not depend on the order of the listing. An id missing from
    // the list would read as false here.
    std::map<std::string, bool> primary;
    for (auto const& document : *listed)
        primary[document.id] = document.is_primary;
    EXPECT_FALSE(primary[photo_a.id]);
    EXPECT_TRUE(primary[photo_b.id]);
    EXPECT_FALSE(primary[photo_c.id]);
    EXPECT_TRUE(primary[contract_a.id]);
    EXPECT_TRUE(primary[contract_b.id]);
}

TEST_F(Documents, an_empty_file_is_stored_with_size_zero)
{
    // Empty content is a valid upload: it gets a file and a row like any other.
    Document document = upload(document_for(debtor, "other", "empty.txt", ""));
    EXPECT_EQ(document.file_size, 0);
    EXPECT_TRUE(fs::is_regular_file(document.file_path));
    EXPECT_EQ(fs::file_size(document.file_path), 0u);
}

TEST_F(Documents, documents_are_listed_newest_first_by_type_and_only_within_the_organization)
{
    Document first = upload(document_for(debtor, "contract", "1.pdf"));
    // Belongs to the same debtor id under a different entity type, which lets the type filter be
    // told apart from the id filter.
    auto other_type = document_for(debtor, "contract", "2.pdf");
    other_type.entity_type = "guarantor";
    Document second = upload(std::move(other_type));
    Document third = upload(document_for(debtor, "other", "3.pdf"));

    // Without a type the listing covers both entity types. The uploads follow each other at once,
    // and the order must still be the reverse of their creation.
    auto all = get_documents(db, paths, ORG, debtor, std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].id, third.id);
    EXPECT_EQ((*all)[1].id, second.id);
    EXPECT_EQ((*all)[2].id, first.id);

    auto debtors_only = get_documents(db, paths, ORG, debtor, std::string("debtor"));
    ASSERT_TRUE(debtors_only.has_value()) << debtors_only.error();
    ASSERT_EQ(debtors_only->size(), 2u);
    EXPECT_EQ((*debtors_only)[0].id, third.id);
    EXPECT_EQ((*debtors_only)[1].id, first.id);

    // Reading is more lenient than uploading: a foreign id, an unknown one or text that is no UUID
    // gives an empty list instead of an error. The quote in the last id is matched as plain text
    // and selects nothing.
    EXPECT_TRUE(get_documents(db, paths, OTHER_ORG, debtor, std::nullopt).value().empty());
    EXPECT_TRUE(get_documents(db, paths, ORG, uuid_v4(), std::nullopt).value().empty());
    EXPECT_TRUE(get_documents(db, paths, ORG, "' OR 1=1 --", std::nullopt).value().empty());
}

TEST_F(Documents, a_row_with_a_missing_required_value_fails_the_list)
{
    upload(document_for(debtor, "other", "x.pdf"));
    database.exec("UPDATE documents SET file_size = NULL");
    auto listed = get_documents(db, paths, ORG, debtor, std::nullopt);
    ASSERT_FALSE(listed.has_value());
    // The index counts the selected columns from 0. One bad row fails the whole list instead of
    // being skipped.
    EXPECT_EQ(listed.error(), "Invalid column type Null at index: 6, name: file_size");
}

TEST_F(Documents, delete_removes_the_file_and_the_row_and_writes_its_audit_row)
{
    Document document = upload(document_for(debtor, "contract", "c.pdf"));
    auto deleted = delete_document(db, paths, ORG, document.id);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(fs::exists(document.file_path));
    EXPECT_EQ(database.count_rows("documents"), 0);
    auto entries = list_audit_entries(db).value();
    // One entry from the upload and one from the delete, in that order.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].action, "DELETE_DOC");
    EXPECT_EQ(entries[1].details, "Deleted document: " + document.id);
    // The audit row of a delete carries no debtor id; the document is identified in the details
    // alone.
    EXPECT_EQ(entries[1].debtor_id, std::nullopt);
    EXPECT_EQ(entries[1].record_count, 1);
}

TEST_F(Documents, delete_of_a_document_whose_file_is_gone_reports_it_on_stderr_and_goes_on)
{
    Document document = upload(document_for(debtor, "contract", "c.pdf"));
    // The file disappears behind the store's back. The delete must still remove the row, or a
    // document whose file is lost could not be removed through the store.
    fs::remove(document.file_path);
    // Capture covers just this one call, so the text compared below cannot include output from the
    // setup.
    testing::internal::CaptureStderr();
    auto deleted = delete_document(db, paths, ORG, document.id);
    std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(stderr_text, "Failed to delete file: No such file or directory\n");
    EXPECT_EQ(database.count_rows("documents"), 0);
    EXPECT_EQ(database.count_rows("audit_log", "action = 'DELETE_DOC'"), 1);
}

TEST_F(Documents, delete_of_an_unknown_or_foreign_document_changes_nothing)
{
    std::string foreign = database.seed_debtor(OTHER_ORG);
    auto foreign_document = upload_document(db, paths, OTHER_ORG, document_for(foreign, "other", "f.pdf"));
    ASSERT_TRUE(foreign_document.has_value()) << foreign_document.error();
    // Taken after the foreign upload, whose own audit row belongs to the starting state.
    std::int64_t audit_rows = database.count_rows("audit_log");

    // A foreign document gives the same error as one that does not exist, so the reply does not
    // show that the id is in use elsewhere.
    for (auto const& id : { foreign_document->id, uuid_v4() }) {
        auto deleted = delete_document(db, paths, ORG, id);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error(), "Query returned no rows");
    }
    EXPECT_TRUE(fs::exists(foreign_document->file_path));
    EXPECT_EQ(database.count_rows("documents"), 1);
    EXPECT_EQ(database.count_rows("audit_log"), audit_rows);
}

// A crash (or a failing statement) between the file and the rows never leaves a row without
// its audit row, nor a file without its row beyond the next listing.
TEST_F(Documents, an_upload_whose_audit_row_fails_leaves_neither_row_nor_file)
{
    // Uploaded before the trigger exists, so its own audit row goes through and a document remains
    // that must not be harmed.
    upload(document_for(debtor, "other", "kept.pdf"));
    database.exec(
        "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    // By the time the audit row is refused the upload has done its other work, so both the row and
    // the file have to be taken back.
    auto failed = upload_document(db, paths, ORG, document_for(debtor, "profile_photo", "p.png", "x", true));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "audit refused");
    EXPECT_EQ(database.count_rows("documents"), 1);
    EXPECT_EQ(names_in(documents_dir(debtor)).size(), 1u);  // the earlier document only, no leftover
}

TEST_F(Documents, a_delete_whose_audit_row_fails_keeps_the_row_and_the_file)
{
    Document document = upload(document_for(debtor, "contract", "c.pdf"));
    database.exec(
        "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
    // The file may be removed only once the rows are settled. If it went first, the rollback would
    // bring back a row that points at nothing.
    auto deleted = delete_document(db, paths, ORG, document.id);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(database.count_rows("documents"), 1);
    EXPECT_TRUE(fs::exists(document.file_path));
}

TEST_F(Documents, files_a_crash_left_without_a_row_are_removed_at_the_next_listing_or_sweep)
{
    Document kept = upload(document_for(debtor, "contract", "c.pdf"));
    std::string other = database.seed_debtor(ORG);
    Document other_kept = upload(document_for(other, "other", "o.pdf"));
    struct Leftover {
        std::string debtor;
        std::string name;
    };
    // The fixed second 1700000000 lies in the past, so these names cannot collide with those of
    // the uploads above. They have the form of finished and of interrupted uploads, and they are
    // spread over two debtors to show how far each sweep reaches.
    std::vector<Leftover> const leftovers {
        { debtor, "contract_1700000000.pdf" },  // renamed into place, row never committed
        { debtor, ".upload-0123.tmp" },         // an upload cut short
        { other, "other_1700000000-2.pdf" },
    };
    for (auto const& leftover : leftovers)
        write_file(documents_dir(leftover.debtor) / leftover.name, "orphan");
    fs::create_directories(documents_dir(debtor) / "a-directory");  // not ours to judge

    // Listing sweeps the directory of the debtor asked about before the result is checked: both
    // leftovers go, while the file with a row and the subdirectory stay.
    auto listed = get_documents(db, paths, ORG, debtor, std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(names_in(documents_dir(debtor)),
        (std::set<std::string> { fs::path(kept.file_path).filename().string(), "a-directory" }));
    // Another organization's listing sweeps nothing.
    EXPECT_TRUE(get_documents(db, paths, OTHER_ORG, other, std::nullopt).value().empty());
    // The document and its leftover are both still there, because the debtor was asked for under
    // the wrong organization.
    EXPECT_EQ(names_in(documents_dir(other)).size(), 2u);

    // Needs no debtor or organization and goes through the whole files tree, so it reaches the
    // directory that the listings left alone.
    ASSERT_TRUE(remove_orphan_documents(db, paths).has_value());
    EXPECT_EQ(
        names_in(documents_dir(other)), (std::set<std::string> { fs::path(other_kept.file_path).filename().string() }));
    EXPECT_TRUE(fs::exists(kept.file_path));
}

// --- Photo ---------------------------------------------------------------------------------

// A photo must start as an image; what follows is the test's own.
std::string image(std::string_view body) { return std::string("\x89PNG\r\n\x1a\n", 8).append(body); }

class Photo : public Documents {
protected:
    // Sources lie beside the files tree and not in it, so they do not show up when a debtor's
    // directory is listed.
    fs::path sources = paths.base_dir / "sources";
    fs::path debtor_dir = paths.debtor_files_root() / debtor;

    // A source file holding an image that carries `content`.
    std::string source(std::string const& relative, std::string_view content)
    {
        // The PNG signature goes in front whatever the extension says. A source called me.JPG
        // therefore holds PNG bytes, and the type reported for it can only come from its name.
        write_file(sources / relative, image(content));
        return (sources / relative).string();
    }

    // Reads the recorded path only; it says nothing about whether the file is still there.
    std::optional<std::string> stored_path() { return get_debtor_photo(db, ORG, debtor); }
};

TEST_F(Photo, a_new_photo_replaces_every_earlier_photo_file_and_nothing_else)
{
    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, source("me.JPG", "jpeg bytes")).has_value());
    // The stored name is "photo" plus the source's extension with its capitals kept.
    EXPECT_EQ(stored_path(), (debtor_dir / "photo.JPG").string());
    EXPECT_EQ(mode_of(debtor_dir / "photo.JPG"), 0600u);
    auto photo = read_debtor_photo(db, paths, ORG, debtor);
    ASSERT_TRUE(photo.has_value()) << photo.error();
    ASSERT_TRUE(photo->has_value());
    EXPECT_EQ((*photo)->mime, "image/jpeg");
    EXPECT_EQ((*photo)->bytes, bytes_of(image("jpeg bytes")));

    // Three names that test what counts as an earlier photo. "photo.old" begins with "photo." and
    // has to go, "photograph.jpg" only shares the first letters, and "documents/photo.pdf" lies
    // one level deeper.
    write_file(debtor_dir / "photo.old", "left by hand");
    write_file(debtor_dir / "photograph.jpg", "not a photo file");
    write_file(debtor_dir / "documents" / "photo.pdf", "a document");
    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, source("pics/new.png", "png bytes")).has_value());
    // The new extension differs, so photo.JPG is not simply overwritten; it has to be removed
    // explicitly, together with photo.old.
    EXPECT_EQ(names_in(debtor_dir), (std::set<std::string> { "documents", "photo.png", "photograph.jpg" }));
    EXPECT_EQ(contents_of(debtor_dir / "documents" / "photo.pdf"), "a document");
    EXPECT_EQ(stored_path(), (debtor_dir / "photo.png").string());
    auto replaced = read_debtor_photo(db, paths, ORG, debtor);
    ASSERT_TRUE(replaced.has_value() && replaced->has_value());
    EXPECT_EQ((*replaced)->mime, "image/png");
    EXPECT_EQ((*replaced)->bytes, bytes_of(image("png bytes")));
    EXPECT_NE(database.query_text("SELECT updated_at FROM debtors WHERE id = '" + debtor + "'"), "");
    // Setting a photo changes the debtor's row but writes no audit row and no change event.
    EXPECT_EQ(database.count_rows("audit_log"), 0);
    EXPECT_EQ(database.count_rows("sync_events"), 0);
}

TEST_F(Photo, a_failing_store_keeps_the_earlier_photo)
{
    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, source("old.jpg", "old photo")).has_value());
    // Neither of these two files starts as an image. The first is still refused for its extension,
    // so that check comes before the one on the content.
    write_file(sources / "bad.x\\y", "x");
    write_file(sources / "notes.png", "a text, not a picture");
    struct Case {
        std::string source;
        std::string error;
    };
    // The order of checks shows in the messages. The explicit length 5 keeps the zero byte in
    // front of ".png"; the text up to that byte names a valid photo, so cutting the path there
    // would store the wrong thing.
    Case const cases[] = {
        { (sources / "missing.png").string(), "Failed to save photo: No such file or directory" },
        { (sources / "bad.x\\y").string(), "Failed to save photo: invalid file extension" },
        { (sources / "dir.d").string() + "/", "Failed to save photo: Is a directory" },
        { (sources / "old.jpg").string() + std::string("\0.png", 5), "Failed to save photo: invalid file path" },
        // Never ending or never answering sources, and one too big for the page to take.
        { (sources / "pipe.png").string(), "Failed to save photo: not a regular file" },
        { "/dev/zero", "Failed to save photo: not a regular file" },
        { (sources / "huge.png").string(), "Failed to save photo: File too large" },
        { (sources / "notes.png").string(), "Failed to save photo: the file is not a PNG, JPEG, GIF or WebP image" },
    };
    fs::create_directories(sources / "dir.d");
    // Opening a pipe for reading normally waits for a writer, and there is none here. The store
    // has to recognise it without blocking, or the test would hang.
    ASSERT_EQ(::mkfifo((sources / "pipe.png").c_str(), 0600), 0);
    write_file(sources / "huge.png", "");
    // One byte above the limit of 10 MiB, at 10485761 bytes. The file is filled with zeros and is
    // no image either, yet the size is what gets reported.
    fs::resize_file(sources / "huge.png", 10 * 1024 * 1024 + 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source);
        auto stored = set_debtor_photo(db, paths, ORG, debtor, c.source);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), c.error);
        // Checked after each case, so a temporary file or a half replaced photo is noticed at the
        // case that left it.
        EXPECT_EQ(names_in(debtor_dir), (std::set<std::string> { "photo.jpg" }));
        EXPECT_EQ(stored_path(), (debtor_dir / "photo.jpg").string());
        auto photo = read_debtor_photo(db, paths, ORG, debtor);
        ASSERT_TRUE(photo.has_value() && photo->has_value());
        EXPECT_EQ((*photo)->bytes, bytes_of(image("old photo")));
    }
}

TEST_F(Photo, the_extension_comes_from_the_file_name_alone)
{
    // The dot in the directory "my.pics" must not count. The name "scan" has none, so the whole
    // name becomes the extension and the file is stored as photo.scan.
    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, source("my.pics/scan", "raw")).has_value());
    EXPECT_EQ(names_in(debtor_dir), (std::set<std::string> { "photo.scan" }));
    auto photo = read_debtor_photo(db, paths, ORG, debtor);
    ASSERT_TRUE(photo.has_value() && photo->has_value());
    EXPECT_EQ((*photo)->mime, "application/octet-stream");
}

TEST_F(Photo, the_mime_type_follows_the_stored_extension_without_regard_to_case)
{
    struct Case {
        char const* file;
        char const* mime;
    };
    // The content is the same in each case, so the name alone decides. An extension outside the
    // known set, or an empty one, falls back to the general binary type.
    Case const cases[] = {
        { "a.png", "image/png" },
        { "a.JPEG", "image/jpeg" },
        { "a.jpg", "image/jpeg" },
        { "a.Gif", "image/gif" },
        { "a.bmp", "image/bmp" },
        { "a.WEBP", "image/webp" },
        { "a.tiff", "application/octet-stream" },
        { "a.", "application/octet-stream" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, source(c.file, "x")).has_value());
        auto photo = read_debtor_photo(db, paths, ORG, debtor);
        ASSERT_TRUE(photo.has_value() && photo->has_value());
        EXPECT_EQ((*photo)->mime, c.mime);
        // The extension changes from case to case, so a single remaining file shows that the
        // previous photo was removed each time.
        EXPECT_EQ(names_in(debtor_dir).size(), 1u);
    }
}

TEST_F(Photo, only_a_known_debtor_of_the_organization_gets_a_photo)
{
    std::string foreign = database.seed_debtor(OTHER_ORG);
    std::string unknown = uuid_v4();
    std::string photo_source = source("me.png", "png");
    struct Case {
        std::string id;
        std::string error;
    };
    // A malformed id is reported with its text, before any lookup. An unknown debtor and one of
    // another organization give the same message.
    Case const cases[] = {
        { "abc", "Invalid debtor_id format: abc" },
        { "../../x", "Invalid debtor_id format: ../../x" },
        { unknown, "Debtor not found" },
        { foreign, "Debtor not found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto stored = set_debtor_photo(db, paths, ORG, c.id, photo_source);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), c.error);
    }
    // Not even the root of the files tree was created, so a refused request leaves nothing on the
    // disk.
    EXPECT_FALSE(fs::exists(paths.debtor_files_root()));
    EXPECT_EQ(get_debtor_photo(db, ORG, unknown), std::nullopt);
    EXPECT_EQ(get_debtor_photo(db, ORG, foreign), std::nullopt);

    // A soft-deleted debtor of the organization keeps its photo operations.
    test::SeedDebtor gone;
    gone.deleted = true;
    std::string deleted = database.seed_debtor(ORG, gone);
    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, deleted, photo_source).has_value());
    EXPECT_TRUE(read_debtor_photo(db, paths, ORG, deleted).value().has_value());
    // For the wrong organization the photo reads as none, not as an error.
    EXPECT_EQ(read_debtor_photo(db, paths, OTHER_ORG, deleted).value(), std::nullopt);
}

TEST_F(Photo, a_missing_photo_reads_as_none_and_an_unreadable_one_as_an_error)
{
    EXPECT_EQ(stored_path(), std::nullopt);
    EXPECT_EQ(read_debtor_photo(db, paths, ORG, debtor).value(), std::nullopt);

    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, source("me.png", "png")).has_value());
    // The path stays recorded while the file is gone. Reading treats that as having no photo, so a
    // lost file does not become an error.
    fs::remove(debtor_dir / "photo.png");
    EXPECT_EQ(stored_path(), (debtor_dir / "photo.png").string());
    EXPECT_EQ(read_debtor_photo(db, paths, ORG, debtor).value(), std::nullopt);

    database.exec("UPDATE debtors SET photo_path = '' WHERE id = '" + debtor + "'");
    EXPECT_EQ(read_debtor_photo(db, paths, ORG, debtor).value(), std::nullopt);

    // The path now leads to a directory. It exists but cannot be read as a file, and that is
    // reported as an error, unlike a missing file.
    database.exec(fmt::format("UPDATE debtors SET photo_path = '{}' WHERE id = '{}'", sources.string(), debtor));
    auto unreadable = read_debtor_photo(db, paths, ORG, debtor);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), "Failed to read photo: Is a directory");
}

TEST_F(Photo, a_link_or_fifo_put_in_place_of_the_photo_is_not_read_through)
{
    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, source("me.png", "png")).has_value());
    fs::remove(debtor_dir / "photo.png");
    // The link has the photo's own recorded name and leads to a readable file, so only the refusal
    // to follow links keeps its content out of the reply.
    fs::create_symlink(source("secret.txt", "not for the page"), debtor_dir / "photo.png");
    auto linked = read_debtor_photo(db, paths, ORG, debtor);
    ASSERT_FALSE(linked.has_value());
    // A single link is enough for this message: it is the system's text for ELOOP, the error given
    // when a file is opened without following links.
    EXPECT_EQ(linked.error(), "Failed to read photo: Too many levels of symbolic links");

    fs::remove(debtor_dir / "photo.png");
    // The same kind of pipe as among the sources, this time at the stored path, so reading must
    // not wait for a writer either.
    ASSERT_EQ(::mkfifo((debtor_dir / "photo.png").c_str(), 0600), 0);
    auto fifo = read_debtor_photo(db, paths, ORG, debtor);
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error(), "Failed to read photo: not a regular file");
}

TEST_F(Photo, a_photo_of_the_largest_accepted_size_is_stored_and_read_whole)
{
    write_file(sources / "big.png", image(""));
    // Exactly 10 MiB, or 10485760 bytes: the largest size accepted, one byte below the size
    // refused earlier. The file starts with the image signature and is padded with zeros.
    fs::resize_file(sources / "big.png", 10 * 1024 * 1024);
    ASSERT_TRUE(set_debtor_photo(db, paths, ORG, debtor, (sources / "big.png").string()).has_value());
    auto photo = read_debtor_photo(db, paths, ORG, debtor);
    ASSERT_TRUE(photo.has_value() && photo->has_value());
    EXPECT_EQ((*photo)->bytes.size(), 10u * 1024 * 1024);
}

// --- A link in the files tree --------------------------------------------------------------

namespace {

// Every file below `directory` with its content, links as "-> target".
std::map<std::string, std::string> snapshot(fs::path const& directory)
{
    std::map<std::string, std::string> files;
    // The iterator does not descend into linked directories by default, so the snapshot stays
    // within the given directory.
    for (auto const& entry : fs::recursive_directory_iterator(directory)) {
        auto relative = fs::relative(entry.path(), directory).string();
        // Links have to be tested first, because is_regular_file looks at the target and would
        // record a link to a file as that file's content.
        if (entry.is_symlink())
            files[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[relative] = contents_of(entry.path());
        else
            files[relative] = "<dir>";
    }
    return files;
}

}

// A debtor's directory, or its documents directory, replaced by a link to a directory outside
// the files tree: nothing is written, swept or removed out there, and the writes say why.
TEST_F(Photo, a_link_in_place_of_a_debtor_directory_or_its_documents_is_never_followed)
{
    struct Case {
        char const* linked;  // relative to the debtor's directory; "" for the directory itself
    };
    // The first pass replaces the debtor's whole directory, the second only its documents
    // directory, so both levels of the path are tested.
    for (Case const c : { Case { "" }, Case { "documents" } }) {
        SCOPED_TRACE(std::string("linked: ") + c.linked);
        // A new debtor for each pass, so the link of the first pass does not get in the way of the
        // second.
        std::string person = database.seed_debtor(ORG);
        fs::path const person_dir = paths.debtor_files_root() / person;
        Document stored = upload(document_for(person, "contract", "c.pdf", "kept"));
        ASSERT_TRUE(set_debtor_photo(db, paths, ORG, person, source("me.png", "png")).has_value());

        // The real directory moves out of the tree, with a file no row names beside its own,
        // and a link to it takes its place.
        fs::path const in_tree = c.linked[0] ? person_dir / c.linked : person_dir;
        // The id in the name keeps the two passes apart.
        fs::path const outside = paths.base_dir / fmt::format("outside-{}", person);
        fs::rename(in_tree, outside);
        // When the whole directory was moved, the documents lie in a subdirectory of it. When only
        // "documents" was moved, they lie directly in the new place, and the empty component adds
        // nothing to the path.
        write_file(outside / (c.linked[0] ? "" : "documents") / "contract_1700000000.pdf", "not ours");
        fs::create_symlink(outside, in_tree);
        // Holds the real document and the planted file. A sweep that followed the link would
        // remove the planted one, because no row names it.
        auto const before = snapshot(outside);
        // The message names the link itself and not the file that was wanted behind it.
        std::string const refusal
            = fmt::format("{}: is a symbolic link, which the files tree never follows", in_tree.string());

        auto uploaded = upload_document(db, paths, ORG, document_for(person, "contract", "d.pdf"));
        ASSERT_FALSE(uploaded.has_value());
        EXPECT_EQ(uploaded.error(), "Failed to save file: " + refusal);

        // The listing still succeeds, since its result comes from the rows; only the sweep of the
        // directory is left out.
        auto listed = get_documents(db, paths, ORG, person, std::nullopt);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_EQ(listed->size(), 1u);
        ASSERT_TRUE(remove_orphan_documents(db, paths).has_value());

        // The photo lies directly in the debtor's directory, so its path crosses a link only in
        // the first pass. With just "documents" linked there is nothing to refuse.
        if (!c.linked[0]) {
            auto photo = set_debtor_photo(db, paths, ORG, person, source("new.jpg", "jpg"));
            ASSERT_FALSE(photo.has_value());
            EXPECT_EQ(photo.error(), "Failed to save photo: " + refusal);
            auto read = read_debtor_photo(db, paths, ORG, person);
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), "Failed to read photo: " + refusal);
        }

        // Deleting goes on without the file: the row is removed, the reason goes to stderr, and
        // the file stays where the link leads.
        testing::internal::CaptureStderr();
        auto deleted = delete_document(db, paths, ORG, stored.id);
        std::string stderr_text = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(deleted.has_value()) << deleted.error();
        EXPECT_TRUE(*deleted);
        EXPECT_EQ(stderr_text, "Failed to delete file: " + refusal + "\n");

        // Compares names and contents, so an added, removed or altered file outside the tree would
        // show, whichever of the calls above caused it.
        EXPECT_EQ(snapshot(outside), before);
    }
}
