#include "base/random.h"

#include <sodium.h>

namespace tarnu {

bool sodium_ready()
{
    static bool const ready = sodium_init() >= 0;
    return ready;
}

void fill_random(std::span<std::uint8_t> out)
{
    (void)sodium_ready();  // randombytes works without it, but picks its source at init
    randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t count)
{
    Bytes bytes(count);
    fill_random(bytes);
    return bytes;
}

}
