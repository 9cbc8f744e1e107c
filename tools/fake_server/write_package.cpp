// `tarnu-fake-server --write-package PATH --passphrase P [--org ID]`: the administrator's export
// of an enrollment package for one organization (default the demo organization), with a fresh
// random organization key.
#include "write_package.h"

#include "base/random.h"
#include "base/wipe.h"
#include "tools/fake_server/package_writer.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::fake {

namespace {

// Moderate costs, as an administrator's tool would choose: about 19 MiB and two passes.
constexpr std::uint32_t PACKAGE_MEMORY_KIB = 19456;
constexpr std::uint32_t PACKAGE_PASSES = 2;
constexpr std::uint8_t PACKAGE_LANES = 1;

}

// Returns 2 for a usage error and 1 when libsodium or the writing fails. Arguments it does not
// know are passed over without a message.
int write_package_main(int argc, char** argv)
{
    std::optional<std::string> path;
    std::optional<std::string> passphrase;
    std::string organization_id = "org-demo";
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Captures i by reference and moves it on, so the loop does not take the value for an
        // option: with "--org org-x" at positions 1 and 2, i is 2 afterwards. In last place there
        // is no value, and i stays put.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (argument == "--write-package") {
            path = value();
        } else if (argument == "--passphrase") {
            passphrase = value();
        } else if (argument == "--org") {
            auto org = value();
            // A missing value has to be caught here because organization_id already has a default;
            // a missing path or passphrase is noticed after the loop.
            if (!org) {
                std::fputs("--org needs a value\n", stderr);
                return 2;
            }
            organization_id = *org;
        }
    }
    if (!path || !passphrase) {
        std::fputs("usage: tarnu-fake-server --write-package PATH --passphrase P [--org ID]\n", stderr);
        return 2;
    }
    if (!sodium_ready()) {
        std::fputs("libsodium unavailable\n", stderr);
        return 1;
    }

    test::EnrollmentPackageSpec spec;
    // Declared after spec, so it is destroyed first, while the key still exists, and before the
    // key is filled, so it covers every way out.
    WipeOnExit wipe_key { spec.key };
    spec.organization_id = organization_id;
    spec.passphrase = *passphrase;
    fill_random(spec.key);
    spec.memory_kib = PACKAGE_MEMORY_KIB;
    spec.passes = PACKAGE_PASSES;
    spec.lanes = PACKAGE_LANES;
    int status = 0;
    // A failed write arrives as an exception and is turned into exit status 1 here, so it does not
    // leave this function.
    try {
        test::write_enrollment_package_file(*path, spec);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "Failed to write package: %s\n", error.what());
        status = 1;
    }
    return status;
}

}
