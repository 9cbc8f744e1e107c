/*
 * Converts bytes to lowercase hex and hex of either case back to bytes, keeping no state between
 * calls. Encoding goes through append_hex, one digit per four bits. Decoding reads digit pairs
 * through hex_digit_value and stops at the first bad one, which quoted_character renders for the
 * error text.
 */
#include "base/hex.h"

#include "base/utf8.h"

#include <fmt/format.h>

namespace tarnu {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// The character in single quotes, a quote or backslash escaped with a backslash; other bytes
// that are not printable ASCII are shown as \x escapes.
std::string quoted_character(std::string_view text, std::size_t position)
{
    // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones.
    unsigned char const c = static_cast<unsigned char>(text[position]);
    if (c == '\'' || c == '\\')
        return fmt::format("'\\{}'", static_cast<char>(c));
    if (c >= 0x20 && c < 0x7f)
        return fmt::format("'{}'", static_cast<char>(c));
    // A stray or cut-off sequence falls through to the \x form below.
    if (c >= 0x80) {
        // A whole UTF-8 sequence starting here is shown as the character it encodes.
        auto sequence = utf8_sequence_at(text, position);
        if (sequence.well_formed)
            return fmt::format("'{}'", text.substr(position, sequence.length));
    }
    switch (c) {
    case '\n':
        return "'\\n'";
    case '\r':
        return "'\\r'";
    case '\t':
        return "'\\t'";
    case '\0':
        return "'\\0'";
    default:
        return fmt::format("'\\x{:02x}'", c);
    }
}

}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_hex(std::string& out, std::span<std::uint8_t const> bytes)
{
    for (auto byte : bytes) {
        // High four bits first: 0xa7 becomes "a7".
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0f]);
    }
}

std::string encode_hex(std::span<std::uint8_t const> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    append_hex(text, bytes);
    return text;
}

Result<Bytes> decode_hex(std::string_view text)
{
    // Checked before the loop, which relies on text[i + 1] existing. Empty text passes and decodes
    // to no bytes.
    if (text.size() % 2 != 0)
        return fail("Odd number of digits");
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const high = hex_digit_value(text[i]);
        if (high < 0)
            return fail(fmt::format("Invalid character {} at position {}", quoted_character(text, i), i));
        int const low = hex_digit_value(text[i + 1]);
        if (low < 0)
            return fail(fmt::format("Invalid character {} at position {}", quoted_character(text, i + 1), i + 1));
        // "4F" gives 4 and 15, so 4 << 4 | 15 = 79.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}
