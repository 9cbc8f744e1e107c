// The enrollment package reader. The first byte picks what the rest is:
//   even: a whole package file, read as it is (headers asking for more than cheap key
//         derivation costs are only checked, not derived, to keep each run short);
//   odd:  the inner content, sealed under a known passphrase with the cheapest costs, so the
//         fuzzer reaches the reader of the decrypted content.
#include "sync/enrollment.h"
#include "tools/fake_server/package_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

constexpr std::uint32_t CHEAP_MEMORY_KIB = 64;
constexpr std::uint32_t CHEAP_PASSES = 2;

std::uint32_t u32_at(std::span<std::uint8_t const> bytes, std::size_t offset)
{
    return (std::uint32_t { bytes[offset] } << 24) | (std::uint32_t { bytes[offset + 1] } << 16)
        | (std::uint32_t { bytes[offset + 2] } << 8) | bytes[offset + 3];
}

void put_u32_at(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::span<std::uint8_t const> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        std::vector<std::uint8_t> package(rest.begin(), rest.end());
        if (package.size() >= tarnu::ENROLLMENT_HEADER_SIZE) {
            // memory at 10, passes at 14, lanes at 18: costs the reader would derive with are
            // lowered to the cheapest for those lanes, so each run stays short.
            auto const memory = u32_at(package, 10);
            auto const passes = u32_at(package, 14);
            std::uint32_t const lanes = package[18];
            bool const derivable = lanes >= 1 && lanes <= tarnu::ENROLLMENT_MAX_LANES && memory >= 8 * lanes
                && memory <= tarnu::ENROLLMENT_MAX_MEMORY_KIB && passes >= 1 && passes <= tarnu::ENROLLMENT_MAX_PASSES;
            if (derivable && (memory > CHEAP_MEMORY_KIB || passes > CHEAP_PASSES)) {
                put_u32_at(package, 10, std::max<std::uint32_t>(8, 8 * lanes));
                put_u32_at(package, 14, 1);
            }
        }
        (void)tarnu::open_enrollment_package(package, "passphrase", "org-demo");
        return 0;
    }
    tarnu::test::EnrollmentPackageSpec spec;
    spec.inner_content = std::vector<std::uint8_t>(rest.begin(), rest.end());
    spec.salt.fill(1);
    spec.nonce.fill(2);
    auto const package = tarnu::test::write_enrollment_package(spec);
    auto opened = tarnu::open_enrollment_package(package, spec.passphrase, "org-demo");
    // Accepted only when the content is exactly L | "org-demo" | a 32-byte key.
    bool const well_formed = rest.size() == 4 + 8 + 32 && u32_at(rest, 0) == 8
        && std::equal(rest.begin() + 4, rest.begin() + 12, "org-demo");
    if (opened.has_value() != well_formed)
        std::abort();
    if (opened && !std::equal(opened->begin(), opened->end(), rest.begin() + 12))
        std::abort();
    return 0;
}
