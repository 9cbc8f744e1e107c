/*
 * Derives key material by giving OpenSSL's HKDF one parameter list and letting it run both steps
 * in a single call, with owning pointers freeing its objects on each return path.
 */
#include "sync/wire/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace tarnu::wire {

namespace {
struct FreeKdf {
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct FreeKdfContext {
    void operator()(EVP_KDF_CTX* context) const noexcept { EVP_KDF_CTX_free(context); }
};
}

Result<Bytes> hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::size_t length)
{
    std::unique_ptr<EVP_KDF, FreeKdf> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return fail("HKDF failed: HKDF not available");
    std::unique_ptr<EVP_KDF_CTX, FreeKdfContext> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context)
        return fail("HKDF failed: out of memory");

    // OpenSSL takes non-const pointers in its parameter records but only reads them.
    char digest[] = "SHA256";
    // Room for the digest, key, salt, info and the end marker; without a salt only four slots are
    // filled, and n keeps them adjacent because OpenSSL stops reading at the marker.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()), input_key.size());
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    params[n++]
        = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();

    Bytes out(length);
    // HKDF-SHA256 yields at most 255 blocks of 32 bytes, so a length above 8160 is refused here.
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) <= 0)
        return fail("HKDF failed: derivation refused");
    return out;
}

}
