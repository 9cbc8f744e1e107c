// documents: the files kept for a debtor beside the database, and their `documents` rows;
// the root of the debtor files directories; the debtor's photo.
//
// Layout under <data dir>/data/files/debtors/<debtor id>/:
//   documents/<category>_<unix seconds>[-<n>].<extension>   one uploaded document each
//   photo.<extension>                                       the person's photo
// Files are written as they arrive (no encryption), mode 0600; a stored document is never
// replaced: a name already taken gets the suffix -2, -3, ...
// Below the root every directory and file is opened from its parent without following links:
// a debtor's directory or its documents directory replaced by a link to elsewhere is refused
// ("... is a symbolic link, which the files tree never follows") and nothing is written,
// read or removed through it; a stored path that names a file in the tree is reached the same
// way when the file is read or removed.
//
// Every operation is scoped to the organization it is given: a debtor (document entity) of
// another organization reads as absent. A document's row and its audit row commit in one
// transaction, after its file is complete under its own name; a deletion commits its row and
// audit row before it removes the file. A crash in between leaves at most a file without a
// row, removed when the debtor's documents are next listed (or by remove_orphan_documents at
// unlock). An upload whose commit the disk did not confirm keeps its file for the rest of the
// process (its row may appear after a restart); the first unlock of a later run settles it.
// No change event is appended (documents and photos stay on this device).
//
// Thread safety: calls run on the caller's thread on the borrowed connection, which the
// caller keeps to itself for the duration; two calls never interleave on one debtor.
#pragma once

#include "base/result.h"
#include "base/storage_paths.h"
#include "database/sqlite.h"
#include "records/record_columns.h"
#include "records/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The document as stored in `documents`; it never travels and is never changed (but for the
// primary flag of a profile photo). Its data column keeps the schema's default.
inline constexpr RecordColumn<Document> DOCUMENT_COLUMNS[] {
    { "id", ColumnRole::Key, &Document::id },
    { "entity_id", ColumnRole::Key, &Document::entity_id },
    { "entity_type", ColumnRole::Local, &Document::entity_type },
    { "file_name", ColumnRole::Local, &Document::file_name },
    { "file_path", ColumnRole::Local, &Document::file_path },
    { "file_type", ColumnRole::Local, &Document::file_type },
    { "file_size", ColumnRole::Local, &Document::file_size },
    { "category", ColumnRole::Local, &Document::category },
    { "description", ColumnRole::Local, &Document::description },
    { "uploaded_by", ColumnRole::Local, &Document::uploaded_by },
    { "is_primary", ColumnRole::Local, &Document::is_primary },
    { "created_at", ColumnRole::CreatedAt, &Document::created_at },
};
static_assert(columns_are_consistent<Document>(DOCUMENT_COLUMNS));

// Creates <data dir>/data/files/debtors with missing parents (0700).
// Error: "Failed to create debtor files directory: " and the system's text.
[[nodiscard]] Result<void> init_debtor_files_dir(StoragePaths const&);

// True for the nine categories a document may carry ("profile_photo", "id_card", ...).
bool is_document_category(std::string_view);

// Writes the file (temporary name, flushed, renamed into place), then its row and the
// UPLOAD_DOC audit row in one transaction. Checked before the disk is touched, in order:
// "Invalid entity_id format: {id}", "Invalid document category", "Debtor not found or not in
// this organization" (the entity must be a debtor row of the organization, soft-deleted or
// not). A failure after the file is written removes it and leaves the rows as they were, but
// for a commit the disk did not confirm, whose file stays (see above). A
// primary "profile_photo" first clears the flag of the debtor's other profile photos (in the
// same transaction). The input is consumed.
[[nodiscard]] Result<Document> upload_document(
    Connection&, StoragePaths const&, std::string const& organization_id, DocumentInput input);

// The documents of that entity (and, when given, that entity type), newest created_at first.
// Empty when the entity is no debtor of the organization. First removes the files in the
// debtor's documents directory that no row names (left by a crash), but for the files of this
// process's unconfirmed uploads.
[[nodiscard]] Result<std::vector<Document>> get_documents(Connection&, StoragePaths const&,
    std::string const& organization_id, std::string const& entity_id, std::optional<std::string> const& entity_type);

// Removes the row and writes the DELETE_DOC audit row in one transaction, then removes the
// file ("Failed to delete file: ..." goes to standard error only). "Query returned no rows"
// when the organization has no document with that id; then nothing changes.
[[nodiscard]] Result<bool> delete_document(
    Connection&, StoragePaths const&, std::string const& organization_id, std::string const& document_id);

// Sweeps every debtor's documents directory as get_documents does, and settles what an
// interrupted photo change left in each debtor's directory: temporary copies go, and so do the
// photo.* files the row does not name, once the one it names is there (run at unlock).
[[nodiscard]] Result<void> remove_orphan_documents(Connection&, StoragePaths const&);

// Copies the source file to photo.<extension> in the debtor's directory (soft-deleted debtors
// too) and stores its path. The extension is the text after the last '.' of the source's file
// name (the whole name when it has none); the content must start as a PNG, JPEG, GIF or WebP
// image. The copy goes to a temporary name; the old photo stays until the new one is in place
// under the name the row gives, so the debtor shows the old photo or the new one wherever the
// change is cut (the next unlock removes what was left, see remove_orphan_documents). A refused
// change keeps the old photo and leaves no file, except that a row update the disk did not
// confirm keeps both photos until then.
// Errors, in order: "Invalid debtor_id format: {id}", "Debtor not found" (also for another
// organization's debtor), the directory's error, "Failed to save photo: {reason}" (also for a
// source path holding NUL or an extension holding '\\', and "Failed to save photo: the file
// is not a PNG, JPEG, GIF or WebP image"), the database's text.
[[nodiscard]] Result<void> set_debtor_photo(Connection&, StoragePaths const&, std::string const& organization_id,
    std::string const& debtor_id, std::string const& source_path);

// The stored photo path of the organization's debtor; none when absent, NULL or unreadable.
std::optional<std::string> get_debtor_photo(
    Connection&, std::string const& organization_id, std::string const& debtor_id);

// The photo's bytes and MIME type; none when there is no stored path or the file is missing.
// Error: "Failed to read photo: " and the system's text.
[[nodiscard]] Result<std::optional<DebtorPhoto>> read_debtor_photo(
    Connection&, StoragePaths const&, std::string const& organization_id, std::string const& debtor_id);

}
