#include "base/wipe.h"

#include <sodium.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace tarnu {

void wipe_bytes(void* data, std::size_t size) { sodium_memzero(data, size); }

void wiping_free(void* block)
{
    if (!block)
        return;
    wipe_bytes(block, malloc_usable_size(block));
    std::free(block);
}

void* wiping_realloc(void* block, std::size_t size)
{
    if (!block)
        return std::malloc(size);
    std::size_t const held = malloc_usable_size(block);
    if (size <= held)
        return block;  // it fits where it is: nothing is left behind
    void* moved = std::malloc(size);
    if (!moved)
        return nullptr;  // the old block stays the caller's, as realloc leaves it
    std::memcpy(moved, block, held);
    wiping_free(block);
    return moved;
}

}
