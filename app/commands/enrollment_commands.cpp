// enrollment_commands: the enrollment gate of the page: is_enrolled, and
// import_enrollment_package, which stores the organization key of a package file made for the
// signed-in organization and then deletes the file.
//
// The package is opened (its key derived) once the database is known to be open, before the
// connection slot is taken for the key's transaction; the slot is held from then until the file
// is deleted. An import does not start
// synchronization: that begins at the next unlock.
#include "app/ipc/command_templates.h"
#include "base/files.h"
#include "base/wipe.h"
#include "database/open.h"
#include "sync/enrollment.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace tarnu {

namespace {

// A regular file no larger than a package can be, checked before reading: a FIFO would never
// answer and /dev/zero never end.
Result<std::vector<std::uint8_t>> read_package_file(std::string const& path)
{
    auto bytes = read_file(path, { .max_bytes = ENROLLMENT_MAX_PACKAGE_SIZE, .kind = Kind::RegularOnly });
    if (!bytes) {
        if (bytes.error() == std::errc::file_too_large)
            return fail("Invalid package: file too large");
        return fail("Failed to read file: " + bytes.error().message());
    }
    return std::move(*bytes);
}

Result<Reply> import_enrollment_package(CommandCall& call)
{
    auto passphrase = TRY(call.args().text("passphrase"));
    WipeOnExit wipe_passphrase { passphrase };
    auto file_path = TRY(call.args().text("filePath"));
    auto organization_id = TRY(call.organization_id());
    auto package = TRY(read_package_file(file_path));
    // Deriving the package key takes about a second: not for a device whose database is closed.
    auto unlocked = TRY(call.with_slot(
        call.state().connection, [](std::optional<Connection>& connection) { return connection.has_value(); }));
    if (!unlocked)
        return fail(std::string(DATABASE_NOT_UNLOCKED));
    auto key = TRY(open_enrollment_package(package, passphrase, organization_id));
    WipeOnExit wipe_key { key };

    auto stored = call.with_connection([&](Connection& db) -> Result<void> {
        TRY(store_organization_key(db, organization_id, key));
        std::error_code error;
        if (!std::filesystem::remove(file_path, error) || error) {
            auto reason
                = error ? error.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
            std::fprintf(stderr, "Failed to delete package file: %s\n", reason.c_str());
        }
        return {};
    });
    return stored;
}

}

void register_enrollment_commands(Dispatcher& dispatcher)
{
    dispatcher.add(
        "is_enrolled", connection_command(args(), [](Connection& db) { return organization_key_exists(db); }));
    dispatcher.add("import_enrollment_package", import_enrollment_package);
}

}
