// tlv: the tag-length-value reader behind every synchronization body and change-event payload.
//
// A TLV is a 2-byte big-endian tag, a 4-byte big-endian length L, then L value bytes. A body is
// a plain run of TLVs and ends exactly where its last one ends. Text and byte values inside
// payloads are "length-prefixed": a 4-byte big-endian count, then that many bytes.
// Error texts are fixed and passed on unchanged by the decoders built on this reader.
// Thread safety: pure functions over borrowed bytes; any thread.
#pragma once

#include "base/bytes.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnu {

struct Tlv {
    std::uint16_t tag { 0 };
    ByteView value;  // borrowed from the body
};

// A body and a read position; read_tlv moves the position behind each TLV it returns.
struct TlvCursor {
    ByteView body;
    std::size_t position { 0 };

    bool at_end() const { return position >= body.size(); }
};

// "truncated TLV header" (fewer than 6 bytes left), "truncated TLV value" (the value reaches past
// the body). On failure the position is left where it was.
[[nodiscard]] Result<Tlv> read_tlv(TlvCursor&);

// A length-prefixed text. Errors in checking order: "string value too short for length prefix",
// "string value length prefix mismatch", "string value is not valid UTF-8".
[[nodiscard]] Result<std::string> read_string_value(ByteView value);

// The same for bytes: "bytes value too short for length prefix", "bytes value length prefix mismatch".
[[nodiscard]] Result<Bytes> read_bytes_value(ByteView value);

// A u64 value: exactly 8 bytes, else "expected 8 bytes for u64".
[[nodiscard]] Result<std::uint64_t> read_u64_value(ByteView value);

// The count as a 4-byte big-endian number followed by the bytes.
Bytes length_prefixed(ByteView bytes);

// The 6-byte header of a TLV whose value is `length` bytes long.
void put_tlv_header(Bytes& out, std::uint16_t tag, std::size_t length);

}
