// organization_key: the 32-byte key shared by the devices of one organization. The handshake
// proves it and derives the session key from it; enrollment (sync/enrollment.h) brings and keeps it.
#pragma once

#include <array>
#include <cstdint>

namespace tarnu {

using OrganizationKey = std::array<std::uint8_t, 32>;

}
