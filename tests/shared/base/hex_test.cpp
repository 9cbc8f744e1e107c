/*
 * Checks hex encoding, decoding and the value of single digits. Encoding is compared with exact
 * lowercase text, and decoding with either the bytes or the full error message.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

using namespace tarnu;

TEST(Hex, encoding_is_lowercase_two_digits_a_byte)
{
    EXPECT_EQ(encode_hex(Bytes { 0x00, 0xAB, 0x0F }), "00ab0f");
    EXPECT_EQ(encode_hex(Bytes {}), "");
}

TEST(Hex, a_digest_is_written_two_lowercase_digits_per_byte_high_nibble_first)
{
    std::array<std::uint8_t, 32> digest {};
    digest[0] = 0xAB;
    digest[1] = 0x01;
    digest[31] = 0xF0;
    // Of the 64 digits, the first two bytes give 4 and the last gives 2; the 29 zero bytes between
    // them give 58.
    EXPECT_EQ(encode_hex(digest), "ab01" + std::string(58, '0') + "f0");
}

TEST(Hex, decoding_accepts_both_cases_and_names_the_first_bad_character)
{
    struct Case {
        std::string_view input;
        Result<Bytes> expected;
    };
    // Positions count from 0, and the first bad character is the one reported. Valid UTF-8 such as
    // C3 A9 is quoted whole, control characters are escaped. "\x01" stands apart from "0", which
    // would otherwise extend the escape.
    Case const cases[] = {
        { "", Bytes {} }, { "00aBff", Bytes { 0x00, 0xAB, 0xFF } }, { "abc", fail("Odd number of digits") },
        { "0g", fail("Invalid character 'g' at position 1") }, { "zz", fail("Invalid character 'z' at position 0") },
        { "0'", fail("Invalid character '\\'' at position 1") },
        { "\n0", fail("Invalid character '\\n' at position 0") },
        { std::string_view("0\0", 2), fail("Invalid character '\\0' at position 1") },
        { "\x01"
          "0",
            fail("Invalid character '\\x01' at position 0") },
        { "\xC3\xA9", fail("Invalid character '\xC3\xA9' at position 0") },
        { "\xC0\xAF", fail("Invalid character '\\xc0' at position 0") },  // an overlong form is shown as bytes
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_hex(c.input), c.expected);
    }
}

TEST(Hex, digits_have_their_values_and_other_characters_none)
{
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // Except for the space, these are the direct neighbours of the ranges 0-9, A-F and a-f, where
    // an off-by-one bound would show.
    for (char c : { 'g', 'G', '/', ':', '@', '`', ' ' })
        EXPECT_EQ(hex_digit_value(c), -1) << c;
}
