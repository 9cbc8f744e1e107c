#include "app/allocator.h"

#include <malloc.h>

namespace tarnu {

void keep_large_buffers_on_the_heap()
{
    // A 10,000-debtor list is about 6 MiB of text, an upload of 10 MiB about 40 MiB of JSON.
    constexpr int MMAP_THRESHOLD = 64 * 1024 * 1024;
    // What stays mapped after a large reply is freed: a few replies' worth.
    constexpr int TRIM_THRESHOLD = 128 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    // The command thread's own arena would hand freed pages back at once; the few threads of
    // this process share the main one.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
}

}
