/*
 * Encrypts a plaintext into one complete frame and turns such a frame back into its plaintext.
 * Sealing writes header and nonce first and then encrypts behind them, because the cipher
 * authenticates the finished header. Opening runs the other way: header check, minimum size, then
 * the shared decryption step, which takes the nonce from the frame itself. Callers choose the
 * nonce and must not use one twice with the same key.
 */
#include "sync/wire/envelope.h"

#include "base/wipe.h"

#include <sodium.h>

#include <stdexcept>

namespace tarnu::wire {

namespace {

// Throws because random_nonce has no Result to report through; the sealing and opening functions
// call sodium_init themselves and return the failure.
void ensure_sodium()
{
    static bool const ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium failed to initialise");
}

}

Nonce random_nonce()
{
    ensure_sodium();
    Nonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

Result<Bytes> seal_envelope(SyncMessageType type, SessionKey const& key, Nonce const& nonce, ByteView plaintext)
{
    SessionKey copy = key;  // a stack copy, wiped on every way out
    WipeOnExit wipe_copy { copy };
    if (sodium_init() < 0)
        return fail("Encryption failed: libsodium failed to initialise");
    // Keeps plaintext plus nonce and tag within the header's 32-bit length.
    if (plaintext.size() > 0xffffffffu - SEALED_OVERHEAD)
        return fail("Encryption failed: plaintext too long");
    Bytes frame;
    frame.reserve(SEALED_FRAME_MIN + plaintext.size());
    put_u16(frame, static_cast<std::uint16_t>(type));
    // A 100-byte plaintext announces 140 here and makes a frame of 146 bytes.
    put_u32(frame, static_cast<std::uint32_t>(plaintext.size() + SEALED_OVERHEAD));
    put_bytes(frame, nonce);
    frame.resize(SEALED_FRAME_MIN + plaintext.size());
    unsigned long long written = 0;
    // Offset 30 is the 6-byte header plus the 24-byte nonce; the tag lands behind the ciphertext.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(frame.data() + 30, &written, plaintext.data(), plaintext.size(),
            frame.data(), FRAME_HEADER_SIZE, nullptr, nonce.data(), copy.data())
        != 0)
        return fail("Encryption failed: cipher refused the input");
    return frame;
}

bool decrypt_sealed_frame(SessionKey const& key, ByteView frame, Bytes& plaintext)
{
    SessionKey copy = key;  // a stack copy, wiped on every way out
    WipeOnExit wipe_copy { copy };
    if (frame.size() < SEALED_FRAME_MIN || sodium_init() < 0)
        return false;
    std::size_t sealed = frame.size() - 30;
    // The size check above leaves at least 16 bytes in `sealed`, so taking off the tag cannot
    // wrap; an empty plaintext gives exactly 0.
    plaintext.resize(sealed - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, frame.data() + 30, sealed,
        frame.data(), FRAME_HEADER_SIZE, frame.data() + 6, copy.data());
    if (rc != 0) {
        plaintext.clear();
        return false;
    }
    plaintext.resize(length);
    return true;
}

Result<Bytes> open_envelope(SyncMessageType expected, SessionKey const& key, ByteView frame)
{
    TRY(check_outer_header(frame, expected));
    if (frame.size() < SEALED_FRAME_MIN)
        return fail("encrypted envelope too short");
    Bytes plaintext;
    if (!decrypt_sealed_frame(key, frame, plaintext))
        return fail("decryption failed");
    return plaintext;
}

}
