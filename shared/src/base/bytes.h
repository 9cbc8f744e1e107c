// bytes: the one name for an owned run of bytes and the one for a borrowed run.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnu {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<std::uint8_t const>;

}
