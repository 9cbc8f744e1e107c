// documents: the files kept for a debtor beside the database, and their `documents` rows;
// the root of the debtor files directories; the debtor's photo.
//
// Layout under <data dir>/data/files/debtors/<debtor id>/:
//   documents/<category>_<unix seconds>[-<n>].<extension>   one uploaded document each
//   photo.<extension>                                       the person's photo
// Files are written as they arrive (no encryption), mode 0600; a stored document is never
// replaced: a name already taken gets the suffix -2, -3, ...
//
// Every operation is scoped to the organization it is given: a debtor (document entity) of
// another organization reads as absent. File work and statements are not atomic together; no
// operation opens a transaction or appends a change event (documents and photos stay on this
// device). Upload and deletion of a document each write one audit row.
//
// Thread safety: calls run on the caller's thread on the borrowed connection, which the
// caller keeps to itself for the duration; two calls never interleave on one debtor.
#pragma once

#include "records/records.h"
#include "base/result.h"
#include "database/sqlite.h"
#include "base/storage_paths.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// Creates <data dir>/data/files/debtors with missing parents (0700).
// Error: "Failed to create debtor files directory: " and the system's text.
[[nodiscard]] Result<void> init_debtor_files_dir(StoragePaths const&);

// True for the nine categories a document may carry ("profile_photo", "id_card", ...).
bool is_document_category(std::string_view);

// Stores the file and its row, then the UPLOAD_DOC audit row. Checked before the disk is
// touched, in order: "Invalid entity_id format: {id}", "Invalid document category",
// "Debtor not found or not in this organization" (the entity must be a debtor row of the
// organization, soft-deleted or not). Later failures keep what earlier steps wrote (the file,
// a cleared primary flag). A primary "profile_photo" first clears the flag of the debtor's
// other profile photos. The input is consumed.
[[nodiscard]] Result<Document> upload_document(Connection&, StoragePaths const&, std::string const& organization_id,
    DocumentInput input);

// The documents of that entity (and, when given, that entity type), newest created_at first.
// Empty when the entity is no debtor of the organization.
[[nodiscard]] Result<std::vector<Document>> get_documents(Connection&, std::string const& organization_id,
    std::string const& entity_id, std::optional<std::string> const& entity_type);

// Removes the file ("Failed to delete file: ..." goes to standard error only), the row and
// writes the DELETE_DOC audit row. "Query returned no rows" when the organization has no
// document with that id; then nothing changes.
[[nodiscard]] Result<bool> delete_document(Connection&, std::string const& organization_id,
    std::string const& document_id);

// Copies the source file to photo.<extension> in the debtor's directory (soft-deleted debtors
// too) and stores its path. The extension is the text after the last '.' of the source's file
// name (the whole name when it has none). The copy goes to a temporary name and is renamed
// into place before older photo.* files are removed, so a failed copy keeps the old photo.
// Errors, in order: "Invalid debtor_id format: {id}", "Debtor not found" (also for another
// organization's debtor), the directory's error, "Failed to save photo: {reason}" (also for a
// source path holding NUL or an extension holding '\\'), the database's text.
[[nodiscard]] Result<void> set_debtor_photo(Connection&, StoragePaths const&, std::string const& organization_id,
    std::string const& debtor_id, std::string const& source_path);

// The stored photo path of the organization's debtor; none when absent, NULL or unreadable.
std::optional<std::string> get_debtor_photo(Connection&, std::string const& organization_id,
    std::string const& debtor_id);

// The photo's bytes and MIME type; none when there is no stored path or the file is missing.
// Error: "Failed to read photo: " and the system's text.
[[nodiscard]] Result<std::optional<DebtorPhoto>> read_debtor_photo(Connection&, std::string const& organization_id,
    std::string const& debtor_id);

}
