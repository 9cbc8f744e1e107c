/*
 * Turns sync batches and their acknowledgements into TLV bodies and back, and seals or opens the
 * frames that carry them. A batch is built from records that encode_event_record has already
 * encoded, and is read in two steps, open_sync_message for the plaintext and then
 * parse_sync_message, while decode_sync_ack does both for an acknowledgement. The parsers gather
 * fields into optionals or a bit set as they arrive and judge completeness and counts once the
 * body is used up. Nothing is kept between calls.
 */
#include "sync/wire/messages.h"

#include "sync/wire/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <optional>

namespace tarnu::wire {

namespace {

constexpr std::uint16_t MESSAGE_ID = 0x1001;
constexpr std::uint16_t EVENT_COUNT = 0x1002;
constexpr std::uint16_t EVENT_RECORD = 0x1003;
constexpr std::uint16_t RECORD_FIRST = 0x1101;  // event_id .. payload: 0x1101 .. 0x1109
constexpr std::uint16_t RECORD_LAST = 0x1109;
constexpr std::uint16_t ACK_MESSAGE_ID = 0x1201;
constexpr std::uint16_t ACK_COUNT = 0x1202;
constexpr std::uint16_t ACK_RECORD = 0x1203;
constexpr std::uint16_t OUTCOME_EVENT_ID = 0x1211;
constexpr std::uint16_t OUTCOME_CODE = 0x1212;

// put_tlv takes a view, so an integer value needs bytes of its own; the temporary returned here
// lives until the put_tlv call using it ends.
Bytes u16_bytes(std::uint16_t v)
{
    Bytes b;
    put_u16(b, v);
    return b;
}
Bytes u32_bytes(std::uint32_t v)
{
    Bytes b;
    put_u32(b, v);
    return b;
}
Bytes u64_bytes(std::uint64_t v)
{
    Bytes b;
    put_u64(b, v);
    return b;
}

// The length is checked before the copy because WireId is a fixed array that std::copy would run
// past.
Result<WireId> id_value(ByteView value)
{
    if (value.size() != 16)
        return fail(fmt::format("expected {} bytes, got {}", 16, value.size()));
    WireId id;
    std::copy(value.begin(), value.end(), id.begin());
    return id;
}

// Does no length check of its own: callers compare the size with 16 first, which lets them return
// the SYNC_ACK error text.
WireId copy_id(ByteView value)
{
    WireId id;
    std::copy(value.begin(), value.end(), id.begin());
    return id;
}

// SYNC_ACK's own reader: same layout, its own texts.
Result<Tlv> read_prefixed_tlv(TlvCursor& cursor, std::string_view prefix)
{
    auto tlv = read_tlv(cursor);
    if (!tlv)
        return fail(fmt::format("{}{}", prefix, tlv.error()));
    return tlv;
}

// Takes the two fields in either order. The optionals tell an absent field from one whose value is
// zero, and also reveal a repeat.
Result<AckOutcome> parse_outcome_record(ByteView value)
{
    TlvCursor cursor { value };
    std::optional<WireId> event_id;
    std::optional<IngestOutcome> outcome;
    while (!cursor.at_end()) {
        Tlv tlv = TRY(read_prefixed_tlv(cursor, "SYNC_ACK outcome: "));
        if (tlv.tag == OUTCOME_EVENT_ID) {
            if (event_id)
                return fail("SYNC_ACK outcome: duplicate event_id");
            if (tlv.value.size() != 16)
                return fail("SYNC_ACK outcome: event_id must be 16 bytes");
            event_id = copy_id(tlv.value);
        } else if (tlv.tag == OUTCOME_CODE) {
            if (outcome)
                return fail("SYNC_ACK outcome: duplicate outcome");
            if (tlv.value.size() != 1)
                return fail("SYNC_ACK outcome: outcome must be u8");
            // Checked before the cast so that only 0, 1 and 2 become an IngestOutcome; a byte of 3
            // fails as 0x03.
            if (tlv.value[0] > 2)
                return fail(fmt::format("unknown ACK outcome 0x{:02x}", tlv.value[0]));
            outcome = static_cast<IngestOutcome>(tlv.value[0]);
        } else {
            return fail(fmt::format("SYNC_ACK outcome: unknown field 0x{:04x}", tlv.tag));
        }
    }
    if (!event_id)
        return fail("SYNC_ACK outcome: missing event_id");
    if (!outcome)
        return fail("SYNC_ACK outcome: missing outcome");
    return AckOutcome { *event_id, *outcome };
}

}

Bytes encode_event_record(EventRecord const& record)
{
    Bytes out;
    // 97 is nine headers of 6 bytes (54) plus the fixed values: 16 for event_id, 8 each for
    // sequence, logical_clock and created_at, 2 for event_type and 1 for entity_type. With the
    // three variable fields added, the buffer is sized once.
    out.reserve(97 + record.device_id.size() + record.entity_id.size() + record.payload.size());
    put_tlv(out, 0x1101, record.event_id);
    put_tlv(out, 0x1102, record.device_id);
    put_tlv(out, 0x1103, u64_bytes(record.sequence));
    put_tlv(out, 0x1104, u64_bytes(record.logical_clock));
    put_tlv(out, 0x1105, u16_bytes(record.event_type));
    put_tlv(out, 0x1106, Bytes { record.entity_type });
    // Braces make one byte holding the value; parentheses would make that many zero bytes.
    put_tlv(out, 0x1107, record.entity_id);
    put_tlv(out, 0x1108, u64_bytes(record.created_at));
    put_tlv(out, 0x1109, record.payload);
    return out;
}

Result<Bytes> seal_sync_message(
    SessionKey const& key, Nonce const& nonce, WireId const& message_id, std::vector<Bytes> const& encoded_records)
{
    Bytes body;
    put_tlv(body, MESSAGE_ID, message_id);
    put_tlv(body, EVENT_COUNT, u32_bytes(static_cast<std::uint32_t>(encoded_records.size())));
    for (Bytes const& record : encoded_records)
        put_tlv(body, EVENT_RECORD, record);
    return seal_envelope(SyncMessageType::SyncMessage, key, nonce, body);
}

Result<Bytes> open_sync_message(SessionKey const& key, ByteView frame)
{
    if (frame.size() < SEALED_FRAME_MIN)
        return fail("SYNC_MESSAGE too short");
    if (message_type(frame) != static_cast<std::uint16_t>(SyncMessageType::SyncMessage))
        return fail("SYNC_MESSAGE: unexpected type code");
    // The announced length must account for the frame exactly, neither cut short nor followed by
    // more bytes. Widening to 64 bits first keeps a length near the u32 maximum from wrapping to a
    // small sum.
    if (std::uint64_t(announced_value_length(frame)) + FRAME_HEADER_SIZE != frame.size())
        return fail("SYNC_MESSAGE: length mismatch");
    Bytes plaintext;
    if (!decrypt_sealed_frame(key, frame, plaintext))
        return fail("SYNC_MESSAGE: decryption failed");
    return plaintext;
}

Result<SyncMessage> parse_sync_message(ByteView body)
{
    TlvCursor cursor { body };
    std::optional<WireId> message_id;
    std::optional<std::uint32_t> event_count;
    std::vector<EventRecord> events;
    while (!cursor.at_end()) {
        Tlv tlv = TRY(read_tlv(cursor));
        switch (tlv.tag) {
        case MESSAGE_ID:
            if (message_id)
                return fail("duplicate message_id");
            message_id = TRY(id_value(tlv.value));
            break;
        case EVENT_COUNT:
            if (event_count)
                return fail("duplicate event_count");
            if (tlv.value.size() != 4)
                return fail("expected 4 bytes for u32");
            event_count = get_u32(tlv.value.data());
            break;
        case EVENT_RECORD:
            events.push_back(TRY(parse_event_record(tlv.value)));
            break;
        default:
            return fail(fmt::format("unknown SYNC_MESSAGE field type 0x{:04x}", tlv.tag));
        }
    }
    if (!message_id)
        return fail("missing message_id");
    if (!event_count)
        return fail("missing event_count");
    // Compared only now because the count may follow the records. A count of 3 with two records
    // fails; a count of 0 with none is a valid empty batch.
    if (*event_count != events.size())
        return fail(fmt::format("event_count {} does not match {} event records", *event_count, events.size()));
    return SyncMessage { *message_id, std::move(events) };
}

Result<EventRecord> parse_event_record(ByteView value)
{
    TlvCursor cursor { value };
    EventRecord record;
    // Bit i stands for tag 0x1101 + i, so event_type, 0x1105, is bit 4.
    std::bitset<9> seen;
    while (!cursor.at_end()) {
        Tlv tlv = TRY(read_tlv(cursor));
        // The range test comes first because indexing the bit set outside its nine bits is
        // undefined; an unknown tag passes on to the default case and fails there.
        if (tlv.tag >= RECORD_FIRST && tlv.tag <= RECORD_LAST && seen[tlv.tag - RECORD_FIRST])
            return fail(fmt::format("duplicate event record field type 0x{:04x}", tlv.tag));
        switch (tlv.tag) {
        case 0x1101:
            record.event_id = TRY(id_value(tlv.value));
            break;
        case 0x1102:
            // Variable-length fields are accepted at whatever length the TLV gives, empty
            // included; marking the tag as seen is what tells an empty field from a missing one.
            record.device_id.assign(tlv.value.begin(), tlv.value.end());
            break;
        case 0x1103:
            record.sequence = TRY(read_u64_value(tlv.value));
            break;
        case 0x1104:
            record.logical_clock = TRY(read_u64_value(tlv.value));
            break;
        case 0x1105:
            if (tlv.value.size() != 2)
                return fail("expected 2 bytes for u16");
            record.event_type = get_u16(tlv.value.data());
            break;
        case 0x1106:
            if (tlv.value.size() != 1)
                return fail("expected 1 byte for u8");
            record.entity_type = tlv.value[0];
            break;
        case 0x1107:
            record.entity_id.assign(tlv.value.begin(), tlv.value.end());
            break;
        case 0x1108:
            record.created_at = TRY(read_u64_value(tlv.value));
            break;
        case 0x1109:
            record.payload.assign(tlv.value.begin(), tlv.value.end());
            break;
        default:
            return fail(fmt::format("unknown event record field type 0x{:04x}", tlv.tag));
        }
        seen[tlv.tag - RECORD_FIRST] = true;
    }
    // Must stay in tag order, since entry i names the field of tag 0x1101 + i. When several fields
    // are absent, the lowest tag is reported.
    static constexpr std::string_view MISSING[]
        = { "missing event_id", "missing device_id", "missing sequence", "missing logical_clock", "missing event_type",
              "missing entity_type", "missing entity_id", "missing created_at", "missing payload" };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i])
            return fail(std::string(MISSING[i]));
    }
    return record;
}

Bytes encode_sync_ack_body(WireId const& acknowledged_message_id, std::vector<AckOutcome> const& outcomes)
{
    Bytes body;
    // 32 is the message id TLV (6 + 16) plus the count TLV (6 + 4). Each outcome adds 35: an outer
    // header of 6, the event id TLV of 22 and the code TLV of 7. Two outcomes take 102 bytes.
    body.reserve(32 + 35 * outcomes.size());
    put_tlv(body, ACK_MESSAGE_ID, acknowledged_message_id);
    put_tlv(body, ACK_COUNT, u32_bytes(static_cast<std::uint32_t>(outcomes.size())));
    for (AckOutcome const& outcome : outcomes) {
        Bytes record;
        put_tlv(record, OUTCOME_EVENT_ID, outcome.event_id);
        put_tlv(record, OUTCOME_CODE, Bytes { static_cast<std::uint8_t>(outcome.outcome) });
        put_tlv(body, ACK_RECORD, record);
    }
    return body;
}

Result<Bytes> encode_sync_ack(SessionKey const& key, Nonce const& nonce, WireId const& acknowledged_message_id,
    std::vector<AckOutcome> const& outcomes)
{
    return seal_envelope(SyncMessageType::SyncAck, key, nonce, encode_sync_ack_body(acknowledged_message_id, outcomes));
}

// An acknowledgement is returned only when whole: a bad outcome record ends the parse through TRY
// and drops the outcomes read before it.
Result<SyncAck> parse_sync_ack_body(ByteView body)
{
    TlvCursor cursor { body };
    std::optional<WireId> message_id;
    std::optional<std::uint32_t> count;
    std::vector<AckOutcome> outcomes;
    while (!cursor.at_end()) {
        Tlv tlv = TRY(read_prefixed_tlv(cursor, "SYNC_ACK: "));
        switch (tlv.tag) {
        case ACK_MESSAGE_ID:
            if (message_id)
                return fail("SYNC_ACK: duplicate acknowledged_message_id");
            if (tlv.value.size() != 16)
                return fail("SYNC_ACK: acknowledged_message_id must be 16 bytes");
            message_id = copy_id(tlv.value);
            break;
        case ACK_COUNT:
            if (count)
                return fail("SYNC_ACK: duplicate outcome_count");
            if (tlv.value.size() != 4)
                return fail("SYNC_ACK: outcome_count must be u32");
            count = get_u32(tlv.value.data());
            break;
        case ACK_RECORD:
            outcomes.push_back(TRY(parse_outcome_record(tlv.value)));
            break;
        default:
            return fail(fmt::format("SYNC_ACK: unknown field type 0x{:04x}", tlv.tag));
        }
    }
    if (!message_id)
        return fail("SYNC_ACK: missing acknowledged_message_id");
    if (!count)
        return fail("SYNC_ACK: missing outcome_count");
    if (*count != outcomes.size())
        return fail(
            fmt::format("SYNC_ACK: outcome_count {} does not match {} outcome records", *count, outcomes.size()));
    return SyncAck { *message_id, std::move(outcomes) };
}

// The envelope is opened first, so the parser sees only plaintext that decrypted under the session
// key.
Result<SyncAck> decode_sync_ack(SessionKey const& key, ByteView frame)
{
    Bytes body = TRY(open_envelope(SyncMessageType::SyncAck, key, frame));
    return parse_sync_ack_body(body);
}

}
