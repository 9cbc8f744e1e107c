// frame: the unit of the peer wire. A frame is a six-byte header (u16 message type, u32 value
// length, big-endian) followed by the value; TCP and the relay carry frames alike.
#pragma once

#include "base/coding.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnu::wire {

enum class SyncMessageType : std::uint16_t {
    HandshakeHello = 0x0002,
    HandshakeReply = 0x0003,
    HandshakeConfirm = 0x0004,
    SessionEstablished = 0x0005,
    SyncMessage = 0x0010,
    SyncAck = 0x0011,
};

inline constexpr std::size_t FRAME_HEADER_SIZE = 6;
// The largest value a receiver accepts (2^24 bytes; one more is refused).
inline constexpr std::uint32_t MAX_FRAME_VALUE = 16 * 1024 * 1024;

// Header and value as one frame.
[[nodiscard]] Bytes make_frame(SyncMessageType, ByteView value);

// The message type in the first two bytes of `frame` (which must hold them).
inline std::uint16_t message_type(ByteView frame) { return get_u16(frame.data()); }

// The value length announced in the first six bytes of `frame` (which must hold them).
inline std::uint32_t announced_value_length(ByteView frame) { return get_u32(frame.data() + 2); }

// Checks a received frame against the type expected at this point of the protocol; returns its
// value length. Errors, in check order: "message too short for outer header", "unexpected
// message type 0x<got>, expected 0x<want>", "outer length does not match received bytes".
[[nodiscard]] Result<std::uint32_t> check_outer_header(ByteView frame, SyncMessageType expected);

// "frame value too large: <n> bytes (max 16777216)".
[[nodiscard]] std::string frame_too_large_text(std::uint32_t announced);

// Cuts a byte stream into frames: bytes go in as they arrive, whole frames come out one at a
// time, and bytes behind the last frame stay for the next. An oversized announcement fails as
// soon as its header is in, and keeps failing (the stream cannot be resynchronized).
class FrameAssembler {
public:
    void append(ByteView bytes) { m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end()); }
    // The next whole frame, nullopt while it is incomplete, or frame_too_large_text.
    [[nodiscard]] Result<std::optional<Bytes>> next();
    std::size_t buffered() const { return m_buffer.size(); }

private:
    Bytes m_buffer;
};

}
