/*
 * Writes enrollment packages with the fake server's writer, damages some of them, and checks that
 * opening gives the organization key or the exact error of the first check that fails. Order
 * matters throughout: lengths and cost limits must be checked before the key derivation, which two
 * tests prove by opening packages in a child process with little memory to spare. Offsets into the
 * header are written out by hand, so a change of the package layout has to be carried over here.
 * The last test covers the database table that keeps the key after enrollment.
 */
#include "db_fixture.h"
#include "sync/enrollment.h"
#include "tools/fake_server/package_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace tarnu {
namespace {

using test::EnrollmentPackageSpec;
using test::write_enrollment_package;

// The passphrase and organization match the defaults of `open_error`, so a case has to name just
// what it changes. Memory, passes and lanes stay at the spec's own defaults.
EnrollmentPackageSpec valid_spec()
{
    EnrollmentPackageSpec spec;
    spec.organization_id = "org-demo";
    spec.key = test::sample_organization_key(7);
    spec.passphrase = "correct horse";
    return spec;
}

// Success is returned as an empty string, which lets a table of cases hold successes and failures
// in one column.
std::string open_error(std::vector<std::uint8_t> const& package, std::string_view passphrase = "correct horse",
    std::string_view organization = "org-demo")
{
    auto opened = open_enrollment_package(package, passphrase, organization);
    return opened ? std::string() : opened.error();
}

// Big-endian, as the package header stores its numbers: 256 * 1024 + 1 is written as 00 04 00 01.
// The caller must make sure that four bytes exist at `offset`.
void put_u32_at(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value >> 24);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 3] = static_cast<std::uint8_t>(value);
}

TEST(EnrollmentPackage, opens_a_valid_package_to_its_organization_key)
{
    auto package = write_enrollment_package(valid_spec());
    auto key = open_enrollment_package(package, "correct horse", "org-demo");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, test::sample_organization_key(7));
}

TEST(EnrollmentPackage, the_empty_passphrase_is_derived_like_any_other)
{
    auto spec = valid_spec();
    spec.passphrase = "";
    auto package = write_enrollment_package(spec);
    EXPECT_EQ(open_error(package, ""), "");
    EXPECT_EQ(open_error(package, " "), "Wrong passphrase or corrupted package");
}

TEST(EnrollmentPackage, refuses_damaged_or_foreign_packages_with_the_first_failed_check)
{
    // Built once and copied for each damaged case, since writing a package costs a key derivation.
    auto const valid = write_enrollment_package(valid_spec());
    struct Case {
        char const* name;
        std::function<std::vector<std::uint8_t>()> make;
        char const* expected;
        // The defaults of these two members let most rows stop after the expected error; a row
        // that needs another passphrase or organization adds it at the end.
        char const* passphrase = "correct horse";
        char const* organization = "org-demo";
    };
    // Changes the input before the package is sealed. The seal is then valid, which is what lets
    // the inner content and organization cases get past decryption to the check they are meant
    // for.
    auto with_spec = [](std::function<void(EnrollmentPackageSpec&)> change) {
        // `change` is captured by copy because the returned function runs in the loop below, long
        // after this call has ended.
        return [change] {
            auto spec = valid_spec();
            change(spec);
            return write_enrollment_package(spec);
        };
    };
    // Changes the finished bytes without sealing them again, so a damaged package that passes the
    // header checks still fails at its seal.
    auto with_bytes = [&](std::function<void(std::vector<std::uint8_t>&)> change) {
        return [&valid, change] {
            auto bytes = valid;
            change(bytes);
            return bytes;
        };
    };
    // Header offsets used here: memory in KiB at 10, passes at 14, lanes at 18, length of the
    // sealed part at 59, sealed part from 63 on. A changed salt, a changed nonce or raised passes
    // stay within the limits, so they come to light only at the seal, with the same error as a
    // wrong passphrase.
    Case const cases[] = {
        { "62 bytes", with_bytes([](auto& b) { b.resize(62); }), "Invalid package: file too short" },
        { "header only with N = 0", with_bytes([](auto& b) {
             // The length field agrees with the empty remainder, so this is no length mismatch;
             // the package fails because there is no seal to check.
             b.resize(63);
             put_u32_at(b, 59, 0);
         }),
            "Wrong passphrase or corrupted package" },
        { "eighth magic byte not zero", with_bytes([](auto& b) { b[7] = '!'; }), "Invalid package: bad magic bytes" },
        { "version 2", with_spec([](auto& s) { s.version = 2; }), "Unsupported package version" },
        { "one byte appended", with_bytes([](auto& b) { b.push_back(0); }), "Invalid package: length mismatch" },
        { "memory 8 with two lanes", with_bytes([](auto& b) {
             // Argon2 needs 8 KiB for each lane, so two lanes need 16 and the 8 given here are too
             // few, although they would do for one lane.
             put_u32_at(b, 10, 8);
             b[18] = 2;
         }),
            "Key derivation failed: memory cost is too small" },
        { "memory 7", with_bytes([](auto& b) { put_u32_at(b, 10, 7); }),
            "Key derivation failed: memory cost is too small" },
        { "memory above 256 MiB", with_bytes([](auto& b) { put_u32_at(b, 10, 256 * 1024 + 1); }),
            "Key derivation failed: memory cost is too large" },
        { "memory above 2 GiB", with_bytes([](auto& b) { put_u32_at(b, 10, 2u * 1024 * 1024 + 1); }),
            "Key derivation failed: memory cost is too large" },
        { "almost 4 TiB of memory", with_bytes([](auto& b) { put_u32_at(b, 10, 0xFFFFFFFF); }),
            "Key derivation failed: memory cost is too large" },
        { "no passes", with_bytes([](auto& b) { put_u32_at(b, 14, 0); }),
            "Key derivation failed: time cost is too small" },
        { "9 passes", with_bytes([](auto& b) { put_u32_at(b, 14, 9); }),
            "Key derivation failed: time cost is too large" },
        { "33 passes", with_bytes([](auto& b) { put_u32_at(b, 14, 33); }),
            "Key derivation failed: time cost is too large" },
        { "no lanes", with_bytes([](auto& b) { b[18] = 0; }), "Key derivation failed: not enough threads" },
        { "9 lanes", with_bytes([](auto& b) {
             // Memory is raised along with the lanes, to 72 KiB, so that the lane count is the
             // check that fails and not the memory minimum.
             put_u32_at(b, 10, 9 * 8);
             b[18] = 9;
         }),
            "Key derivation failed: too many threads" },
        { "65 lanes", with_bytes([](auto& b) {
             put_u32_at(b, 10, 65 * 8);
             b[18] = 65;
         }),
            "Key derivation failed: too many threads" },
        { "memory 16 with two lanes passes the cost check", with_spec([](auto& s) {
             // Exactly the minimum for two lanes, 2 * 8 KiB: the counterpart of the case with 8
             // KiB above.
             s.memory_kib = 16;
             s.lanes = 2;
         }),
            "" },
        { "a changed salt byte", with_bytes([](auto& b) { b[20] ^= 1; }), "Wrong passphrase or corrupted package" },
        { "a changed nonce byte", with_bytes([](auto& b) { b[40] ^= 1; }), "Wrong passphrase or corrupted package" },
        { "raised passes", with_bytes([](auto& b) { put_u32_at(b, 14, 2); }), "Wrong passphrase or corrupted package" },
        { "a changed tag byte", with_bytes([](auto& b) { b.back() ^= 0x80; }),
            "Wrong passphrase or corrupted package" },
        { "wrong passphrase", with_bytes([](auto&) {}), "Wrong passphrase or corrupted package", "Correct horse" },
        { "inner content of 3 bytes", with_spec([](auto& s) {
             // One byte short of the four that hold the length of the organization id.
             s.inner_content = std::vector<std::uint8_t> { 0, 0, 0 };
         }),
            "Invalid package: malformed inner content" },
        { "organization id longer than the content", with_spec([](auto& s) {
             // The length reads as 256, but three bytes follow it.
             s.inner_content = std::vector<std::uint8_t> { 0, 0, 1, 0, 'o', 'r', 'g' };
         }),
            "Invalid package: malformed inner content" },
        { "bytes after the key", with_spec([](auto& s) {
             // A one-byte id followed by 33 bytes, one more than a key has. The row opens it as
             // organization "o", so the surplus byte is all that is wrong.
             std::vector<std::uint8_t> inner { 0, 0, 0, 1, 'o' };
             inner.resize(inner.size() + 33, 9);
             s.inner_content = inner;
         }),
            "Invalid package: malformed inner content", "correct horse", "o" },
        { "organization id not UTF-8", with_spec([](auto& s) {
             // 0xC3 starts a two-byte UTF-8 sequence and 0x28 cannot continue it. The 32 bytes
             // after the id make the lengths right, so the encoding is what fails.
             std::vector<std::uint8_t> inner { 0, 0, 0, 2, 0xC3, 0x28 };
             inner.resize(inner.size() + 32, 1);
             s.inner_content = inner;
         }),
            "Invalid package: malformed inner content" },
        { "other letter case", with_spec([](auto& s) { s.organization_id = "Org-Demo"; }), "Organization mismatch" },
        { "other organization", with_spec([](auto& s) { s.organization_id = "org-other"; }), "Organization mismatch" },
        { "a prefix of the organization", with_spec([](auto& s) { s.organization_id = "org-dem"; }),
            "Organization mismatch" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_error(c.make(), c.passphrase, c.organization), c.expected);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand, with the signature the sanitizer runtime exports.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(void const volatile*, std::size_t), void (*free_hook)(void const volatile*));

// The sanitizer's shadow memory leaves no address space limit to set: any large allocation ends
// the child instead.
void end_at_a_large_allocation(void const volatile*, std::size_t size)
{
    // The limit is 64 MiB, the same room the other build leaves; a derivation with 256 MiB is far
    // above it.
    if (size > (64u << 20)) {
        std::fputs("a costly derivation was reached\n", stderr);
        // Exit code 1 fails the death test, which expects 0.
        std::_Exit(1);
    }
}
#endif

// In a child process with too little memory left for a costly derivation: the error of
// opening `package`, printed for the death test's match; the child exits 0 when it is `expected`.
// A derivation that was reached shows as another error ("Memory allocation error").
[[noreturn]] void open_with_little_memory(std::vector<std::uint8_t> const& package, std::string const& expected)
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_install_malloc_and_free_hooks(end_at_a_large_allocation, nullptr);
#else
    long pages = 0;
    // The first number in statm is the size of the whole address space in pages, the quantity that
    // RLIMIT_AS limits.
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    // What the process has mapped already plus 64 MiB. With 10000 pages of 4096 bytes that is
    // 40960000 + 67108864 = 108068864 bytes. A fixed limit could lie below the current size and
    // make even small allocations fail.
    rlim_t const room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
    rlimit limit { room, room };
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    std::string error = open_error(package);
    std::fprintf(stderr, "%s\n", error.c_str());
    // Leaves without exit handlers or destructors, which might need memory that the process can no
    // longer get.
    std::_Exit(error == expected ? 0 : 1);
}

// The derivation is the costly step (a header may ask for 256 MiB and 8 passes): a package whose
// lengths already rule it out must fail before it.
TEST(EnrollmentPackage, lengths_are_checked_before_the_costly_key_derivation)
{
    auto const valid = write_enrollment_package(valid_spec());
    // Gives a package with `sealed` bytes after the 63-byte header, cut or padded with zeros. The
    // length field is rewritten to match, otherwise the length mismatch would be reported first.
    // The costs are set to the highest allowed values, so the cost check lets them pass and the
    // lengths alone can stop the derivation.
    auto costly = [&](std::size_t sealed) {
        auto bytes = valid;
        bytes.resize(63 + sealed, 0);
        put_u32_at(bytes, 10, ENROLLMENT_MAX_MEMORY_KIB);
        put_u32_at(bytes, 14, ENROLLMENT_MAX_PASSES);
        bytes[18] = ENROLLMENT_MAX_LANES;
        put_u32_at(bytes, 59, static_cast<std::uint32_t>(sealed));
        return bytes;
    };
    // The seal's tag takes 16 bytes, so 15 cannot even hold that. 16 leave no content, and 51
    // leave 35 bytes, one less than the 4 of the id length and the 32 of the key. In the last case
    // the header comes on top of the maximum and makes the file too large.
    struct Case {
        std::size_t sealed;
        char const* expected;
    } const cases[] = {
        { 0, "Wrong passphrase or corrupted package" },
        { 15, "Wrong passphrase or corrupted package" },
        { 16, "Invalid package: malformed inner content" },
        { 51, "Invalid package: malformed inner content" },
        { ENROLLMENT_MAX_PACKAGE_SIZE, "Invalid package: file too large" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sealed);
        // The package is built as an argument, before the memory limit is set. The pattern matches
        // any part of the output, while the exit code compares the whole error text.
        EXPECT_EXIT(open_with_little_memory(costly(c.sealed), c.expected), ::testing::ExitedWithCode(0), c.expected);
    }
}

// A package of a real package's size (123 bytes for "org-demo") without a valid seal, asking for
// more than an administrator's tool ever would: refused on its header alone, before any memory is
// taken for the derivation.
TEST(EnrollmentPackage, a_small_package_asking_for_costly_derivation_is_refused_before_deriving)
{
    // The header keeps its correct length field and the size does not change, so neither gives the
    // package away; the overwritten sealed part would fail later, at the seal.
    auto hostile = [](std::uint32_t memory_kib, std::uint32_t passes, std::uint8_t lanes) {
        auto bytes = write_enrollment_package(valid_spec());
        put_u32_at(bytes, 10, memory_kib);
        put_u32_at(bytes, 14, passes);
        bytes[18] = lanes;
        std::fill(bytes.begin() + 63, bytes.end(), 0x5a);
        return bytes;
    };
    // The first row exceeds all three limits and must report memory, which is checked first. The
    // last two ask for 19456 KiB, which is 19 MiB and allowed, so the passes or the lanes are what
    // is refused.
    struct Case {
        char const* name;
        std::vector<std::uint8_t> package;
        std::string expected;
    } const cases[] = {
        { "2 GiB, 32 passes, 64 lanes", hostile(2u * 1024 * 1024, 32, 64),
            "Key derivation failed: memory cost is too large" },
        { "256 MiB and 1 KiB", hostile(256 * 1024 + 1, 1, 1), "Key derivation failed: memory cost is too large" },
        { "9 passes", hostile(19456, 9, 1), "Key derivation failed: time cost is too large" },
        { "9 lanes", hostile(19456, 2, 9), "Key derivation failed: too many threads" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // 63 bytes of header, 4 of id length, 8 of "org-demo", 32 of key and 16 of tag make 123.
        ASSERT_EQ(c.package.size(), 123u);
        EXPECT_EXIT(open_with_little_memory(c.package, c.expected), ::testing::ExitedWithCode(0), c.expected);
    }
}

// The bounds themselves are allowed: such a package is derived and its seal checked.
TEST(EnrollmentPackage, a_package_at_the_cost_bounds_is_derived_and_its_seal_checked)
{
    // Runs in the test process without a memory limit. Writer and reader each derive at the
    // highest costs, which makes this test slow and hungry for memory.
    auto spec = valid_spec();
    spec.memory_kib = ENROLLMENT_MAX_MEMORY_KIB;
    spec.passes = ENROLLMENT_MAX_PASSES;
    spec.lanes = ENROLLMENT_MAX_LANES;
    auto package = write_enrollment_package(spec);
    auto key = open_enrollment_package(package, "correct horse", "org-demo");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, test::sample_organization_key(7));
}

TEST(OrganizationKeyStore, stores_one_key_and_refuses_a_second_whatever_its_organization)
{
    test::TestDatabase database;
    auto& db = database.db();
    // The fallback is the opposite of the expected answer, here and after the store, so a failed
    // query cannot pass for the right result.
    EXPECT_FALSE(organization_key_exists(db).value_or(true));
    EXPECT_EQ(load_organization_key(db).error(), NO_ROWS);

    ASSERT_TRUE(store_organization_key(db, "org-demo", test::sample_organization_key(1)));
    EXPECT_TRUE(organization_key_exists(db).value_or(false));
    auto stored = load_organization_key(db);
    ASSERT_TRUE(stored) << stored.error();
    // The store gives the key back as a vector, so the sample is converted before comparing.
    auto expected = test::sample_organization_key(1);
    EXPECT_EQ(*stored, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(database.query_text("SELECT organization_id FROM organization_keys"), "org-demo");
    EXPECT_FALSE(database.query_text("SELECT created_at FROM organization_keys").empty());

    // The same organization is refused like a foreign one: the limit is one key for the database,
    // not one for each organization.
    for (auto const* organization : { "org-demo", "org-other" }) {
        SCOPED_TRACE(organization);
        // A different key than the stored one, so that an overwrite would show in the comparison
        // after the loop.
        auto again = store_organization_key(db, organization, test::sample_organization_key(2));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), ALREADY_ENROLLED);
    }
    EXPECT_EQ(*load_organization_key(db), std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(database.count_rows("organization_keys"), 1);
    // A refused store must close its transaction as well; one left open would take in whatever is
    // written next on this connection.
    EXPECT_FALSE(db.in_transaction());
}

}
}
