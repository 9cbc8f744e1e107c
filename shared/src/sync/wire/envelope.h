// envelope: sealed frames. The value is a 24-byte nonce and the XChaCha20-Poly1305 encryption
// of the content with its 16-byte tag; the six header bytes are the associated data, so neither
// the type nor the length can change unnoticed. A sealed frame is 46 + plaintext bytes.
// Stateless; the key copies made here are wiped before returning.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "sync/wire/frame.h"

#include <array>
#include <cstdint>

namespace tarnu::wire {

using SessionKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 24>;

inline constexpr std::size_t SEALED_OVERHEAD = 40;   // nonce + tag, inside the value
inline constexpr std::size_t SEALED_FRAME_MIN = 46;  // header + nonce + tag

// 24 bytes from the system's random source.
[[nodiscard]] Nonce random_nonce();

// Header, nonce, ciphertext and tag. Error: "Encryption failed: <reason>".
[[nodiscard]] Result<Bytes> seal_envelope(SyncMessageType, SessionKey const&, Nonce const&, ByteView plaintext);

// The plaintext of a received sealed frame of type `expected`. Errors: those of
// check_outer_header, "encrypted envelope too short", "decryption failed" (whatever was wrong).
[[nodiscard]] Result<Bytes> open_envelope(SyncMessageType expected, SessionKey const&, ByteView frame);

// The cipher underneath, shared with the SYNC_MESSAGE opener, which has texts of its own.
// `frame` is a whole sealed frame of at least 46 bytes; false on any failure.
[[nodiscard]] bool decrypt_sealed_frame(SessionKey const&, ByteView frame, Bytes& plaintext);

}
