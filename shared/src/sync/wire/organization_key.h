// organization_key: the 32-byte key shared by the devices of one organization. The handshake
// proves it and derives the session key from it; enrollment (sync/enrollment.h) brings and keeps it.
#pragma once

#include "base/wipe.h"

#include <array>
#include <cstdint>

namespace tarnu {

// Used as the std::array it is; every copy wipes its bytes when it goes (a configuration's, a
// session's, a command's), so the key leaves memory with its last use.
struct OrganizationKey : std::array<std::uint8_t, 32> {
    ~OrganizationKey() { wipe_bytes(data(), size()); }
};

}
