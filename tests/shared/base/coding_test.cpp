/*
 * Checks the integer writers and readers, which use big-endian order, and the helpers that append
 * bytes and text. The integer test writes behind a marker byte and reads the value back from
 * offset 1. Both tests compare whole buffers, so surplus bytes fail as well as wrong ones.
 */
#include "base/coding.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tarnu;

TEST(Coding, integers_are_written_high_byte_first_and_read_back)
{
    struct Case {
        std::uint64_t value;
        int width;  // bytes
        Bytes expected;
    };
    Case const cases[] = {
        { 0, 1, { 0x00 } },
        { 0xAB, 1, { 0xAB } },
        { 0x0102, 2, { 0x01, 0x02 } },
        { 0xFFFF, 2, { 0xFF, 0xFF } },
        { 0x01020304, 4, { 0x01, 0x02, 0x03, 0x04 } },
        { 0x80000000, 4, { 0x80, 0x00, 0x00, 0x00 } },
        { 0x0102030405060708, 8, { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 } },
        { std::numeric_limits<std::uint64_t>::max(), 8, Bytes(8, 0xFF) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out { 0xEE };  // appended behind what is there
        std::uint64_t read_back = 0;
        // Rows fit their width, so the narrowing casts lose nothing. One byte has no order to
        // undo, hence the plain out[1].
        switch (c.width) {
        case 1:
            put_u8(out, static_cast<std::uint8_t>(c.value));
            read_back = out[1];
            break;
        case 2:
            put_u16(out, static_cast<std::uint16_t>(c.value));
            read_back = get_u16(out.data() + 1);
            break;
        case 4:
            put_u32(out, static_cast<std::uint32_t>(c.value));
            read_back = get_u32(out.data() + 1);
            break;
        case 8:
            put_u64(out, c.value);
            read_back = get_u64(out.data() + 1);
            break;
        }
        // Fatal, because the slice below needs the marker byte to be present.
        ASSERT_EQ(out.size(), 1u + c.expected.size());
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.expected);
        EXPECT_EQ(read_back, c.value);
    }
}

TEST(Coding, bytes_and_text_are_appended_as_they_are)
{
    Bytes out;
    put_text(out, "ab");
    put_bytes(out, Bytes { 0x00, 0xFF });
    put_text(out, "");
    EXPECT_EQ(out, (Bytes { 'a', 'b', 0x00, 0xFF }));
    // The explicit length keeps the NUL; without it the view would end after 'a'.
    std::string_view const text("a\0b", 3);
    EXPECT_EQ(Bytes(as_bytes(text).begin(), as_bytes(text).end()), (Bytes { 'a', 0x00, 'b' }));
}
