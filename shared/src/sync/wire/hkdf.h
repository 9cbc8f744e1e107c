// hkdf: HKDF-SHA256 (RFC 5869) through OpenSSL's key derivation interface.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

namespace tarnu::wire {

// Extract-then-expand. An empty salt means the standard's default (hash-length zero bytes).
// Error: "HKDF failed: <reason>".
[[nodiscard]] Result<Bytes> hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::size_t length);

}
