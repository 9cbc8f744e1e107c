#include "records/documents.h"

#include "base/files.h"
#include "base/timestamps.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "database/audit.h"
#include "database/open.h"
#include "records/debtors.h"
#include "records/record_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> DOCUMENT_CATEGORIES {
    "profile_photo",
    "id_card",
    "passport",
    "driver_license",
    "contract",
    "proof_of_address",
    "income_proof",
    "collateral_photo",
    "other",
};

constexpr std::string_view PROFILE_PHOTO = "profile_photo";
constexpr std::string_view PHOTO_PREFIX = "photo.";
// Stored documents are never replaced: a name already taken gets "-2", "-3", ... up to this.
constexpr int MAX_NAME_ATTEMPTS = 1000;
// A photo travels to the page as a JSON array of numbers (about 3.6 characters a byte) and is
// shown as an image there: 10 MiB (some 36 MB of reply) carries any camera photo and keeps the
// reply within what the web view takes in without stalling.
constexpr std::uint64_t MAX_PHOTO_SOURCE_BYTES = 10 * 1024 * 1024;

constexpr std::string_view CLEAR_PRIMARY_PHOTO_SQL
    = "UPDATE documents SET is_primary = 0 WHERE entity_id = ?1 AND category = 'profile_photo'";

constexpr RecordColumns<Document> COLUMNS { DOCUMENT_COLUMNS };

std::string const INSERT_DOCUMENT_SQL = insert_sql(COLUMNS, "documents");

std::string const GET_DOCUMENTS_SQL = select_columns_sql(COLUMNS, "documents")
    + " WHERE entity_id = ?1"
      " AND EXISTS (SELECT 1 FROM debtors WHERE debtors.id = documents.entity_id AND debtors.organization_id = ?2)"
      " ORDER BY created_at DESC";
std::string const GET_DOCUMENTS_OF_TYPE_SQL = select_columns_sql(COLUMNS, "documents")
    + " WHERE entity_id = ?1 AND entity_type = ?3"
      " AND EXISTS (SELECT 1 FROM debtors WHERE debtors.id = documents.entity_id AND debtors.organization_id = ?2)"
      " ORDER BY created_at DESC";
constexpr std::string_view DOCUMENT_PATH_SQL
    = "SELECT file_path, entity_id FROM documents WHERE id = ?1"
      " AND EXISTS (SELECT 1 FROM debtors WHERE debtors.id = documents.entity_id AND debtors.organization_id = ?2)";

constexpr std::string_view DELETE_DOCUMENT_SQL = "DELETE FROM documents WHERE id = ?1";
constexpr std::string_view ENTITY_FILE_PATHS_SQL = "SELECT file_path FROM documents WHERE entity_id = ?1";

// A document is written here first and renamed into place once it is complete.
constexpr std::string_view UPLOAD_TEMPORARY_PREFIX = ".upload-";
// A photo is copied to ".photo-<uuid>.tmp" first.
constexpr std::string_view PHOTO_TEMPORARY_PREFIX = ".photo-";

constexpr std::string_view PHOTO_PATH_SQL = "SELECT photo_path FROM debtors WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view ANY_PHOTO_PATH_SQL = "SELECT photo_path FROM debtors WHERE id = ?1";
constexpr std::string_view SET_PHOTO_PATH_SQL = "UPDATE debtors SET photo_path = ?1, updated_at = ?2 WHERE id = ?3";

// Creates the directory and its missing parents with mode 0700. An existing directory is fine.
std::error_code create_directories_for_files(fs::path const& path)
{
    auto made = create_private_directories(path);
    return made ? std::error_code() : made.error().code;
}

// The text after the last '.', or the whole text when it has none.
std::string_view extension_of(std::string_view name)
{
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// An extension becomes part of a file name of ours: it must not reach another directory or
// end the name early at a NUL.
bool is_safe_extension(std::string_view extension)
{
    return extension.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(fs::path const& path) { return sanitize_utf8(path.native()); }

// A directory of the files tree, opened beneath its root without following a link at any
// level (see open_directory_beneath): a debtor's directory or its documents directory
// replaced by a link to elsewhere is refused, never written through. With Missing::Create the
// root and the missing directories are made (0700).
std::expected<FileDescriptor, PathError> open_files_directory(
    StoragePaths const& paths, fs::path const& relative, Missing missing)
{
    auto root = paths.debtor_files_root();
    if (missing == Missing::Create) {
        if (auto made = create_private_directories(root); !made)
            return std::unexpected(made.error());
    }
    return open_directory_beneath(root, relative, missing);
}

bool is_link_refusal(PathError const& error)
{
    return error.code == file_error::symbolic_link || error.code == std::errc::not_a_directory;
}

// "<path>: is a symbolic link, which the files tree never follows"
std::string refusal_text(PathError const& error)
{
    return fmt::format("{}: {}", path_text(error.path), error.code.message());
}

// Whether the first bytes are those of a PNG, JPEG, GIF or WebP image, the kinds a page shows.
bool starts_as_image(std::span<std::uint8_t const> head)
{
    auto starts_with = [&](std::size_t at, std::string_view magic) {
        return head.size() >= at + magic.size()
            && std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                [](char m, std::uint8_t byte) { return static_cast<std::uint8_t>(m) == byte; });
    };
    return starts_with(0, "\x89PNG\r\n\x1a\n") || starts_with(0, "\xff\xd8\xff") || starts_with(0, "GIF87a")
        || starts_with(0, "GIF89a") || (starts_with(0, "RIFF") && starts_with(8, "WEBP"));
}

// How many leading bytes starts_as_image looks at.
constexpr std::size_t IMAGE_HEAD_BYTES = 12;

// Copies the photo source to `name` in `directory`, a new file (mode 0600), flushed to disk
// before it is named. On failure the new file is removed. Error: "Failed to save photo: ..."
Result<void> copy_photo_to_new_file(std::string const& source, FileDescriptor const& directory, std::string const& name)
{
    auto const failed
        = [](std::error_code cause) { return fail(fmt::format("Failed to save photo: {}", cause.message())); };
    auto opened = open_for_reading(source, { .max_bytes = MAX_PHOTO_SOURCE_BYTES, .kind = Kind::RegularOnly });
    if (!opened)
        return failed(opened.error());
    auto in = &opened->first;
    std::uint64_t copied = 0;
    auto out = create_new_file_at(directory, name);
    if (!out)
        return failed(out.error());
    auto const give_up = [&](std::string text) {
        (void)out->close();
        (void)remove_file_at(directory, name);
        return fail(std::move(text));
    };
    auto const give_up_on
        = [&](std::error_code cause) { return give_up(fmt::format("Failed to save photo: {}", cause.message())); };
    std::array<std::uint8_t, 64 * 1024> buffer;
    std::array<std::uint8_t, IMAGE_HEAD_BYTES> head {};
    std::size_t head_size = 0;
    for (;;) {
        ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return give_up_on(last_os_error());
        }
        if (n == 0)
            break;
        auto const count = static_cast<std::size_t>(n);
        auto const taken = std::min(count, head.size() - head_size);
        std::copy_n(buffer.begin(), taken, head.begin() + static_cast<std::ptrdiff_t>(head_size));
        head_size += taken;
        copied += count;
        if (copied > MAX_PHOTO_SOURCE_BYTES)  // grew while we copied
            return give_up_on(std::make_error_code(std::errc::file_too_large));
        if (auto error = write_all(*out, std::span(buffer.data(), count)))
            return give_up_on(error);
    }
    // The page shows the photo as an image: anything else is refused, by its bytes, not its name.
    if (!starts_as_image(std::span(head.data(), head_size)))
        return give_up("Failed to save photo: the file is not a PNG, JPEG, GIF or WebP image");
    if (::fsync(out->get()) != 0)
        return give_up_on(last_os_error());
    if (auto error = out->close()) {
        (void)remove_file_at(directory, name);
        return failed(error);
    }
    return {};
}

// The files of this process's uploads whose commit the disk did not confirm. This run's
// connection may not see a row that a restart brings back, so no sweep of this run removes
// them; the first unlock of a later run sees whether their rows exist.
// Thread safety: any thread; the mutex guards the set.
class UnconfirmedFiles {
public:
    void add(std::string path)
    {
        std::lock_guard lock(m_mutex);
        m_paths.insert(std::move(path));
    }
    bool contains(std::string const& path) const
    {
        std::lock_guard lock(m_mutex);
        return m_paths.contains(path);
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_paths;  // as path_text gives them
};

UnconfirmedFiles& unconfirmed_files()
{
    static UnconfirmedFiles files;
    return files;
}

// Removes what a crash left in the entity's documents directory: files no row names (their
// row never committed, or it was deleted before the file) and unfinished uploads, except the
// files of unconfirmed uploads. Directories and other entries are left alone; a file that
// cannot be removed is passed over.
Result<void> remove_files_without_rows(Connection& db, StoragePaths const& paths, std::string const& entity_id)
{
    if (!is_uuid_text(entity_id))
        return {};
    // A missing directory has nothing to sweep; one that is a link is not ours to sweep.
    auto directory = open_files_directory(paths, fs::path(entity_id) / "documents", Missing::Fail);
    if (!directory)
        return {};
    auto entries = list_directory(*directory);
    if (!entries)
        return {};
    std::set<std::string> named;
    {
        auto rows = TRY(db.prepare(ENTITY_FILE_PATHS_SQL));
        rows.bind(1, entity_id);
        while (TRY(rows.step())) {
            // Only the last component: our names are UTF-8 even where the data directory is not.
            auto text = rows.text_lenient(0);
            if (!text)
                return {};  // a row that cannot be read might name any file: sweep nothing
            named.insert(fs::path(*text).filename().string());
        }
    }
    fs::path const documents_dir = paths.debtor_files_root() / entity_id / "documents";
    for (auto const& entry : *entries) {
        if ((entry.kind == EntryKind::Regular || entry.kind == EntryKind::Link) && !named.contains(entry.name)
            && !unconfirmed_files().contains(path_text(documents_dir / entry.name)))
            (void)remove_file_at(*directory, entry.name);  // a link goes itself, never its target
    }
    return {};
}

// Removes the regular files named "photo.*" other than `keep` and those `spared` holds;
// failures are passed over.
void remove_other_photos(FileDescriptor const& directory, std::string const& keep,
    std::function<bool(std::string const&)> const& spared = nullptr)
{
    auto entries = list_directory(directory);
    if (!entries)
        return;
    for (auto const& entry : *entries) {
        if (entry.kind == EntryKind::Regular && entry.name.starts_with(PHOTO_PREFIX) && entry.name != keep
            && !(spared && spared(entry.name)))
            (void)remove_file_at(directory, entry.name);
    }
}

// Settles what an interrupted photo change left in the debtor's directory: its temporary
// copies, and the photo.* files beside the one the row names (or all of them when it names
// none). Nothing is removed while the row cannot be read or names a file that is missing.
void settle_photo_files(Connection& db, StoragePaths const& paths, std::string const& debtor_id)
{
    auto directory = open_files_directory(paths, debtor_id, Missing::Fail);
    if (!directory)
        return;
    auto entries = list_directory(*directory);
    if (!entries)
        return;
    for (auto const& entry : *entries) {
        if (entry.kind == EntryKind::Regular && entry.name.starts_with(PHOTO_TEMPORARY_PREFIX))
            (void)remove_file_at(*directory, entry.name);
    }
    auto row = query_one(db, ANY_PHOTO_PATH_SQL, debtor_id);
    if (!row || !*row)
        return;
    auto path = (*row)->optional_text(0);
    if (!path)
        return;
    std::string keep;
    if (*path) {
        fs::path const named(**path);
        keep = named.filename().string();
        bool const ours = named.parent_path() == paths.debtor_files_root() / debtor_id;
        if (!ours || !std::any_of(entries->begin(), entries->end(), [&](DirectoryEntry const& entry) {
                return entry.kind == EntryKind::Regular && entry.name == keep;
            }))
            return;
    }
    fs::path const debtor_dir = paths.debtor_files_root() / debtor_id;
    remove_other_photos(*directory, keep,
        [&](std::string const& name) { return unconfirmed_files().contains(path_text(debtor_dir / name)); });
}

Result<Document> read_document(Statement const& row)
{
    Document document;
    TRY(read_columns_into(COLUMNS, row, document));
    return document;
}

std::string_view mime_type_of(std::string_view path)
{
    std::string key(extension_of(path));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (key == "png")
        return "image/png";
    if (key == "jpg" || key == "jpeg")
        return "image/jpeg";
    if (key == "gif")
        return "image/gif";
    if (key == "bmp")
        return "image/bmp";
    if (key == "webp")
        return "image/webp";
    return "application/octet-stream";
}

}

bool is_document_category(std::string_view category)
{
    for (auto known : DOCUMENT_CATEGORIES)
        if (category == known)
            return true;
    return false;
}

Result<void> init_debtor_files_dir(StoragePaths const& paths)
{
    if (auto error = create_directories_for_files(paths.debtor_files_root()))
        return fail(fmt::format("Failed to create debtor files directory: {}", error.message()));
    return {};
}

// --- Documents -----------------------------------------------------------------------------

Result<Document> upload_document(
    Connection& db, StoragePaths const& paths, std::string const& organization_id, DocumentInput input)
{
    if (!is_uuid_text(input.entity_id))
        return fail(fmt::format("Invalid entity_id format: {}", input.entity_id));
    if (!is_document_category(input.category))
        return fail("Invalid document category");
    TRY(require_debtor_in_organization(db, organization_id, input.entity_id, DebtorState::Any));

    Document document;
    document.id = uuid_v4();

    fs::path const debtor_dir = paths.debtor_files_root() / input.entity_id;
    fs::path const documents_dir = debtor_dir / "documents";
    auto opened = open_files_directory(paths, fs::path(input.entity_id) / "documents", Missing::Create);
    if (!opened) {
        if (is_link_refusal(opened.error()))
            return fail(fmt::format("Failed to save file: {}", refusal_text(opened.error())));
        if (opened.error().path == debtor_dir)
            return fail("Failed to create debtor directory: " + opened.error().code.message());
        if (opened.error().path != documents_dir)
            return fail("Failed to create files directory: " + opened.error().code.message());
        return fail(opened.error().code.message());
    }
    FileDescriptor const& directory = *opened;

    std::string_view extension = extension_of(input.file_name);
    if (!is_safe_extension(extension))
        return fail("Failed to save file: invalid file extension");

    // The whole file reaches the disk under a temporary name first: a crash leaves either no
    // file under a document's name or a complete one (which the next listing removes when
    // its row never came).
    std::string const temporary = fmt::format("{}{}.tmp", UPLOAD_TEMPORARY_PREFIX, uuid_v4());
    if (auto cause = write_new_file_at(directory, temporary, input.file_content, Flush::ToDisk))
        return fail(fmt::format("Failed to save file: {}", cause.message()));
    auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string name;
    std::error_code cause = std::make_error_code(std::errc::file_exists);
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS && cause == std::errc::file_exists; ++attempt) {
        name = attempt == 1 ? fmt::format("{}_{}.{}", input.category, seconds, extension)
                            : fmt::format("{}_{}-{}.{}", input.category, seconds, attempt, extension);
        cause = rename_at(directory, temporary, name, Replace::No);
    }
    if (cause) {
        (void)remove_file_at(directory, temporary);
        return fail(fmt::format("Failed to save file: {}", cause.message()));
    }
    // A document whose name may vanish in a crash is not stored: no row may name it.
    if (auto unsynced = sync_directory(directory)) {
        (void)remove_file_at(directory, name);
        return fail(fmt::format("Failed to save file: {}", unsynced.message()));
    }
    fs::path const file = documents_dir / name;

    document.entity_id = std::move(input.entity_id);
    document.entity_type = std::move(input.entity_type);
    document.file_name = std::move(input.file_name);
    document.file_path = path_text(file);
    document.file_type = std::move(input.file_type);
    document.file_size = static_cast<std::int64_t>(input.file_content.size());
    document.category = std::move(input.category);
    document.description = std::move(input.description);
    document.uploaded_by = std::move(input.uploaded_by);
    document.is_primary = input.is_primary.value_or(false);
    document.created_at = now_rfc3339();

    // The row and its audit row commit together; when they do not, the file goes again.
    auto stored = [&]() -> Result<void> {
        auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
        if (document.is_primary && document.category == PROFILE_PHOTO) {
            auto clear = TRY(db.prepare(CLEAR_PRIMARY_PHOTO_SQL));
            clear.bind(1, document.entity_id);
            TRY(clear.run());
        }
        {
            auto insert = TRY(db.prepare(INSERT_DOCUMENT_SQL));
            bind_values(insert, COLUMNS, stored_values(COLUMNS, document, {}));
            TRY(insert.run());
        }
        TRY(write_audit(db, AuditAction::UPLOAD_DOC, document.entity_id, 1,
            fmt::format("Uploaded document: category={}", document.category)));
        return transaction.commit();
    }();
    if (!stored) {
        // The row may yet appear after a restart: its file stays until an unlock shows whether.
        if (is_unconfirmed_write_error(stored.error()))
            unconfirmed_files().add(document.file_path);
        else
            (void)remove_file_at(directory, name);
        return fail(stored.error());
    }
    return document;
}

Result<std::vector<Document>> get_documents(Connection& db, StoragePaths const& paths,
    std::string const& organization_id, std::string const& entity_id, std::optional<std::string> const& entity_type)
{
    if (is_uuid_text(entity_id) && TRY(debtor_in_organization(db, organization_id, entity_id, DebtorState::Any)))
        TRY(remove_files_without_rows(db, paths, entity_id));
    auto statement = TRY(db.prepare(entity_type ? GET_DOCUMENTS_OF_TYPE_SQL : GET_DOCUMENTS_SQL));
    statement.bind(1, entity_id).bind(2, organization_id);
    if (entity_type)
        statement.bind(3, *entity_type);
    return read_list(statement, "document", read_document);
}

Result<bool> delete_document(
    Connection& db, StoragePaths const& paths, std::string const& organization_id, std::string const& document_id)
{
    std::string file_path;
    std::string entity_id;
    {
        auto look_up = TRY(query_row(db, DOCUMENT_PATH_SQL, document_id, organization_id));
        file_path = TRY(look_up.text(0));
        entity_id = TRY(look_up.text(1));
    }
    // The row and its audit row go first, together: a crash after them leaves at most a file
    // without a row, which the next listing removes.
    std::int64_t deleted = 0;
    {
        auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
        auto remove = TRY(db.prepare(DELETE_DOCUMENT_SQL));
        remove.bind(1, document_id);
        deleted = TRY(remove.run());
        TRY(write_audit(
            db, AuditAction::DELETE_DOC, std::nullopt, 1, fmt::format("Deleted document: {}", document_id)));
        TRY(transaction.commit());
    }
    // A file we stored lies in the entity's documents directory and is reached beneath the
    // files root, so a link put in the tree never leads the removal out of it.
    fs::path const stored(file_path);
    fs::path const relative = fs::path(entity_id) / "documents";
    std::string failure;
    if (is_uuid_text(entity_id) && stored.parent_path() == paths.debtor_files_root() / relative) {
        auto directory = open_files_directory(paths, relative, Missing::Fail);
        if (!directory)
            failure = is_link_refusal(directory.error()) ? refusal_text(directory.error())
                                                         : directory.error().code.message();
        else if (auto error = remove_file_at(*directory, stored.filename().string()))
            failure = error.message();
    } else if (::unlink(file_path.c_str()) != 0) {
        failure = last_os_error().message();
    }
    if (!failure.empty())
        std::fprintf(stderr, "Failed to delete file: %s\n", failure.c_str());
    return deleted > 0;
}

Result<void> remove_orphan_documents(Connection& db, StoragePaths const& paths)
{
    std::error_code error;
    fs::directory_iterator entries(paths.debtor_files_root(), error);
    if (error)
        return {};  // no files directory yet: nothing to sweep
    std::vector<std::string> debtors;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        std::string name = entries->path().filename().string();
        if (is_uuid_text(name))
            debtors.push_back(std::move(name));
    }
    for (auto const& debtor : debtors) {
        TRY(remove_files_without_rows(db, paths, debtor));
        settle_photo_files(db, paths, debtor);
    }
    return {};
}

// --- Photo ---------------------------------------------------------------------------------

Result<void> set_debtor_photo(Connection& db, StoragePaths const& paths, std::string const& organization_id,
    std::string const& debtor_id, std::string const& source_path)
{
    if (!is_uuid_text(debtor_id))
        return fail(fmt::format("Invalid debtor_id format: {}", debtor_id));
    if (!TRY(debtor_in_organization(db, organization_id, debtor_id, DebtorState::Any)))
        return fail("Debtor not found");
    fs::path const debtor_dir = paths.debtor_files_root() / debtor_id;
    auto opened = open_files_directory(paths, debtor_id, Missing::Create);
    if (!opened) {
        if (is_link_refusal(opened.error()))
            return fail(fmt::format("Failed to save photo: {}", refusal_text(opened.error())));
        if (opened.error().path == debtor_dir)
            return fail("Failed to create debtor directory: " + opened.error().code.message());
        return fail("Failed to create files directory: " + opened.error().code.message());
    }
    FileDescriptor const& directory = *opened;

    // The system would read the path only up to a NUL: another file than the one named.
    if (source_path.find('\0') != std::string::npos)
        return fail("Failed to save photo: invalid file path");
    // Only the source's own file name gives the extension: a dot in a directory name must not.
    std::string_view source = source_path;
    auto slash = source.rfind('/');
    std::string_view file_name = slash == std::string_view::npos ? source : source.substr(slash + 1);
    std::string_view extension = extension_of(file_name);
    if (!is_safe_extension(extension))
        return fail("Failed to save photo: invalid file extension");
    std::string photo_name = fmt::format("{}{}", PHOTO_PREFIX, extension);
    fs::path const destination = debtor_dir / photo_name;

    // The copy is complete under a temporary name before anything else changes. The old photo
    // stays until the new one is in place under the name the row gives: cut anywhere, the
    // debtor shows the old photo or the new one, and the next unlock settles what was left.
    std::string const temporary = fmt::format("{}{}.tmp", PHOTO_TEMPORARY_PREFIX, uuid_v4());
    TRY(copy_photo_to_new_file(source_path, directory, temporary));
    auto const give_up = [&](std::string text) {
        (void)remove_file_at(directory, temporary);
        return fail(std::move(text));
    };
    std::optional<std::string> previous_path;
    {
        auto row = query_row(db, PHOTO_PATH_SQL, debtor_id, organization_id);
        if (!row)
            return give_up(row.error());
        auto text = row->optional_text(0);
        if (!text)
            return give_up(text.error());
        previous_path = std::move(*text);
    }
    std::string const new_path = path_text(destination);
    auto const set_path = [&]() -> Result<void> {
        auto update = TRY(db.prepare(SET_PHOTO_PATH_SQL));
        update.bind(1, new_path).bind(2, now_rfc3339()).bind(3, debtor_id);
        TRY(update.run());
        return {};
    };

    if (previous_path == new_path) {
        // The row keeps its name: the rename replaces the old photo in one step, after the row.
        if (auto updated = set_path(); !updated)
            return give_up(updated.error());
        if (auto cause = rename_at(directory, temporary, photo_name, Replace::Yes))
            return give_up(fmt::format("Failed to save photo: {}", cause.message()));
        if (auto unsynced = sync_directory(directory))
            return fail(fmt::format("Failed to save photo: {}", unsynced.message()));
        return {};
    }

    // A new name: the new photo is in place, durably, before the row names it; the old one goes
    // only once the row does. A file of that name left by an interrupted change is replaced.
    if (auto cause = rename_at(directory, temporary, photo_name, Replace::Yes))
        return give_up(fmt::format("Failed to save photo: {}", cause.message()));
    auto const drop_new = [&](std::string text) {
        (void)remove_file_at(directory, photo_name);
        (void)sync_directory(directory);
        return fail(std::move(text));
    };
    if (auto unsynced = sync_directory(directory))
        return drop_new(fmt::format("Failed to save photo: {}", unsynced.message()));
    if (auto updated = set_path(); !updated) {
        // The row may yet name the new photo after a restart: both stay until an unlock shows which.
        if (is_unconfirmed_write_error(updated.error())) {
            unconfirmed_files().add(new_path);
            if (previous_path)
                unconfirmed_files().add(*previous_path);
            return fail(updated.error());
        }
        return drop_new(updated.error());
    }
    remove_other_photos(directory, photo_name);
    (void)sync_directory(directory);  // a name that comes back is settled at the next unlock
    return {};
}

std::optional<std::string> get_debtor_photo(
    Connection& db, std::string const& organization_id, std::string const& debtor_id)
{
    // A failed look-up reads as "no photo".
    auto row = query_one(db, PHOTO_PATH_SQL, debtor_id, organization_id).value_or(std::nullopt);
    if (!row)
        return std::nullopt;
    auto path = row->optional_text(0);
    if (!path)
        return std::nullopt;
    return std::move(*path);
}

Result<std::optional<DebtorPhoto>> read_debtor_photo(
    Connection& db, StoragePaths const& paths, std::string const& organization_id, std::string const& debtor_id)
{
    auto path = get_debtor_photo(db, organization_id, debtor_id);
    if (!path || path->empty())
        return std::optional<DebtorPhoto>();
    // Never through a link put in place of the photo, nor from a FIFO or device there; a photo
    // we stored lies in the debtor's directory and is reached beneath the files root, so a link
    // in place of that directory is refused too.
    fs::path const stored(*path);
    ReadOptions const options { .links = Links::Refuse, .kind = Kind::RegularOnly };
    IoResult<Bytes> bytes = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (is_uuid_text(debtor_id) && stored.parent_path() == paths.debtor_files_root() / debtor_id) {
        auto directory = open_files_directory(paths, debtor_id, Missing::Fail);
        if (!directory && is_link_refusal(directory.error()))
            return fail(fmt::format("Failed to read photo: {}", refusal_text(directory.error())));
        bytes = directory ? read_file_at(*directory, stored.filename().string(), options)
                          : std::unexpected(directory.error().code);
    } else {
        bytes = read_file(stored, options);
    }
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return std::optional<DebtorPhoto>();
        return fail(fmt::format("Failed to read photo: {}", bytes.error().message()));
    }
    DebtorPhoto photo;
    photo.bytes = std::move(*bytes);
    photo.mime = std::string(mime_type_of(*path));
    return std::optional<DebtorPhoto>(std::move(photo));
}

}
