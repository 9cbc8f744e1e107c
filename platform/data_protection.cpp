/*
 * Seals short secrets into text and opens them again, with a key file shared by the user's
 * processes. protect obtains the key through load_or_create_key, encrypts under a fresh nonce and
 * encodes the result; unprotect reverses these steps but reads the key with key_problem alone, so
 * it never creates one. The associated data is fixed at construction and must be the same bytes on
 * both sides. The key is read from disk on each call and wiped afterwards, not kept in the object.
 */
#include "data_protection.h"

#include "app_paths.h"

#include "base/files.h"
#include "base/random.h"
#include "base/wipe.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnu {

namespace {

constexpr std::string_view KEY_FILE_NAME = "data-protection.key";
constexpr std::size_t KEY_BYTES = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

using Key = std::array<unsigned char, KEY_BYTES>;  // every holder wipes it on the way out

// Reads the key; returns what is wrong (missing, not exactly one key long) or nullopt when read.
std::optional<std::string> key_problem(std::filesystem::path const& file, Key& key)
{
    // One byte more than a key, so that a longer file shows.
    auto bytes = read_file(file, { .links = Links::Refuse, .max_bytes = KEY_BYTES + 1 });
    // A directory under the key's name is reported as damage; other read errors keep the system's
    // text.
    if (!bytes && bytes.error() != std::errc::is_a_directory)
        return bytes.error().message();
    if (!bytes)
        return std::string("the key file is damaged");
    // The buffer is a second copy of the key, so it is wiped on each return below as well.
    WipeOnExit wipe_read { *bytes };
    if (bytes->size() != KEY_BYTES)
        return std::string("the key file is damaged");
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return std::nullopt;
}

// Creates the key file unless another thread or process did first; then reads the one that won.
Result<void> load_or_create_key(std::filesystem::path const& file, Key& key)
{
    // Any problem leads on to the creation steps, even a damaged file. Such a file is not
    // replaced: link() reports EEXIST and the last key_problem call returns the damage as the
    // error. Overwriting the file would end all hope of opening values sealed under the earlier
    // key.
    if (!key_problem(file, key))
        return {};
    TRY(ensure_private_directory(file.parent_path()));
    Key fresh {};
    WipeOnExit wipe_fresh { fresh };
    fill_random(fresh);
    // The temporary file sits beside the key file because link() cannot cross file systems.
    // mkostemp writes the chosen name back into this string, which the later link and unlink calls
    // rely on.
    std::string temporary = file.string() + ".tmp-XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return fail(fmt::format("cannot create {}: {}", file.string(), std::strerror(errno)));
    std::error_code write_error = write_all(fd, fresh);
    // Content and mode are settled and flushed before the file gets its real name, so no other
    // process can find a partly written key there.
    if (!write_error && (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0))
        write_error = last_os_error();
    // The descriptor is closed after a failed write too, but the earlier error is the one kept.
    if (auto closed = fd.close(); !write_error)
        write_error = closed;
    if (write_error) {
        ::unlink(temporary.c_str());
        return fail(fmt::format("cannot write {}: {}", file.string(), write_error.message()));
    }
    // link() refuses an existing name, so two creators cannot replace each other's key.
    int const linked = ::link(temporary.c_str(), file.c_str());
    // Saved at once, because the unlink that follows may change errno.
    int const link_error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && link_error != EEXIST)
        return fail(fmt::format("cannot create {}: {}", file.string(), std::strerror(link_error)));
    // The new name is durable only once its directory is: a crash could otherwise lose the key,
    // and with it every token it protects.
    auto directory = FileDescriptor::open(file.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!directory)
        return fail(fmt::format("cannot create {}: {}", file.string(), directory.error().message()));
    if (auto unsynced = sync_directory(*directory))
        return fail(fmt::format("cannot create {}: {}", file.string(), unsynced.message()));
    // The caller's key is filled from the file and never from `fresh`, which after EEXIST is not
    // the key on disk.
    if (auto problem = key_problem(file, key))
        return fail(fmt::format("cannot read {}: {}", file.string(), *problem));
    return {};
}

std::string read_machine_id()
{
    for (char const* candidate : { "/etc/machine-id", "/var/lib/dbus/machine-id" }) {
        std::ifstream in(candidate);
        std::string id;
        if (in && std::getline(in, id)) {
            // getline has already removed the newline; other trailing blanks go here, and an id
            // left empty moves the search on to the next file.
            while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t'))
                id.pop_back();
            if (!id.empty())
                return id;
        }
    }
    return {};
}

}

std::string current_user_associated_data()
{
    // This text is authenticated byte for byte with each sealed value. A change to its format, or
    // a machine id that appears or vanishes, leaves older values unreadable.
    return fmt::format("uid:{};machine:{}", static_cast<unsigned>(getuid()), read_machine_id());
}

Result<DataProtection> DataProtection::for_current_user()
{
    auto dir = TRY(app_config_dir());
    return DataProtection(dir / KEY_FILE_NAME, current_user_associated_data());
}

DataProtection::DataProtection(std::filesystem::path key_file, std::string associated_data)
    : m_key_file(std::move(key_file))
    , m_associated_data(std::move(associated_data))
{
}

Result<std::string> DataProtection::protect(std::string_view secret) const
{
    if (!sodium_ready())
        return fail("Failed to protect data: libsodium could not be initialised");
    Key key {};
    WipeOnExit wipe_key { key };
    if (auto loaded = load_or_create_key(m_key_file, key); !loaded)
        return fail(fmt::format("Failed to protect data: {}", loaded.error()));

    // The layout is nonce, ciphertext, tag: a 10-byte secret takes 24 + 10 + 16 = 50 bytes.
    std::vector<unsigned char> sealed(NONCE_BYTES + secret.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    // A nonce must not repeat under the same key, so each call draws a new one; sealing the same
    // secret twice therefore gives different texts.
    fill_random(std::span(sealed.data(), NONCE_BYTES));
    unsigned long long cipher_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + NONCE_BYTES, &cipher_length,
        reinterpret_cast<unsigned char const*>(secret.data()), secret.size(),
        reinterpret_cast<unsigned char const*>(m_associated_data.data()), m_associated_data.size(), nullptr,
        sealed.data(), key.data());
    sealed.resize(NONCE_BYTES + cipher_length);

    // The length macro counts the terminating NUL: 50 bytes encode to 68 characters, so 69 are
    // reserved and the strlen below trims the extra one.
    std::string encoded(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return std::string(PROTECTED_PREFIX) + encoded;
}

std::optional<std::string> DataProtection::unprotect(std::string_view value) const
{
    if (!is_protected(value) || !sodium_ready())
        return std::nullopt;
    auto encoded = value.substr(PROTECTED_PREFIX.size());
    if (encoded.empty())
        return std::nullopt;
    // Base64 decodes to fewer bytes than it has characters, so the text's length is room enough.
    std::vector<unsigned char> sealed(encoded.size());
    std::size_t sealed_length = 0;
    // With no end pointer given, the decoder also rejects text that it cannot consume whole. The
    // minimum of 24 + 16 = 40 bytes, which is a sealed empty secret, keeps the subtraction that
    // sizes `secret` from wrapping around.
    if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr, &sealed_length,
            nullptr, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || sealed_length < NONCE_BYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::nullopt;
    Key key {};
    WipeOnExit wipe_key { key };
    if (key_problem(m_key_file, key))
        return std::nullopt;  // no key here: sealed elsewhere
    std::string secret(sealed_length - NONCE_BYTES - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long secret_length = 0;
    // Decryption verifies the tag over ciphertext and associated data, so another key, user or
    // machine ends here with nullopt and not with garbled text.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(secret.data()), &secret_length,
            nullptr, sealed.data() + NONCE_BYTES, sealed_length - NONCE_BYTES,
            reinterpret_cast<unsigned char const*>(m_associated_data.data()), m_associated_data.size(), sealed.data(),
            key.data())
        != 0)
        return std::nullopt;
    secret.resize(secret_length);
    return secret;
}

}
