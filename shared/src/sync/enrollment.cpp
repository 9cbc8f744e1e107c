/*
 * Opens a passphrase-protected package into an organization key and keeps that key in the
 * database. Opening works on memory alone and runs from cheap checks to costly ones: sizes and
 * header fields, then the Argon2id derivation, then the decryption, then the inner content.
 * Nothing from the sealed part is read before its tag has been verified. Storing is a separate
 * step, for which the caller passes the opened key and a connection.
 */
#include "sync/enrollment.h"

#include "base/coding.h"
#include "base/random.h"
#include "base/timestamps.h"
#include "base/utf8.h"
#include "base/wipe.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>

namespace tarnu {

namespace {

// The id is fixed at 1, so the table's constraint refuses a second key even if the check in
// store_organization_key found none.
constexpr std::string_view INSERT_ORGANIZATION_KEY_SQL
    = "INSERT INTO organization_keys (id, organization_id, key_material, created_at) VALUES (1, ?1, ?2, ?3)";
constexpr std::string_view SELECT_ORGANIZATION_KEY_SQL = "SELECT key_material FROM organization_keys WHERE id = 1";

// Each offset is the previous one plus that field's size: 8 + 2 = 10, then 14, 18, 19, 35 and 59,
// and the 4-byte length ends at 63, the header size. Moving one field moves all after it.
constexpr std::size_t VERSION_OFFSET = 8;
constexpr std::size_t MEMORY_OFFSET = 10;
constexpr std::size_t PASSES_OFFSET = 14;
constexpr std::size_t LANES_OFFSET = 18;
constexpr std::size_t SALT_OFFSET = 19;
constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t NONCE_OFFSET = 35;
constexpr std::size_t SEALED_LENGTH_OFFSET = 59;
constexpr std::size_t TAG_SIZE = 16;

std::string derivation_failure(std::string_view reason) { return "Key derivation failed: " + std::string(reason); }

}

Result<OrganizationKey> open_enrollment_package(
    std::span<std::uint8_t const> package, std::string_view passphrase, std::string_view expected_organization_id)
{
    // Must come first: the reads below use fixed offsets without further bounds checks. 62 bytes
    // are refused, 63 go on.
    if (package.size() <= ENROLLMENT_HEADER_SIZE - 1)
        return fail("Invalid package: file too short");
    if (!std::equal(ENROLLMENT_MAGIC.begin(), ENROLLMENT_MAGIC.end(), package.begin()))
        return fail("Invalid package: bad magic bytes");
    auto const version = get_u16(package.data() + VERSION_OFFSET);
    if (version != ENROLLMENT_VERSION)
        return fail("Unsupported package version");
    auto const sealed_length = get_u32(package.data() + SEALED_LENGTH_OFFSET);
    // The sum is made in 64 bits, so a length near the 32-bit maximum cannot wrap round to match a
    // small file. Trailing bytes are refused too.
    if (package.size() != ENROLLMENT_HEADER_SIZE + std::uint64_t { sealed_length })
        return fail("Invalid package: length mismatch");
    // Every length is checked before the derivation, which may cost seconds and gigabytes.
    if (sealed_length < TAG_SIZE)
        return fail("Wrong passphrase or corrupted package");
    // The minimum of 52 is the tag, the id length and the key around an empty id.
    if (sealed_length < ENROLLMENT_MIN_SEALED_SIZE)
        return fail("Invalid package: malformed inner content");
    if (package.size() > ENROLLMENT_MAX_PACKAGE_SIZE)
        return fail("Invalid package: file too large");

    auto const memory_kib = get_u32(package.data() + MEMORY_OFFSET);
    auto const passes = get_u32(package.data() + PASSES_OFFSET);
    std::uint32_t const lanes = package[LANES_OFFSET];
    // Argon2 needs at least 8 KiB for each lane, so 4 lanes need 32. Zero lanes pass here and are
    // caught below.
    if (memory_kib < 8 || memory_kib < 8 * std::uint64_t { lanes })
        return fail(derivation_failure("memory cost is too small"));
    if (memory_kib > ENROLLMENT_MAX_MEMORY_KIB)
        return fail(derivation_failure("memory cost is too large"));
    if (passes == 0)
        return fail(derivation_failure("time cost is too small"));
    if (passes > ENROLLMENT_MAX_PASSES)
        return fail(derivation_failure("time cost is too large"));
    if (lanes == 0)
        return fail(derivation_failure("not enough threads"));
    if (lanes > ENROLLMENT_MAX_LANES)
        return fail(derivation_failure("too many threads"));

    if (!sodium_ready())
        return fail(derivation_failure("crypto library unavailable"));

    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key {};
    // Declared before the derivation, so every return from here on wipes the key, failures
    // included.
    WipeOnExit wipe_key { key };
    int const rc = argon2id_hash_raw(passes, memory_kib, lanes, passphrase.data(), passphrase.size(),
        package.data() + SALT_OFFSET, SALT_SIZE, key.data(), key.size());
    if (rc != ARGON2_OK)
        return fail(derivation_failure(argon2_error_message(rc)));

    // The tag is not part of the plaintext. The subtraction cannot go below zero because shorter
    // sealed parts were refused above.
    std::vector<std::uint8_t> inner(sealed_length - TAG_SIZE);
    WipeOnExit wipe_inner { inner };
    unsigned long long inner_length = 0;
    // The whole header is authenticated along with the content, so a change to any of its bytes
    // fails here. A wrong passphrase gives a wrong key and the same failure, which is why one text
    // covers both.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(inner.data(), &inner_length, nullptr,
            package.data() + ENROLLMENT_HEADER_SIZE, sealed_length, package.data(), ENROLLMENT_HEADER_SIZE,
            package.data() + NONCE_OFFSET, key.data())
        != 0)
        return fail("Wrong passphrase or corrupted package");

    std::span<std::uint8_t const> content(inner.data(), static_cast<std::size_t>(inner_length));
    if (content.size() < 4)
        return fail("Invalid package: malformed inner content");
    // Held in 64 bits so that adding 36, for the length field and the key, cannot wrap. A 10-byte
    // id needs 46 bytes of content, hence 62 sealed and a package of 125.
    std::uint64_t const id_length = get_u32(content.data());
    if (content.size() != id_length + 36)
        return fail("Invalid package: malformed inner content");
    auto const id_bytes = content.subspan(4, static_cast<std::size_t>(id_length));
    if (!is_utf8(id_bytes))
        return fail("Invalid package: malformed inner content");
    // The id is compared only after the seal has opened, so a mismatch means a valid package of
    // another organization, not a damaged one.
    if (std::string_view(reinterpret_cast<char const*>(id_bytes.data()), id_bytes.size()) != expected_organization_id)
        return fail("Organization mismatch");

    OrganizationKey organization_key {};
    // The key follows the id directly: with a 10-byte id it is bytes 14 to 45. The length check
    // above guarantees that they exist.
    std::memcpy(organization_key.data(), content.data() + 4 + id_length, organization_key.size());
    return organization_key;
}

Result<void> insert_organization_key(
    Connection& db, std::string const& organization_id, OrganizationKey const& key, std::string const& created_at)
{
    auto statement = TRY(db.prepare(INSERT_ORGANIZATION_KEY_SQL));
    statement.bind(1, organization_id).bind_blob(2, key).bind(3, created_at);
    TRY(statement.run());
    return {};
}

Result<Bytes> load_organization_key(Connection& db)
{
    // A missing row comes back as an error, so callers never mistake "not enrolled" for an empty
    // key.
    auto row = TRY(query_row(db, SELECT_ORGANIZATION_KEY_SQL));
    return row.blob(0);
}

Result<void> store_organization_key(Connection& db, std::string const& organization_id, OrganizationKey const& key)
{
    // The look-up and the insert share one transaction, and the returns before the commit leave no
    // key behind.
    auto transaction = TRY(Transaction::begin(db));
    // Any failure of the look-up counts as "not enrolled": the insert then decides.
    if (organization_key_exists(db).value_or(false))
        return fail(std::string(ALREADY_ENROLLED));
    TRY(insert_organization_key(db, organization_id, key, now_rfc3339()));
    TRY(transaction.commit());
    return {};
}

}
