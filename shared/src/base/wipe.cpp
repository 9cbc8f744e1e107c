#include "base/wipe.h"

#include <sodium.h>

namespace tarnu {

void wipe_bytes(void* data, std::size_t size) { sodium_memzero(data, size); }

}
