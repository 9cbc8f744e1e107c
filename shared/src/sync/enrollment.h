// enrollment: joining the organization's synchronization with an enrollment package, and the
// stored organization key (row 1 of `organization_keys`).
//
// A package is a passphrase-protected file made by an administrator. Layout, big-endian:
//   0  8  magic "RURODED\0"          19 16 Argon2 salt
//   8  2  version (1)                35 24 XChaCha20-Poly1305 nonce
//   10 4  Argon2 memory cost (KiB)   59 4  N, the length of what follows
//   14 4  Argon2 passes              63 N  sealed inner content + 16-byte tag
//   18 1  Argon2 lanes
// The 63 header bytes are the associated data of the seal. The inner content is
// u32 L, L bytes of organization id (UTF-8), 32 bytes of key. The unwrapping key is Argon2id
// (version 0x13) of the passphrase with the header's salt and costs.
//
// Thread safety: no shared state; the statements run on the caller's connection.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "database/open.h"
#include "database/sqlite.h"
#include "sync/wire/organization_key.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

inline constexpr std::size_t ENROLLMENT_HEADER_SIZE = 63;
inline constexpr std::array<std::uint8_t, 8> ENROLLMENT_MAGIC { 'R', 'U', 'R', 'O', 'D', 'E', 'D', 0 };
inline constexpr std::uint16_t ENROLLMENT_VERSION = 1;
// Upper bounds on the costs a package may ask for, well above what an administrator's tool
// chooses (about 19 MiB, two passes): a hostile header holds the command thread about a second
// at most before its seal is found wrong, instead of half a minute and gigabytes.
inline constexpr std::uint32_t ENROLLMENT_MAX_MEMORY_KIB = 256u * 1024;  // 256 MiB
inline constexpr std::uint32_t ENROLLMENT_MAX_PASSES = 8;
inline constexpr std::uint32_t ENROLLMENT_MAX_LANES = 8;
// Sealed content: the tag, then a 4-byte id length, the organization id and the 32-byte key.
inline constexpr std::size_t ENROLLMENT_MIN_SEALED_SIZE = 16 + 4 + 32;
// An organization id is a short text, so a real package is a few hundred bytes; this bound
// (far above that) lets a reader refuse a huge or endless file before reading it.
inline constexpr std::size_t ENROLLMENT_MAX_PACKAGE_SIZE = 1024 * 1024;

inline constexpr std::string_view ALREADY_ENROLLED = "Sync is already enabled for this organization";

// Checks the package, derives the unwrapping key from the passphrase, opens the sealed content
// and returns the organization key when the package belongs to `expected_organization_id`
// (compared byte for byte). Reads no file, touches no database. The first failed check gives
// its text: "Invalid package: file too short", "Invalid package: bad magic bytes", "Unsupported
// package version", "Invalid package: length mismatch", then, still before the derivation, a
// sealed part shorter than its tag ("Wrong passphrase or corrupted package") or than the
// smallest content ("Invalid package: malformed inner content") and a package above
// ENROLLMENT_MAX_PACKAGE_SIZE ("Invalid package: file too large"); then "Key derivation failed:
// <reason>", "Wrong passphrase or corrupted package", "Invalid package: malformed inner content",
// "Organization mismatch". The derived key and the opened content are wiped before returning.
// Blocks for the derivation, whose time and memory the header sets (bounded above).
[[nodiscard]] Result<OrganizationKey> open_enrollment_package(
    std::span<std::uint8_t const> package, std::string_view passphrase, std::string_view expected_organization_id);

// Row 1 of organization_keys. Errors: the database's text (a second row: its constraint error).
[[nodiscard]] Result<void> insert_organization_key(
    Connection&, std::string const& organization_id, OrganizationKey const& key, std::string const& created_at);
// key_material of row 1; "Query returned no rows" when not enrolled.
[[nodiscard]] Result<Bytes> load_organization_key(Connection&);
// Whether the key is stored: organization_key_exists in database/open.h.

// Stores the key of a freshly opened package in one transaction: ALREADY_ENROLLED when any key
// is stored already (whichever organization it belongs to), else the row with the current
// time. Errors leave the table unchanged.
[[nodiscard]] Result<void> store_organization_key(
    Connection&, std::string const& organization_id, OrganizationKey const& key);

}
