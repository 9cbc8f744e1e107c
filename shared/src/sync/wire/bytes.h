// bytes: the byte buffers of the peer wire and their big-endian integer helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnu::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<std::uint8_t const>;

inline void put_u8(Bytes& out, std::uint8_t value) { out.push_back(value); }
// The casts keep the low eight bits, so the high byte must go first: 0x1234 is appended as 0x12,
// then 0x34.
inline void put_u16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
inline void put_u32(Bytes& out, std::uint32_t value)
{
    // The shift is signed so that the loop can end at -8; an unsigned counter would wrap past zero
    // and keep going.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void put_u64(Bytes& out, std::uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void put_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Callers check the width first.
inline std::uint16_t get_u16(std::uint8_t const* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_u32(std::uint8_t const* p)
{
    // Each byte is widened before its shift, since a plain byte is promoted to int and 0x80 << 24
    // does not fit in one.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline std::uint64_t get_u64(std::uint8_t const* p)
{
    return (std::uint64_t(get_u32(p)) << 32) | get_u32(p + 4);
}

inline ByteView as_bytes(std::string_view text)
{
    // The view borrows the text's storage and must not outlive it.
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

}

namespace tarnu::wire {

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
inline bool is_valid_utf8(ByteView bytes)
{
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        std::uint8_t b = bytes[i];
        if (b < 0x80) { ++i; continue; }
        std::size_t extra;
        std::uint32_t low;
        std::uint32_t code;
        // `low` is the smallest code point that needs this length. Lead bytes 0xc0 and 0xc1 could
        // only start overlong forms, and 0x80 to 0xbf are continuation bytes, so both ranges are
        // refused.
        if (b >= 0xc2 && b <= 0xdf) { extra = 1; low = 0x80; code = b & 0x1f; }
        else if (b >= 0xe0 && b <= 0xef) { extra = 2; low = 0x800; code = b & 0x0f; }
        else if (b >= 0xf0 && b <= 0xf4) { extra = 3; low = 0x10000; code = b & 0x07; }
        else return false;
        // Since i < n the subtraction cannot wrap; the sequence needs extra + 1 bytes, lead byte
        // included.
        if (n - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            std::uint8_t c = bytes[i + k];
            if ((c & 0xc0) != 0x80)
                return false;
            // For e2 82 ac, code goes 0x2, 0x82, 0x20ac.
            code = (code << 6) | (c & 0x3f);
        }
        // Examples refused here: e0 80 80 gives 0, below 0x800; ed a0 80 gives the surrogate
        // 0xd800; f4 90 80 80 gives 0x110000.
        if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

}
