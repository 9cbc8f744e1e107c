/*
 * Runs hkdf_sha256 on published input and output pairs, so a fault in the key derivation shows
 * here, apart from the handshake built on it.
 */
#include "sync/wire/hkdf.h"

#include "wire_hex.h"

#include <gtest/gtest.h>

using namespace tarnu;
using namespace tarnu::test;

// The SHA-256 cases of RFC 5869, appendix A (cases 1 to 3).
TEST(Hkdf, matches_the_rfc_5869_sha256_test_vectors)
{
    struct Case {
        std::string_view ikm, salt, info;
        std::size_t length;
        std::string_view okm;
    };
    // The lengths also test how output is put together from 32-byte SHA-256 blocks: 42 takes one
    // block and 10 bytes of the second, 82 takes two and 18 bytes of the third. The last case
    // leaves salt and info empty, which must give a result and not an error.
    Case const cases[] = {
        { "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865" },
        { "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
          "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
            "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
            "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
            "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
            "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
            82,
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
            "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87" },
        { "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.okm);
        // The table lists the key material first, but the call takes the salt first.
        auto okm = wire::hkdf_sha256(from_hex(c.salt), from_hex(c.ikm), from_hex(c.info), c.length);
        ASSERT_TRUE(okm) << okm.error();
        EXPECT_EQ(encode_hex(*okm), c.okm);
    }
}
