#include "records/documents.h"

#include "database/audit.h"
#include "database/open.h"
#include "records/debtors.h"
#include "records/record_checks.h"
#include "base/files.h"
#include "base/timestamps.h"
#include "base/utf8.h"
#include "base/uuid.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
    "profile_photo", "id_card", "passport", "driver_license", "contract",
    "proof_of_address", "income_proof", "collateral_photo", "other",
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

constexpr std::string_view INSERT_DOCUMENT_SQL
    = "INSERT INTO documents (id, entity_id, entity_type, file_name, file_path, file_type, file_size, category,"
      " description, uploaded_by, is_primary, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

constexpr std::string_view GET_DOCUMENTS_SQL
    = "SELECT id, entity_id, entity_type, file_name, file_path, file_type, file_size, category, description,"
      " uploaded_by, is_primary, created_at FROM documents"
      " WHERE entity_id = ?1"
      " AND EXISTS (SELECT 1 FROM debtors WHERE debtors.id = documents.entity_id AND debtors.organization_id = ?2)"
      " ORDER BY created_at DESC";
constexpr std::string_view GET_DOCUMENTS_OF_TYPE_SQL
    = "SELECT id, entity_id, entity_type, file_name, file_path, file_type, file_size, category, description,"
      " uploaded_by, is_primary, created_at FROM documents"
      " WHERE entity_id = ?1 AND entity_type = ?3"
      " AND EXISTS (SELECT 1 FROM debtors WHERE debtors.id = documents.entity_id AND debtors.organization_id = ?2)"
      " ORDER BY created_at DESC";
constexpr std::string_view DOCUMENT_PATH_SQL
    = "SELECT file_path FROM documents WHERE id = ?1"
      " AND EXISTS (SELECT 1 FROM debtors WHERE debtors.id = documents.entity_id AND debtors.organization_id = ?2)";

constexpr std::string_view DELETE_DOCUMENT_SQL = "DELETE FROM documents WHERE id = ?1";
constexpr std::string_view ENTITY_FILE_PATHS_SQL = "SELECT file_path FROM documents WHERE entity_id = ?1";

// A document is written here first and renamed into place once it is complete.
constexpr std::string_view UPLOAD_TEMPORARY_PREFIX = ".upload-";

constexpr std::string_view PHOTO_PATH_SQL = "SELECT photo_path FROM debtors WHERE id = ?1 AND organization_id = ?2";
constexpr std::string_view SET_PHOTO_PATH_SQL = "UPDATE debtors SET photo_path = ?1, updated_at = ?2 WHERE id = ?3";

std::string system_error_text(int error)
{
    return std::system_category().message(error);
}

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
std::string path_text(fs::path const& path)
{
    return sanitize_utf8(path.native());
}

// Copies source to destination, a new file (mode 0600), flushed to disk before it is named.
// On failure the destination is removed.
std::error_code copy_to_new_file(std::string const& source, fs::path const& destination)
{
    auto opened = open_for_reading(source, { .max_bytes = MAX_PHOTO_SOURCE_BYTES, .kind = Kind::RegularOnly });
    if (!opened)
        return opened.error();
    auto in = &opened->first;
    std::uint64_t copied = 0;
    auto out = create_new_file(destination);
    if (!out)
        return out.error();
    auto const give_up = [&](std::error_code cause) {
        (void)out->close();
        ::unlink(destination.c_str());
        return cause;
    };
    std::array<std::uint8_t, 64 * 1024> buffer;
    for (;;) {
        ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return give_up(last_os_error());
        }
        if (n == 0)
            break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > MAX_PHOTO_SOURCE_BYTES)  // grew while we copied
            return give_up(std::make_error_code(std::errc::file_too_large));
        if (auto error = write_all(*out, std::span(buffer.data(), static_cast<std::size_t>(n))))
            return give_up(error);
    }
    if (::fsync(out->get()) != 0)
        return give_up(last_os_error());
    if (auto error = out->close()) {
        ::unlink(destination.c_str());
        return error;
    }
    return {};
}

// rename(2) that fails with errc::file_exists instead of replacing a taken name.
std::error_code rename_without_replacing(fs::path const& from, fs::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return last_os_error();
    return {};
}

// Makes a rename inside the directory durable; a failure only weakens that.
void sync_directory(fs::path const& directory)
{
    if (auto fd = FileDescriptor::open(directory, O_RDONLY | O_DIRECTORY))
        (void)::fsync(fd->get());
}

// Removes what a crash left in the entity's documents directory: files no row names (their
// row never committed, or it was deleted before the file) and unfinished uploads.
// Directories and other entries are left alone; a file that cannot be removed is passed over.
Result<void> remove_files_without_rows(Connection& db, StoragePaths const& paths, std::string const& entity_id)
{
    fs::path directory = TRY(debtor_files_dir(paths, entity_id)) / "documents";
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error)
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
    std::vector<fs::path> doomed;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        std::error_code status_error;
        auto status = entries->symlink_status(status_error);
        if (status_error || !(fs::is_regular_file(status) || fs::is_symlink(status)))
            continue;
        if (!named.contains(entries->path().filename().string()))
            doomed.push_back(entries->path());
    }
    for (auto const& path : doomed)
        ::unlink(path.c_str());
    return {};
}

Result<Document> read_document(Statement const& row)
{
    Document document;
    document.id = TRY(row.text(0));
    document.entity_id = TRY(row.text(1));
    document.entity_type = TRY(row.text(2));
    document.file_name = TRY(row.text(3));
    document.file_path = TRY(row.text(4));
    document.file_type = TRY(row.text(5));
    document.file_size = TRY(row.integer(6));
    document.category = TRY(row.text(7));
    document.description = TRY(row.optional_text(8));
    document.uploaded_by = TRY(row.optional_text(9));
    document.is_primary = TRY(row.integer(10)) != 0;
    document.created_at = TRY(row.text_lenient(11));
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

// Removes the regular files named "photo.*" other than `keep`; failures are passed over.
void remove_other_photos(fs::path const& directory, std::string const& keep)
{
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error)
        return;
    std::vector<fs::path> doomed;
    while (entries != fs::directory_iterator()) {
        std::string name = entries->path().filename().string();
        std::error_code status_error;
        if (name.starts_with(PHOTO_PREFIX) && name != keep
            && fs::is_regular_file(entries->symlink_status(status_error)) && !status_error)
            doomed.push_back(entries->path());
        entries.increment(error);
        if (error)
            break;
    }
    for (auto const& path : doomed) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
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

Result<Document> upload_document(Connection& db, StoragePaths const& paths, std::string const& organization_id,
    DocumentInput input)
{
    if (!is_uuid_text(input.entity_id))
        return fail(fmt::format("Invalid entity_id format: {}", input.entity_id));
    if (!is_document_category(input.category))
        return fail("Invalid document category");
    TRY(require_debtor_in_organization(db, organization_id, input.entity_id, DebtorState::Any));

    Document document;
    document.id = uuid_v4();

    fs::path documents_dir = TRY(debtor_files_dir(paths, input.entity_id)) / "documents";
    if (auto error = create_directories_for_files(documents_dir))
        return fail(error.message());

    std::string_view extension = extension_of(input.file_name);
    if (!is_safe_extension(extension))
        return fail("Failed to save file: invalid file extension");

    // The whole file reaches the disk under a temporary name first: a crash leaves either no
    // file under a document's name or a complete one (which the next listing removes when
    // its row never came).
    fs::path temporary = documents_dir / fmt::format("{}{}.tmp", UPLOAD_TEMPORARY_PREFIX, uuid_v4());
    if (auto cause = write_new_file(temporary, input.file_content, Flush::ToDisk))
        return fail(fmt::format("Failed to save file: {}", cause.message()));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    fs::path file;
    std::error_code cause = std::make_error_code(std::errc::file_exists);
    for (int attempt = 1; attempt <= MAX_NAME_ATTEMPTS && cause == std::errc::file_exists; ++attempt) {
        std::string name = attempt == 1 ? fmt::format("{}_{}.{}", input.category, seconds, extension)
                                        : fmt::format("{}_{}-{}.{}", input.category, seconds, attempt, extension);
        file = documents_dir / name;
        cause = rename_without_replacing(temporary, file);
    }
    if (cause) {
        ::unlink(temporary.c_str());
        return fail(fmt::format("Failed to save file: {}", cause.message()));
    }
    sync_directory(documents_dir);

    document.file_size = static_cast<std::int64_t>(input.file_content.size());
    document.file_path = path_text(file);
    document.is_primary = input.is_primary.value_or(false);
    document.created_at = now_rfc3339();

    // The row and its audit row commit together; when they do not, the file goes again.
    auto stored = [&]() -> Result<void> {
        auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
        if (document.is_primary && input.category == PROFILE_PHOTO) {
            auto clear = TRY(db.prepare(CLEAR_PRIMARY_PHOTO_SQL));
            clear.bind(1, input.entity_id);
            TRY(clear.run());
        }
        {
            auto insert = TRY(db.prepare(INSERT_DOCUMENT_SQL));
            insert.bind(1, document.id).bind(2, input.entity_id).bind(3, input.entity_type).bind(4, input.file_name);
            insert.bind(5, document.file_path).bind(6, input.file_type).bind(7, document.file_size);
            insert.bind(8, input.category).bind(9, input.description).bind(10, input.uploaded_by);
            insert.bind(11, document.is_primary ? 1 : 0).bind(12, document.created_at);
            TRY(insert.run());
        }
        TRY(write_audit(db, AuditAction::UPLOAD_DOC, input.entity_id, 1,
            fmt::format("Uploaded document: category={}", input.category)));
        return transaction.commit();
    }();
    if (!stored) {
        ::unlink(file.c_str());
        return fail(stored.error());
    }

    document.entity_id = std::move(input.entity_id);
    document.entity_type = std::move(input.entity_type);
    document.file_name = std::move(input.file_name);
    document.file_type = std::move(input.file_type);
    document.category = std::move(input.category);
    document.description = std::move(input.description);
    document.uploaded_by = std::move(input.uploaded_by);
    return document;
}

Result<std::vector<Document>> get_documents(Connection& db, StoragePaths const& paths, std::string const& organization_id,
    std::string const& entity_id, std::optional<std::string> const& entity_type)
{
    if (is_uuid_text(entity_id) && TRY(debtor_in_organization(db, organization_id, entity_id, DebtorState::Any)))
        TRY(remove_files_without_rows(db, paths, entity_id));
    auto statement = TRY(db.prepare(entity_type ? GET_DOCUMENTS_OF_TYPE_SQL : GET_DOCUMENTS_SQL));
    statement.bind(1, entity_id).bind(2, organization_id);
    if (entity_type)
        statement.bind(3, *entity_type);
    return read_list(statement, "document", read_document);
}

Result<bool> delete_document(Connection& db, std::string const& organization_id, std::string const& document_id)
{
    std::string file_path;
    {
        auto look_up = TRY(query_row(db, DOCUMENT_PATH_SQL, document_id, organization_id));
        file_path = TRY(look_up.text(0));
    }
    // The row and its audit row go first, together: a crash after them leaves at most a file
    // without a row, which the next listing removes.
    std::int64_t deleted = 0;
    {
        auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
        auto remove = TRY(db.prepare(DELETE_DOCUMENT_SQL));
        remove.bind(1, document_id);
        deleted = TRY(remove.run());
        TRY(write_audit(db, AuditAction::DELETE_DOC, std::nullopt, 1, fmt::format("Deleted document: {}", document_id)));
        TRY(transaction.commit());
    }
    if (::unlink(file_path.c_str()) != 0)
        std::fprintf(stderr, "Failed to delete file: %s\n", system_error_text(errno).c_str());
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
    for (auto const& debtor : debtors)
        TRY(remove_files_without_rows(db, paths, debtor));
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
    fs::path directory = TRY(debtor_files_dir(paths, debtor_id));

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
    fs::path destination = directory / photo_name;

    // Copy under a temporary name and rename it into place, so a failing copy keeps the old photo.
    fs::path temporary = directory / fmt::format(".photo-{}.tmp", uuid_v4());
    if (auto cause = copy_to_new_file(source_path, temporary))
        return fail(fmt::format("Failed to save photo: {}", cause.message()));
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        int cause = errno;
        ::unlink(temporary.c_str());
        return fail(fmt::format("Failed to save photo: {}", system_error_text(cause)));
    }
    {
        auto update = TRY(db.prepare(SET_PHOTO_PATH_SQL));
        update.bind(1, path_text(destination)).bind(2, now_rfc3339()).bind(3, debtor_id);
        TRY(update.run());
    }
    // Older photos go only once the new one is stored and named in the row.
    remove_other_photos(directory, photo_name);
    return {};
}

std::optional<std::string> get_debtor_photo(Connection& db, std::string const& organization_id,
    std::string const& debtor_id)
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

Result<std::optional<DebtorPhoto>> read_debtor_photo(Connection& db, std::string const& organization_id,
    std::string const& debtor_id)
{
    auto path = get_debtor_photo(db, organization_id, debtor_id);
    if (!path || path->empty())
        return std::optional<DebtorPhoto>();
    // Never through a link put in the debtor's directory, nor from a FIFO or device there.
    auto bytes = read_file(*path, { .links = Links::Refuse, .kind = Kind::RegularOnly });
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
