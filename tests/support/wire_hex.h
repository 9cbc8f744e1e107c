// wire_hex: golden vectors of the peer wire written as grouped hexadecimal text.
#pragma once

#include "base/hex.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarnu::test {

// Blanks are ignored so vectors can be grouped by field.
inline Bytes from_hex(std::string_view hex)
{
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n')
            digits.push_back(c);
    auto bytes = decode_hex(digits);
    if (!bytes)
        throw std::invalid_argument(bytes.error());
    return std::move(*bytes);
}

// 0, 1, 2, ... from `first`, `count` bytes: recognizable fixed inputs.
template <typename Array> Array counting(std::uint8_t first)
{
    Array out {};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

}
