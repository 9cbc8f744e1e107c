/*
 * Builds frames, checks the header of a received one, and cuts an incoming byte stream into whole
 * frames. Building does not enforce the maximum value size; the assembler does so on the receiving
 * side, while the header check compares only type and length.
 */
#include "sync/wire/frame.h"

#include <fmt/format.h>

namespace tarnu::wire {

Bytes make_frame(SyncMessageType type, ByteView value)
{
    Bytes frame;
    frame.reserve(FRAME_HEADER_SIZE + value.size());
    put_u16(frame, static_cast<std::uint16_t>(type));
    put_u32(frame, static_cast<std::uint32_t>(value.size()));
    put_bytes(frame, value);
    return frame;
}

Result<std::uint32_t> check_outer_header(ByteView frame, SyncMessageType expected)
{
    if (frame.size() < FRAME_HEADER_SIZE)
        return fail("message too short for outer header");
    std::uint16_t type = message_type(frame);
    if (type != static_cast<std::uint16_t>(expected))
        return fail(fmt::format(
            "unexpected message type 0x{:04x}, expected 0x{:04x}", type, static_cast<std::uint16_t>(expected)));
    std::uint32_t length = announced_value_length(frame);
    // The sum is made in 64 bits so that a length near the 32-bit maximum cannot wrap and match a
    // short frame.
    if (std::uint64_t(length) + FRAME_HEADER_SIZE != frame.size())
        return fail("outer length does not match received bytes");
    return length;
}

std::string frame_too_large_text(std::uint32_t announced)
{
    return fmt::format("frame value too large: {} bytes (max {})", announced, MAX_FRAME_VALUE);
}

Result<std::optional<Bytes>> FrameAssembler::next()
{
    if (m_buffer.size() < FRAME_HEADER_SIZE)
        return std::optional<Bytes> {};
    std::uint32_t length = announced_value_length(m_buffer);
    // Checked before waiting for the value, so an oversized announcement is not buffered for.
    // Nothing is removed, so the next call meets the same header.
    if (length > MAX_FRAME_VALUE)
        return fail(frame_too_large_text(length));
    std::size_t size = FRAME_HEADER_SIZE + length;
    if (m_buffer.size() < size)
        return std::optional<Bytes> {};
    Bytes frame(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(size));
    // With 20 bytes buffered and a 10-byte value, 16 leave as the frame and 4 stay as the start of
    // the next.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(size));
    return std::optional<Bytes>(std::move(frame));
}

}
