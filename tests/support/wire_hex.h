// wire_hex: hexadecimal text to bytes and back, for the peer wire's golden vectors.
#pragma once

#include "sync/wire/bytes.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnu::test {

// Blanks are ignored so vectors can be grouped by field.
inline wire::Bytes from_hex(std::string_view hex)
{
    wire::Bytes out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n')
            continue;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            throw std::invalid_argument("not hexadecimal");
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of digits");
    return out;
}

inline std::string to_hex(wire::ByteView bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

// 0, 1, 2, ... from `first`, `count` bytes: recognizable fixed inputs.
template<typename Array>
Array counting(std::uint8_t first)
{
    Array out {};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

}
