// messages: the TLV bodies of SYNC_MESSAGE (a batch of change events) and SYNC_ACK (the
// receiver's outcome per event), and their sealed frames.
//
// A TLV is u16 tag, u32 length, value; a body is TLVs back to back. Encoders write tags in
// table order; decoders take one level's TLVs in any order, refuse unknown and repeated tags
// (only list items repeat) and return nothing of a message that fails. Stateless.
#pragma once

#include "base/result.h"
#include "sync/wire/bytes.h"
#include "sync/wire/envelope.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::wire {

using WireId = std::array<std::uint8_t, 16>;  // a UUID's 16 bytes in standard order

enum class IngestOutcome : std::uint8_t { Accepted = 0, Duplicate = 1, Rejected = 2 };

// One change event as it travels. device_id, entity_id and payload are raw bytes (entity_id is
// checked for UTF-8 by the intake); the type codes are not checked here.
struct EventRecord {
    WireId event_id {};
    Bytes device_id;
    std::uint64_t sequence { 0 };
    std::uint64_t logical_clock { 0 };
    std::uint16_t event_type { 0 };
    std::uint8_t entity_type { 0 };
    Bytes entity_id;
    std::uint64_t created_at { 0 };  // UTC milliseconds since the epoch
    Bytes payload;

    bool operator==(EventRecord const&) const = default;
};

struct SyncMessage {
    WireId message_id {};
    std::vector<EventRecord> events;
};

struct AckOutcome {
    WireId event_id {};
    IngestOutcome outcome { IngestOutcome::Accepted };

    bool operator==(AckOutcome const&) const = default;
};

struct SyncAck {
    WireId acknowledged_message_id {};
    std::vector<AckOutcome> outcomes;
};

struct Tlv {
    std::uint16_t tag;
    ByteView value;
};

// A body and a read position.
struct TlvCursor {
    ByteView body;
    std::size_t position { 0 };

    bool at_end() const { return position == body.size(); }
};

// u32 count, then the bytes.
[[nodiscard]] Bytes length_prefixed(ByteView bytes);
inline void put_tlv(Bytes& out, std::uint16_t tag, ByteView value)
{
    put_u16(out, tag);
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    put_bytes(out, value);
}
// The next TLV; the cursor moves behind it. "truncated TLV header", "truncated TLV value".
[[nodiscard]] Result<Tlv> read_tlv(TlvCursor&);
// Length-prefixed values: "string value too short for length prefix", "string value length
// prefix mismatch", "string value is not valid UTF-8"; "bytes value ..." for the bytes form.
[[nodiscard]] Result<std::string> read_string_value(ByteView value);
[[nodiscard]] Result<Bytes> read_bytes_value(ByteView value);

[[nodiscard]] Bytes encode_event_record(EventRecord const&);
// The sealed frame of type 16; event_count is records.size(). "Encryption failed: <reason>".
[[nodiscard]] Result<Bytes> seal_sync_message(SessionKey const&, Nonce const&, WireId const& message_id,
    std::vector<Bytes> const& encoded_records);
// "SYNC_MESSAGE too short", "SYNC_MESSAGE: unexpected type code", "SYNC_MESSAGE: length
// mismatch", "SYNC_MESSAGE: decryption failed".
[[nodiscard]] Result<Bytes> open_sync_message(SessionKey const&, ByteView frame);
[[nodiscard]] Result<SyncMessage> parse_sync_message(ByteView body);
[[nodiscard]] Result<EventRecord> parse_event_record(ByteView value);

// The body alone (32 + 35 bytes per outcome), and the sealed frame of type 17.
[[nodiscard]] Bytes encode_sync_ack_body(WireId const& acknowledged_message_id, std::vector<AckOutcome> const&);
[[nodiscard]] Result<Bytes> encode_sync_ack(SessionKey const&, Nonce const&, WireId const& acknowledged_message_id,
    std::vector<AckOutcome> const&);
[[nodiscard]] Result<SyncAck> parse_sync_ack_body(ByteView body);
// open_envelope's texts, then the "SYNC_ACK: ..." texts of the body.
[[nodiscard]] Result<SyncAck> decode_sync_ack(SessionKey const&, ByteView frame);

}
