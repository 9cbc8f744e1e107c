// process_memory: keeps the process's memory (keys, tokens, decrypted pages) out of core files
// and out of reach of other processes of the same user.
#pragma once

namespace tarnu {

// Makes the process non-dumpable (no core file, no ptrace or /proc/PID/mem for processes of the
// same user without privilege) and sets its core file limit to zero. Call once, first thing in
// main. A sanitizer build leaves it off: the leak checker reads the process through ptrace.
void keep_memory_out_of_dumps();

}
