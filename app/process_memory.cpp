/*
 * Clears the dumpable flag, then zeroes the soft and hard core limits, which an unprivileged
 * process cannot raise again.
 */
#include "app/process_memory.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace tarnu {

void keep_memory_out_of_dumps()
{
#if !defined(__SANITIZE_ADDRESS__)
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit const no_core { 0, 0 };
    (void)setrlimit(RLIMIT_CORE, &no_core);
#endif
}

}
