// wipe: clearing secrets (keys, passphrases, derived material) from memory when they are done with.
// Thread safety: wipe_bytes touches only the bytes it is given; a WipeOnExit belongs to its scope.
#pragma once

#include <cstddef>
#include <iterator>

namespace tarnu {

// Zeroes the bytes in a way the optimizer may not drop (sodium_memzero).
void wipe_bytes(void* data, std::size_t size);

// free() and realloc() for the allocation hooks of libraries that keep secrets in buffers of
// their own (libcurl, OpenSSL): every byte a block holds (malloc_usable_size, not only what was
// asked for) is wiped before it goes back to the heap, and a block that moves is wiped behind
// it. Blocks come from and go to malloc, so blocks allocated before the hooks were set mix
// freely with them.
void wiping_free(void* block);
void* wiping_realloc(void* block, std::size_t size);

// Wipes a secret's bytes as it is when the scope ends, on every path out. The secret (an array,
// string or vector) is borrowed and must outlive the guard; a buffer it dropped before is not seen.
//     std::array<std::uint8_t, 32> key;
//     WipeOnExit wipe_key { key };
template <typename Secret> class WipeOnExit {
public:
    explicit WipeOnExit(Secret& secret)
        : m_secret(secret)
    {
    }
    ~WipeOnExit() { wipe_bytes(std::data(m_secret), std::size(m_secret) * sizeof *std::data(m_secret)); }
    WipeOnExit(WipeOnExit const&) = delete;
    WipeOnExit& operator=(WipeOnExit const&) = delete;

private:
    Secret& m_secret;
};

}
