// bytes: the one name for an owned run of bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnu {

using Bytes = std::vector<std::uint8_t>;

}
