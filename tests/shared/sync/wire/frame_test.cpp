/*
 * Checks the 6-byte outer header, two bytes of type and four of value length, from both sides:
 * make_frame against golden hex and check_outer_header against good and faulty frames. Peers must
 * agree on these bytes, so the type codes are held as plain numbers.
 */
#include "sync/wire/frame.h"

#include "wire_hex.h"

#include <gtest/gtest.h>

using namespace tarnu;
using namespace tarnu::wire;
using namespace tarnu::test;

TEST(Frame, is_a_big_endian_type_and_value_length_then_the_value)
{
    EXPECT_EQ(encode_hex(make_frame(SyncMessageType::SyncAck, from_hex("abcdef"))), "001100000003abcdef");
    EXPECT_EQ(encode_hex(make_frame(SyncMessageType::HandshakeHello, {})), "000200000000");
}

TEST(Frame, message_type_codes_are_fixed)
{
    EXPECT_EQ(static_cast<int>(SyncMessageType::HandshakeHello), 2);
    EXPECT_EQ(static_cast<int>(SyncMessageType::HandshakeReply), 3);
    EXPECT_EQ(static_cast<int>(SyncMessageType::HandshakeConfirm), 4);
    EXPECT_EQ(static_cast<int>(SyncMessageType::SessionEstablished), 5);
    EXPECT_EQ(static_cast<int>(SyncMessageType::SyncMessage), 16);
    EXPECT_EQ(static_cast<int>(SyncMessageType::SyncAck), 17);
}

TEST(Frame, outer_header_check_refuses_each_fault_with_its_text_in_order)
{
    struct Case {
        std::string_view frame;
        SyncMessageType expected;
        std::string_view error;  // "" = accepted
    };
    // A frame with several faults reports the first one checked. 00100000000201 has type 0x0010
    // and announces 2 bytes but holds 1, and the type text wins. The length must match exactly, so
    // one byte too few and one too many are both refused.
    Case const cases[] = {
        { "0011000000", SyncMessageType::SyncAck, "message too short for outer header" },
        { "001000000000", SyncMessageType::SyncAck, "unexpected message type 0x0010, expected 0x0011" },
        // The type is looked at before the length.
        { "00100000000201", SyncMessageType::SyncAck, "unexpected message type 0x0010, expected 0x0011" },
        { "00110000000201", SyncMessageType::SyncAck, "outer length does not match received bytes" },
        { "0011000000010102", SyncMessageType::SyncAck, "outer length does not match received bytes" },
        { "001100000000", SyncMessageType::SyncAck, "" },
        { "00110000000201ff", SyncMessageType::SyncAck, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frame);
        auto length = check_outer_header(from_hex(c.frame), c.expected);
        EXPECT_EQ(length ? "" : length.error(), c.error);
    }
}

TEST(Frame, too_large_text_names_the_announced_length_and_the_limit)
{
    // One byte past the limit of 16777216, which is 2 to the power of 24.
    EXPECT_EQ(frame_too_large_text(16777217), "frame value too large: 16777217 bytes (max 16777216)");
}
