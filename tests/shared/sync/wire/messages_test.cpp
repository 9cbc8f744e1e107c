/*
 * Checks the tag-length-value bodies inside sealed sync messages and their acknowledgements, in
 * both directions. An event record is encoded, wrapped in a body with an id and a count, sealed,
 * opened and parsed back to an equal record; an acknowledgement goes the same way with a list of
 * outcomes. Golden hex fixes the layout, and tlv builds further bodies as hex text, so that the
 * tables can leave out, repeat, shorten or reorder single fields and hold each refusal to its
 * exact text.
 */
#include "sync/wire/messages.h"

#include "sync/wire/frame.h"
#include "wire_hex.h"

#include <gtest/gtest.h>

using namespace tarnu;
using namespace tarnu::wire;
using namespace tarnu::test;

namespace {

SessionKey const KEY = counting<SessionKey>(0x60);
Nonce const NONCE = counting<Nonce>(0x80);
WireId const MESSAGE_ID = counting<WireId>(0xa0);

EventRecord sample_record()
{
    EventRecord record;
    record.event_id = counting<WireId>(0x01);
    auto device = counting<WireId>(0x11);
    record.device_id.assign(device.begin(), device.end());
    record.sequence = 7;
    // Eight different bytes show any mix-up in byte order, even one that would move only zeros in
    // a small number such as 7.
    record.logical_clock = 0x0102030405060708;
    record.event_type = 2;
    record.entity_type = 1;
    record.entity_id = Bytes { 'd', '1' };
    record.created_at = 1700000000000;
    record.payload = Bytes { 0xde, 0xad };
    return record;
}

// Each field is two bytes of tag, four of length and then the value, with numbers big-endian at
// their own width: eight bytes for sequence, clock and time, two for the event type, one for the
// entity type. The parser test cuts fields out of this string, so it must stay a run of whole
// fields.
constexpr std::string_view RECORD_HEX = "1101"
                                        "00000010"
                                        "0102030405060708090a0b0c0d0e0f10"
                                        "1102"
                                        "00000010"
                                        "1112131415161718191a1b1c1d1e1f20"
                                        "1103"
                                        "00000008"
                                        "0000000000000007"
                                        "1104"
                                        "00000008"
                                        "0102030405060708"
                                        "1105"
                                        "00000002"
                                        "0002"
                                        "1106"
                                        "00000001"
                                        "01"
                                        "1107"
                                        "00000002"
                                        "6431"
                                        "1108"
                                        "00000008"
                                        "0000018bcfe56800"
                                        "1109"
                                        "00000002"
                                        "dead";

// Returns hex text, not bytes, so calls nest: the value may itself be made of tlv results. The
// length counts bytes, half the digits: tlv("1002", "00000001") gives "10020000000400000001".
std::string tlv(std::string_view tag, std::string_view value_hex)
{
    char length[9];
    std::snprintf(length, sizeof length, "%08zx", from_hex(value_hex).size());
    return std::string(tag) + length + std::string(value_hex);
}

// The same bytes as MESSAGE_ID, in hex.
std::string const ID16 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

template <typename T> std::string error_of(Result<T> const& result) { return result ? "accepted" : result.error(); }

}

TEST(Tlv, reader_and_length_prefixed_values_refuse_faults_with_their_texts)
{
    struct Case {
        std::string_view body;
        std::string_view error;
    };
    // A header is 6 bytes, so 4 are too few; the second body announces 3 bytes and holds 2. A
    // field with no value is well formed at this level, and a rule on its size has to come from
    // the code that reads the field.
    Case const cases[] = {
        { "10010000", "truncated TLV header" },
        { "1001000000030102", "truncated TLV value" },
        { "100100000000", "accepted" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto body = from_hex(c.body);
        TlvCursor cursor { body };
        EXPECT_EQ(error_of(read_tlv(cursor)), c.error);
    }

    struct ValueCase {
        std::string_view value;
        std::string_view string_result;  // the text, or the error
        std::string_view bytes_result;
    };
    // The prefix must equal the number of bytes that follow, so 2 before one byte is refused. The
    // byte ff splits the two readers: it is not valid UTF-8, but good as raw bytes. c3 a9 is one
    // character in two bytes, which shows that the prefix counts bytes.
    ValueCase const values[] = {
        { "000000", "string value too short for length prefix", "bytes value too short for length prefix" },
        { "0000000241", "string value length prefix mismatch", "bytes value length prefix mismatch" },
        { "00000001ff", "string value is not valid UTF-8", "ff" },
        { "00000000", "", "" },
        { "00000002c3a9", "\xc3\xa9", "c3a9" },
    };
    for (auto const& c : values) {
        SCOPED_TRACE(c.value);
        auto text = read_string_value(from_hex(c.value));
        EXPECT_EQ(text ? *text : text.error(), c.string_result);
        auto bytes = read_bytes_value(from_hex(c.value));
        EXPECT_EQ(bytes ? encode_hex(*bytes) : bytes.error(), c.bytes_result);
    }
    EXPECT_EQ(encode_hex(length_prefixed(as_bytes("ab"))), "000000026162");
}

TEST(SyncMessage, record_and_sealed_message_match_their_golden_bytes)
{
    Bytes record = encode_event_record(sample_record());
    EXPECT_EQ(encode_hex(record), encode_hex(from_hex(RECORD_HEX)));
    // 113 is nine field headers of 6 bytes (54) plus the other values, 16 + 16 + 8 + 8 + 2 + 1 + 8
    // = 59. The two 2s are the entity id and the payload.
    EXPECT_EQ(record.size(), 113u + 2 + 2);

    auto frame = seal_sync_message(KEY, NONCE, MESSAGE_ID, { record });
    ASSERT_TRUE(frame) << frame.error();
    auto body = open_sync_message(KEY, *frame);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(encode_hex(*body), tlv("1001", ID16) + tlv("1002", "00000001") + tlv("1003", RECORD_HEX));
    // The body is 22 + 10 + 123 = 155 bytes, so the frame has 201 and announces 201 - 6 = 195 =
    // 0xc3.
    EXPECT_EQ(frame->size(), body->size() + 46);
    EXPECT_EQ(encode_hex(ByteView(*frame).first(30)),
        "0010"
        "000000c3"
        "808182838485868788898a8b8c8d8e8f9091929394959697");
    // The ciphertext is not listed, but the tag depends on all of it, so these 16 bytes pin it as
    // well.
    EXPECT_EQ(encode_hex(ByteView(*frame).last(16)), "7850f089df08843af5165dd6e2c0ab21");

    auto parsed = parse_sync_message(*body);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->message_id, MESSAGE_ID);
    ASSERT_EQ(parsed->events.size(), 1u);
    EXPECT_EQ(parsed->events[0], sample_record());
}

TEST(SyncMessage, opening_refuses_short_retyped_resized_and_tampered_frames)
{
    Bytes frame = *seal_sync_message(KEY, NONCE, MESSAGE_ID, {});
    // One byte under the 46 that even an empty body takes.
    Bytes short_frame(45, 0);
    short_frame[1] = 0x10;
    EXPECT_EQ(error_of(open_sync_message(KEY, short_frame)), "SYNC_MESSAGE too short");
    // The length field stays 0 although 40 bytes follow, so this frame has two faults, and the
    // text shows that the type is checked before the length.
    Bytes retyped(46, 0);
    retyped[1] = 0x11;
    EXPECT_EQ(error_of(open_sync_message(KEY, retyped)), "SYNC_MESSAGE: unexpected type code");
    Bytes resized(46, 0);
    resized[1] = 0x10;
    resized[5] = 41;
    EXPECT_EQ(error_of(open_sync_message(KEY, resized)), "SYNC_MESSAGE: length mismatch");
    // Starts behind the header, so each flipped bit falls in nonce, ciphertext or tag. The text
    // carries the SYNC_MESSAGE prefix, unlike that of open_envelope.
    for (std::size_t i = 6; i < frame.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes tampered = frame;
        tampered[i] ^= 0x80;
        EXPECT_EQ(error_of(open_sync_message(KEY, tampered)), "SYNC_MESSAGE: decryption failed");
    }
}

TEST(SyncMessage, parser_takes_any_order_and_refuses_faults_with_their_texts)
{
    std::string record(RECORD_HEX);
    // Walks the record with read_tlv and copies each field whole, header included, unless its tag
    // matches. Tags are compared as lower-case hex text, 0x1104 as "1104"; one that is not in the
    // record leaves it as it was.
    auto without = [&](std::string_view tag) {
        // RECORD_HEX with the TLV of `tag` left out.
        Bytes bytes = from_hex(RECORD_HEX);
        TlvCursor cursor { bytes };
        std::string out;
        while (!cursor.at_end()) {
            std::size_t start = cursor.position;
            auto item = *read_tlv(cursor);
            if (encode_hex(Bytes { std::uint8_t(item.tag >> 8), std::uint8_t(item.tag) }) != tag)
                out += encode_hex(ByteView(bytes).subspan(start, cursor.position - start));
        }
        return out;
    };
    std::string const count0 = tlv("1002", "00000000");
    std::string const count1 = tlv("1002", "00000001");
    std::string const id = tlv("1001", ID16);
    struct Case {
        std::string body;
        std::string_view error;
    };
    // Unknown and repeated fields are refused, not skipped. Cut-off input is found before the tag
    // is judged: 0001 is no known tag, yet the text speaks of truncation. An absent field differs
    // from an empty one, so a record without a payload fails and one with an empty payload passes.
    // Cases that put a replaced field at the end lean on the parser taking any order; otherwise
    // they would fail for the wrong reason.
    Case const cases[] = {
        { count0 + id, "accepted" },
        { id + count1 + tlv("1003", record), "accepted" },
        { "", "missing message_id" },
        { count0, "missing message_id" },
        { id, "missing event_count" },
        { id + id + count0, "duplicate message_id" },
        { id + count0 + count0, "duplicate event_count" },
        { tlv("1001", ID16.substr(2)) + count0, "expected 16 bytes, got 15" },
        { id + tlv("1002", "000000"), "expected 4 bytes for u32" },
        { id + tlv("1002", "00000002") + tlv("1003", record), "event_count 2 does not match 1 event records" },
        { id + count0 + tlv("1004", ""), "unknown SYNC_MESSAGE field type 0x1004" },
        { id + count0 + "00010000", "truncated TLV header" },
        { id + count0 + "0001000000050102", "truncated TLV value" },
        { id + count1 + tlv("1003", record + tlv("1104", "0000000000000001")),
            "duplicate event record field type 0x1104" },
        { id + count1 + tlv("1003", record + tlv("110a", "")), "unknown event record field type 0x110a" },
        { id + count1 + tlv("1003", tlv("1101", ID16.substr(2)) + without("1101")), "expected 16 bytes, got 15" },
        { id + count1 + tlv("1003", without("1103") + tlv("1103", "00")), "expected 8 bytes for u64" },
        { id + count1 + tlv("1003", without("1105") + tlv("1105", "00")), "expected 2 bytes for u16" },
        { id + count1 + tlv("1003", without("1106") + tlv("1106", "")), "expected 1 byte for u8" },
        { id + count1 + tlv("1003", without("1101")), "missing event_id" },
        { id + count1 + tlv("1003", without("1102")), "missing device_id" },
        { id + count1 + tlv("1003", without("1103")), "missing sequence" },
        { id + count1 + tlv("1003", without("1104")), "missing logical_clock" },
        { id + count1 + tlv("1003", without("1105")), "missing event_type" },
        { id + count1 + tlv("1003", without("1106")), "missing entity_type" },
        { id + count1 + tlv("1003", without("1107")), "missing entity_id" },
        { id + count1 + tlv("1003", without("1108")), "missing created_at" },
        { id + count1 + tlv("1003", without("1109")), "missing payload" },
        { id + count1 + tlv("1003", without("1109") + tlv("1109", "")), "accepted" },
        // Type codes are the intake's business, not the parser's.
        { id + count1 + tlv("1003", without("1105") + tlv("1105", "0009")), "accepted" },
        { id + count1 + tlv("1003", without("1106") + tlv("1106", "02")), "accepted" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(error_of(parse_sync_message(from_hex(c.body))), c.error);
    }
}

TEST(SyncAck, body_and_frame_match_their_golden_bytes_and_sizes)
{
    // Two different outcomes, so both the codes, 00 and 02, and the order of the entries are fixed
    // by the bytes below.
    std::vector<AckOutcome> outcomes {
        { counting<WireId>(0x01), IngestOutcome::Accepted },
        { counting<WireId>(0x11), IngestOutcome::Rejected },
    };
    Bytes body = encode_sync_ack_body(MESSAGE_ID, outcomes);
    EXPECT_EQ(encode_hex(body),
        tlv("1201", ID16) + tlv("1202", "00000002")
            + tlv("1203", tlv("1211", "0102030405060708090a0b0c0d0e0f10") + tlv("1212", "00"))
            + tlv("1203", tlv("1211", "1112131415161718191a1b1c1d1e1f20") + tlv("1212", "02")));
    // The body has 22 bytes for the id and 10 for the count, and each outcome adds 6 + 22 + 7 =
    // 35. Sealing adds 46, hence 78. Two outcomes give 102 and 148 bytes.
    for (std::size_t n : { 0u, 1u, 2u, 5u }) {
        std::vector<AckOutcome> many(n, outcomes[0]);
        EXPECT_EQ(encode_sync_ack_body(MESSAGE_ID, many).size(), 32 + 35 * n);
        EXPECT_EQ(encode_sync_ack(KEY, NONCE, MESSAGE_ID, many)->size(), 78 + 35 * n);
    }
    auto frame = encode_sync_ack(KEY, NONCE, MESSAGE_ID, outcomes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(encode_hex(ByteView(*frame).last(16)), "19f8518b83255bdc6df155bb48bd21a0");
    auto decoded = decode_sync_ack(KEY, *frame);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->acknowledged_message_id, MESSAGE_ID);
    EXPECT_EQ(decoded->outcomes, outcomes);
}

TEST(SyncAck, decoder_refuses_faults_with_their_texts)
{
    std::string const id = tlv("1201", ID16);
    std::string const count1 = tlv("1202", "00000001");
    std::string const event = tlv("1211", ID16);
    std::string const ok = tlv("1212", "01");
    struct Case {
        std::string body;
        std::string_view error;
    };
    // Fields may come in any order, inside an outcome too. Most texts tell the level of the fault:
    // SYNC_ACK for the message, SYNC_ACK outcome for an entry. Codes 00 to 02 are in use and 03 is
    // refused. In the last case the count says 1 and no entry follows, which is not taken as an
    // empty list.
    Case const cases[] = {
        { id + count1 + tlv("1203", event + ok), "accepted" },
        { count1 + tlv("1203", ok + event) + id, "accepted" },
        { id + "0000", "SYNC_ACK: truncated TLV header" },
        { id + "12020000000400", "SYNC_ACK: truncated TLV value" },
        { id + id, "SYNC_ACK: duplicate acknowledged_message_id" },
        { tlv("1201", ID16 + "00"), "SYNC_ACK: acknowledged_message_id must be 16 bytes" },
        { id + count1 + count1, "SYNC_ACK: duplicate outcome_count" },
        { id + tlv("1202", "0001"), "SYNC_ACK: outcome_count must be u32" },
        { id + count1 + tlv("1203", "1211"), "SYNC_ACK outcome: truncated TLV header" },
        { id + count1 + tlv("1203", "121100000010"), "SYNC_ACK outcome: truncated TLV value" },
        { id + count1 + tlv("1203", event + event + ok), "SYNC_ACK outcome: duplicate event_id" },
        { id + count1 + tlv("1203", tlv("1211", "00") + ok), "SYNC_ACK outcome: event_id must be 16 bytes" },
        { id + count1 + tlv("1203", event + ok + ok), "SYNC_ACK outcome: duplicate outcome" },
        { id + count1 + tlv("1203", event + tlv("1212", "0000")), "SYNC_ACK outcome: outcome must be u8" },
        { id + count1 + tlv("1203", event + tlv("1212", "03")), "unknown ACK outcome 0x03" },
        { id + count1 + tlv("1203", event + tlv("1213", "")), "SYNC_ACK outcome: unknown field 0x1213" },
        { id + count1 + tlv("1203", ""), "SYNC_ACK outcome: missing event_id" },
        { id + count1 + tlv("1203", event), "SYNC_ACK outcome: missing outcome" },
        { id + count1 + tlv("1204", ""), "SYNC_ACK: unknown field type 0x1204" },
        { count1, "SYNC_ACK: missing acknowledged_message_id" },
        { id, "SYNC_ACK: missing outcome_count" },
        { id + count1, "SYNC_ACK: outcome_count 1 does not match 0 outcome records" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        // Each body is sealed with the key used to open it, so decryption succeeds and the refusal
        // comes from the body decoder.
        auto frame = seal_envelope(SyncMessageType::SyncAck, KEY, NONCE, from_hex(c.body));
        ASSERT_TRUE(frame);
        EXPECT_EQ(error_of(decode_sync_ack(KEY, *frame)), c.error);
    }
    // The envelope's own texts come through unchanged.
    auto message = *seal_sync_message(KEY, NONCE, MESSAGE_ID, {});
    EXPECT_EQ(error_of(decode_sync_ack(KEY, message)), "unexpected message type 0x0010, expected 0x0011");
    auto ack = *encode_sync_ack(KEY, NONCE, MESSAGE_ID, {});
    EXPECT_EQ(error_of(decode_sync_ack(counting<SessionKey>(0), ack)), "decryption failed");
}
