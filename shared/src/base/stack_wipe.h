// stack_wipe: clearing what a thread's work left outside its own variables. The frames of the
// routines it called stay on the stack below the caller once they return, and so do the register
// saves of the dynamic linker and of signal delivery; the vector registers themselves keep the
// last bytes a string routine moved, which the next such save writes to the stack again. Which
// routines and registers held a secret depends on what the C library picked for the processor,
// so all of it is cleared, whatever was picked.
// Thread safety: touches only the calling thread's stack and registers.
#pragma once

#include <cstddef>

namespace tarnu {

// How far below the caller's frame the stack is wiped: deeper than the handling of one request
// reaches (JSON, TLS and the database included).
inline constexpr std::size_t WIPED_STACK_BYTES = 256 * 1024;

// Zeroes the stack below the caller's frame and the vector registers. Call it at the outer level
// of a thread's loop, after each piece of work that may have carried a secret; a thread that ends
// calls it last, since the C library keeps the stacks of ended threads for the next ones.
void wipe_stack_and_registers();

}
