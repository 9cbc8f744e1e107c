// package_writer: the administrator's side of the enrollment package, for tests and the fake
// organization server only (the application reads packages, it never writes them).
//
// Defined inline so that the fake server, which links only the shared library, can use it too.
// Every field of the package can be set, so tests can build exactly the damaged package they
// need; the defaults give a valid package. Not for production secrets: costs default low.
#pragma once

#include "base/coding.h"
#include "base/random.h"
#include "base/wipe.h"
#include "sync/enrollment.h"

#include <argon2.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnu::test {

struct EnrollmentPackageSpec {
    std::string organization_id { "org-demo" };
    OrganizationKey key {};  // all zero unless set
    std::string passphrase { "passphrase" };
    std::uint32_t memory_kib { 8 };
    std::uint32_t passes { 1 };
    std::uint8_t lanes { 1 };
    std::array<std::uint8_t, 16> salt {};   // random when left all zero
    std::array<std::uint8_t, 24> nonce {};  // random when left all zero
    std::uint16_t version { ENROLLMENT_VERSION };
    std::optional<std::vector<std::uint8_t>> inner_content;  // replaces L | id | key when set
};

// A deterministic test key: 0, 1, 2, ... 31 plus `seed`.
inline OrganizationKey sample_organization_key(std::uint8_t seed = 0)
{
    OrganizationKey key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i + seed);
    return key;
}

// The whole package file. Throws std::runtime_error when the derivation itself fails.
inline std::vector<std::uint8_t> write_enrollment_package(EnrollmentPackageSpec spec)
{
    if (!sodium_ready())
        throw std::runtime_error("libsodium unavailable");
    auto all_zero = [](auto const& bytes) {
        for (auto b : bytes)
            if (b != 0)
                return false;
        return true;
    };
    if (all_zero(spec.salt))
        fill_random(spec.salt);
    if (all_zero(spec.nonce))
        fill_random(spec.nonce);

    std::vector<std::uint8_t> inner;
    if (spec.inner_content) {
        inner = *spec.inner_content;
    } else {
        put_u32(inner, static_cast<std::uint32_t>(spec.organization_id.size()));
        inner.insert(inner.end(), spec.organization_id.begin(), spec.organization_id.end());
        inner.insert(inner.end(), spec.key.begin(), spec.key.end());
    }

    std::vector<std::uint8_t> package(ENROLLMENT_MAGIC.begin(), ENROLLMENT_MAGIC.end());
    put_u16(package, spec.version);
    put_u32(package, spec.memory_kib);
    put_u32(package, spec.passes);
    package.push_back(spec.lanes);
    package.insert(package.end(), spec.salt.begin(), spec.salt.end());
    package.insert(package.end(), spec.nonce.begin(), spec.nonce.end());
    put_u32(package, static_cast<std::uint32_t>(inner.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES));

    std::array<std::uint8_t, 32> key {};
    WipeOnExit wipe_key { key };
    int rc = argon2id_hash_raw(spec.passes, spec.memory_kib, spec.lanes, spec.passphrase.data(), spec.passphrase.size(),
        spec.salt.data(), spec.salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK)
        throw std::runtime_error(std::string("argon2: ") + argon2_error_message(rc));

    std::vector<std::uint8_t> sealed(inner.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealed_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_length, inner.data(), inner.size(),
        package.data(), package.size(), nullptr, spec.nonce.data(), key.data());
    package.insert(package.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_length));
    return package;
}

// Writes the package to `path` (replacing any file there). Throws std::runtime_error on failure.
inline void write_enrollment_package_file(std::filesystem::path const& path, EnrollmentPackageSpec spec)
{
    auto bytes = write_enrollment_package(std::move(spec));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}
