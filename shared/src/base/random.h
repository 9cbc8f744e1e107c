// random: bytes from the operating system's secure random source (libsodium), and the one
// place that initialises libsodium.
// Thread safety: every function may be called from any thread.
#pragma once

#include "base/bytes.h"

#include <cstddef>
#include <span>

namespace tarnu {

// Initialises libsodium once for the process; false when it cannot be used. Every user of
// libsodium calls this first.
[[nodiscard]] bool sodium_ready();

// Fills `out` with secure random bytes.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

}
