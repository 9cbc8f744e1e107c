// messages: the TLV bodies of SYNC_MESSAGE (a batch of change events) and SYNC_ACK (the
// receiver's outcome per event), and their sealed frames.
//
// A TLV is u16 tag, u32 length, value; a body is TLVs back to back. Encoders write tags in
// table order; decoders take one level's TLVs in any order, refuse unknown and repeated tags
// (only list items repeat) and return nothing of a message that fails. Stateless.
// The records themselves and the TLV reader are those of sync/wire/event_record.h and base/tlv.h.
#pragma once

#include "base/coding.h"
#include "base/result.h"
#include "base/tlv.h"
#include "sync/wire/envelope.h"
#include "sync/wire/event_record.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::wire {

// One definition of the records and the TLV reader, shared with the intake.
using tarnu::AckOutcome;
using tarnu::EventRecord;
using tarnu::IngestOutcome;
using tarnu::length_prefixed;
using tarnu::read_bytes_value;
using tarnu::read_string_value;
using tarnu::read_tlv;
using tarnu::Tlv;
using tarnu::TlvCursor;
using tarnu::WireId;

struct SyncMessage {
    WireId message_id {};
    std::vector<EventRecord> events;
};

struct SyncAck {
    WireId acknowledged_message_id {};
    std::vector<AckOutcome> outcomes;
};

inline void put_tlv(Bytes& out, std::uint16_t tag, ByteView value)
{
    put_tlv_header(out, tag, value.size());
    put_bytes(out, value);
}
[[nodiscard]] Bytes encode_event_record(EventRecord const&);
// The sealed frame of type 16; event_count is records.size(). "Encryption failed: <reason>".
[[nodiscard]] Result<Bytes> seal_sync_message(
    SessionKey const&, Nonce const&, WireId const& message_id, std::vector<Bytes> const& encoded_records);
// "SYNC_MESSAGE too short", "SYNC_MESSAGE: unexpected type code", "SYNC_MESSAGE: length
// mismatch", "SYNC_MESSAGE: decryption failed".
[[nodiscard]] Result<Bytes> open_sync_message(SessionKey const&, ByteView frame);
[[nodiscard]] Result<SyncMessage> parse_sync_message(ByteView body);
[[nodiscard]] Result<EventRecord> parse_event_record(ByteView value);

// The body alone (32 + 35 bytes per outcome), and the sealed frame of type 17.
[[nodiscard]] Bytes encode_sync_ack_body(WireId const& acknowledged_message_id, std::vector<AckOutcome> const&);
[[nodiscard]] Result<Bytes> encode_sync_ack(
    SessionKey const&, Nonce const&, WireId const& acknowledged_message_id, std::vector<AckOutcome> const&);
[[nodiscard]] Result<SyncAck> parse_sync_ack_body(ByteView body);
// open_envelope's texts, then the "SYNC_ACK: ..." texts of the body.
[[nodiscard]] Result<SyncAck> decode_sync_ack(SessionKey const&, ByteView frame);

}
