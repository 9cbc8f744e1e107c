// hex: bytes as base-16 text and back (keys, salts, tokens, percent escapes).
// Thread safety: pure functions.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

#include <span>
#include <string>
#include <string_view>

namespace tarnu {

// The value of one hex digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Lowercase hex, two digits a byte.
std::string encode_hex(std::span<std::uint8_t const> bytes);
void append_hex(std::string& out, std::span<std::uint8_t const> bytes);

// Hex of either case, two digits a byte. Errors: "Odd number of digits", "Invalid character
// {c} at position {i}" with the character quoted ('g', '\n', '\x01', or a whole UTF-8 character).
[[nodiscard]] Result<Bytes> decode_hex(std::string_view text);

}
