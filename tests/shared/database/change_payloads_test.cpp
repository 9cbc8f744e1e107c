/*
 * Fixes the byte format of synchronization payloads from both sides. A record is a two-byte tag, a
 * four-byte length and the value, with numbers big-endian; a text value starts with a four-byte
 * length of its own, so its record length is the text length plus 4. Encoder tests compare whole
 * payloads with bytes written by hand. Decoder tests assemble sound and damaged payloads from
 * small builder functions and compare the exact error texts. A round trip then joins the two sides
 * and shows that absent and empty values stay apart.
 */
#include "database/change_payloads.h"
#include "reference_payloads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnu {
namespace {

using test::encode_debtor_created_payload;
using test::encode_action_created_payload;
using test::encode_communication_logged_payload;
using test::decode_debtor_created;
using test::decode_action_created;
using test::decode_communication_logged;

// Byte strings below are written out by hand from the layout (tag, length, then a text's own
// length and bytes), not produced by the code under test.
Bytes ascii(std::string const& text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in the given order and adds nothing, so an expected payload can be laid out
// record by record. The lengths inside the parts must already be right.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(SyncPayloads, debtor_created_writes_name_as_thirteen_bytes)
{
    // The name takes 2 bytes of tag, 4 of record length, 4 of text length and 3 of text, 13 in
    // all, and its record length is 4 + 3 = 7. The empty surname is still written, as a record of
    // length 4 with a zero prefix, while the three absent values leave no bytes.
    Bytes expected { 0x20, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 'A', 'n', 'n', 0x20, 0x02, 0x00, 0x00,
        0x00, 0x04, 0x00, 0x00, 0x00, 0x00 };
    EXPECT_EQ(encode_debtor_created_payload("Ann", "", std::nullopt, std::nullopt, std::nullopt), expected);
}

TEST(SyncPayloads, debtor_created_writes_every_given_value_in_tag_order)
{
    // The record length grows with the text: 5 for one byte, 6 for two, 7 for three.
    Bytes expected = cat({
        { 0x20, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'A' },
        { 0x20, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 'B', 'c' },
        { 0x20, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 'a', '@', 'b' },
        { 0x20, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, '5' },
        { 0x20, 0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, '{', '}' },
    });
    EXPECT_EQ(encode_debtor_created_payload("A", "Bc", "a@b", "5", "{}"), expected);
}

// An absent email leaves no 0x2003 record at all, while the empty phone is written as 0x2004 with
// length 4 and a zero prefix. The reader can thus tell an unset value from one set to nothing.
TEST(SyncPayloads, debtor_created_leaves_out_absent_values_but_keeps_empty_texts)
{
    Bytes expected = cat({
        { 0x20, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'A' },
        { 0x20, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'B' },
        { 0x20, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 },
        { 0x20, 0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, '{', '}' },
    });
    EXPECT_EQ(encode_debtor_created_payload("A", "B", std::nullopt, "", "{}"), expected);
}

TEST(SyncPayloads, text_lengths_count_utf8_bytes)
{
    // "é" is two bytes in UTF-8.
    Bytes expected = cat({
        { 0x20, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0xC3, 0xA9 },
        { 0x20, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 },
    });
    // One character, but a prefix of 2 and a record length of 6. The escapes spell out the two
    // bytes, so the test does not depend on the encoding of the source file.
    EXPECT_EQ(encode_debtor_created_payload("\xC3\xA9", "", std::nullopt, std::nullopt, std::nullopt), expected);
}

// Each change is an outer 0x3001 record that holds a 0x3011 record for the name and a 0x3012
// record for the value. A field without a value still has its 0x3012 record, with length 0.
TEST(SyncPayloads, entity_update_sorts_by_name_and_writes_no_value_as_empty_record)
{
    // (surname, "B") and (email, no value): 61 bytes, email first.
    Bytes expected = cat({
        { 0x30, 0x01, 0x00, 0x00, 0x00, 0x15 },
        { 0x30, 0x11, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05 },
        ascii("email"),
        { 0x30, 0x12, 0x00, 0x00, 0x00, 0x00 },
        { 0x30, 0x01, 0x00, 0x00, 0x00, 0x1C },
        { 0x30, 0x11, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x07 },
        ascii("surname"),
        { 0x30, 0x12, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'B' },
    });
    // The email change holds a name record of 15 bytes and an empty value record of 6, so its
    // length is 21 (0x15). The surname change holds 17 + 11 = 28 (0x1C). With two outer headers of
    // 6 bytes this makes 27 + 34 = 61.
    ASSERT_EQ(expected.size(), 61u);
    std::vector<FieldChange> changes { { "surname", "B" }, { "email", std::nullopt } };
    EXPECT_EQ(encode_entity_update_payload(changes), expected);
    // The caller's list keeps its order.
    EXPECT_EQ(changes[0].field_name, "surname");
}

// The two forms differ by the four bytes of the text prefix. Empty text gives a value record of 10
// bytes and an outer length of 15 + 10 = 25 (0x19); no value gives 6 bytes and 15 + 6 = 21 (0x15).
TEST(SyncPayloads, entity_update_keeps_empty_text_apart_from_no_value)
{
    Bytes expected = cat({
        { 0x30, 0x01, 0x00, 0x00, 0x00, 0x19 },
        { 0x30, 0x11, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05 },
        ascii("phone"),
        { 0x30, 0x12, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 },
    });
    EXPECT_EQ(encode_entity_update_payload({ { "phone", "" } }), expected);

    Bytes no_value = cat({
        { 0x30, 0x01, 0x00, 0x00, 0x00, 0x15 },
        { 0x30, 0x11, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x05 },
        ascii("phone"),
        { 0x30, 0x12, 0x00, 0x00, 0x00, 0x00 },
    });
    EXPECT_EQ(encode_entity_update_payload({ { "phone", std::nullopt } }), no_value);
}

TEST(SyncPayloads, entity_update_orders_names_by_bytes_prefix_first_and_stably)
{
    // Builds one expected change record. Each length is squeezed into its lowest byte, so this
    // works only while the whole body stays below 256 bytes, as it does with the short names and
    // values here.
    auto record = [](std::string const& name, std::string const& value) {
        Bytes body = cat({ { 0x30, 0x11, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(name.size() + 4), 0x00, 0x00, 0x00,
                               static_cast<std::uint8_t>(name.size()) },
            ascii(name),
            { 0x30, 0x12, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(value.size() + 4), 0x00, 0x00, 0x00,
                static_cast<std::uint8_t>(value.size()) },
            ascii(value) });
        // The body is built first because its size belongs in the outer header.
        return cat({ { 0x30, 0x01, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(body.size()) }, body });
    };
    // "Z" (0x5A) sorts before "a" (0x61); "ab" after its prefix "a"; equal names keep input order;
    // a byte above 0x7F sorts after every ASCII letter.
    std::vector<FieldChange> changes {
        { "ab", "1" },
        { "\xC3\xA9", "2" },
        { "a", "3" },
        { "Z", "4" },
        { "a", "5" },
    };
    // The encoder keeps both entries named "a" and neither merges nor refuses them. The decoder
    // does refuse a repeated name, so a caller must list each field once if the payload is to be
    // read back.
    Bytes expected
        = cat({ record("Z", "4"), record("a", "3"), record("a", "5"), record("ab", "1"), record("\xC3\xA9", "2") });
    // The order depends on comparing bytes as unsigned numbers. Where char is signed, 0xC3 is
    // negative and a plain comparison would put that name first.
    EXPECT_EQ(encode_entity_update_payload(changes), expected);
}

// The decoder refuses an empty ENTITY_UPDATED payload, so a caller with no changes has nothing
// that it could usefully log.
TEST(SyncPayloads, entity_update_of_no_changes_is_empty) { EXPECT_TRUE(encode_entity_update_payload({}).empty()); }

TEST(SyncPayloads, action_created_writes_all_seven_records_in_tag_order)
{
    // The date has 10 bytes, which gives a record length of 14 (0x0E). The empty description
    // counts as given and keeps its record.
    Bytes expected = cat({
        { 0x40, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'd' },
        { 0x40, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 'C', 'A', 'L', 'L' },
        { 0x40, 0x03, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x07, 'P', 'E', 'N', 'D', 'I', 'N', 'G' },
        { 0x40, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'u' },
        { 0x40, 0x05, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x0A, '2', '0', '2', '4', '-', '0', '6', '-', '0',
            '1' },
        { 0x40, 0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 },
        { 0x40, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, '{', '}' },
    });
    EXPECT_EQ(encode_action_created_payload("d", "CALL", "PENDING", "u", "2024-06-01", "", "{}"), expected);
}

// Tags belong to fields, not to positions: with the three optional values absent, 0x4007 follows
// 0x4003 directly. The data text is written even when empty, as a record of length 4.
TEST(SyncPayloads, action_created_leaves_out_absent_optionals_but_always_writes_data)
{
    Bytes expected = cat({
        { 0x40, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'd' },
        { 0x40, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'T' },
        { 0x40, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'S' },
        { 0x40, 0x07, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 },
    });
    EXPECT_EQ(encode_action_created_payload("d", "T", "S", std::nullopt, std::nullopt, std::nullopt, ""), expected);
}

TEST(SyncPayloads, communication_logged_writes_duration_only_when_given)
{
    // The records shared by both payloads below. The empty content at 0x5004 is part of them,
    // because the content is written even when it has no text.
    Bytes head = cat({
        { 0x50, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 'd' },
        { 0x50, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 'C', 'A', 'L', 'L' },
        { 0x50, 0x03, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x07, 'I', 'N', 'B', 'O', 'U', 'N', 'D' },
        { 0x50, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00 },
    });
    // The duration travels as decimal text and not as a binary number: "-45" takes three bytes
    // after its prefix, so the record length is 7.
    Bytes duration { 0x50, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, '-', '4', '5' };
    Bytes author { 0x50, 0x06, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 'u', '1' };

    // The two results differ only by the 13 bytes of the duration record; the author follows in
    // both with its own tag.
    EXPECT_EQ(
        encode_communication_logged_payload("d", "CALL", "INBOUND", "", "-45", "u1"), cat({ head, duration, author }));
    EXPECT_EQ(
        encode_communication_logged_payload("d", "CALL", "INBOUND", "", std::nullopt, "u1"), cat({ head, author }));
}

TEST(SyncPayloads, lengths_above_one_byte_are_big_endian)
{
    std::string long_text(300, 'x');  // 300 = 0x012C, record length 304 = 0x0130
    auto payload = encode_communication_logged_payload("", "", "", long_text, std::nullopt, "");
    // Records 0x5001..0x5003 of empty texts take 10 bytes each.
    ASSERT_EQ(payload.size(), 3u * 10 + 310 + 10);
    // Offset 30 skips the three empty records, and the next ten bytes are the tag, record length
    // and text length of the long text. The size check above is fatal, so these iterators cannot
    // run past the end of a payload that is too short.
    Bytes header(payload.begin() + 30, payload.begin() + 40);
    EXPECT_EQ(header, (Bytes { 0x50, 0x04, 0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x01, 0x2C }));
}

// Decoders. Payloads are built from hand-written TLV pieces, so damaged forms can be made.
Bytes tlv(std::uint16_t tag, Bytes const& value)
{
    // Each cast keeps the lowest byte of the shifted number, which writes tag and length with the
    // highest byte first. The length is always the true size of the value, so a damaged record is
    // made by passing a faulty value or by cutting the result.
    Bytes out { std::uint8_t(tag >> 8), std::uint8_t(tag), std::uint8_t(value.size() >> 24),
        std::uint8_t(value.size() >> 16), std::uint8_t(value.size() >> 8), std::uint8_t(value.size()) };
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Puts a four-byte big-endian length before the bytes. Texts and credential values carry this
// inside their record, in addition to the length that tlv writes.
Bytes prefixed(Bytes const& bytes)
{
    return cat({ { std::uint8_t(bytes.size() >> 24), std::uint8_t(bytes.size() >> 16), std::uint8_t(bytes.size() >> 8),
                     std::uint8_t(bytes.size()) },
        bytes });
}

// For example, text(0x2001, "Ann") gives record length 7, prefix 3 and then the three letters, the
// same 13 bytes that the first encoder test expects.
Bytes text(std::uint16_t tag, std::string const& value) { return tlv(tag, prefixed(ascii(value))); }
// A number is stored as eight plain bytes without an inner length, so the whole record takes 6 + 8
// = 14 bytes.
Bytes u64(std::uint16_t tag, std::uint64_t value)
{
    Bytes bytes;
    // The shift runs 56, 48 and so on down to 0, highest byte first. It must be signed, since the
    // loop ends when it reaches -8.
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(std::uint8_t(value >> shift));
    return tlv(tag, bytes);
}
// Builds one change as the encoder writes it. No value becomes an empty 0x3012 record, while an
// empty text keeps its four-byte zero prefix.
Bytes change(std::string const& name, std::optional<std::string> const& value)
{
    return tlv(0x3001, cat({ text(0x3011, name), value ? text(0x3012, *value) : tlv(0x3012, {}) }));
}

// Names the decoder for a table entry. The decoders return results of different types, so a single
// function pointer type could not hold them all.
enum class Decoder { Debtor, Action, Communication, Enabled, Disabled, Replaced, Updated };

// The decoder's error text, or "" when the payload decodes.
std::string decode_error(Decoder decoder, Bytes const& payload)
{
    // The lambda is generic because each decoder has its own result type; only the success test
    // and the error text are common to them.
    auto error_of = [](auto const& result) { return result ? std::string() : result.error(); };
    switch (decoder) {
    case Decoder::Debtor:
        return error_of(decode_debtor_created(payload));
    case Decoder::Action:
        return error_of(decode_action_created(payload));
    case Decoder::Communication:
        return error_of(decode_communication_logged(payload));
    case Decoder::Enabled:
        return error_of(decode_connector_enabled(payload));
    case Decoder::Disabled:
        return error_of(decode_connector_disabled(payload));
    case Decoder::Replaced:
        return error_of(decode_connector_credential_replaced(payload));
    case Decoder::Updated:
        return error_of(decode_entity_updated(payload));
    }
    // Reached only for a value outside the enum. The text equals no expected error, so such an
    // entry would fail its check.
    return "?";
}

// The smallest debtor payload that decodes, holding just the two required texts. Cases that append
// a record to it therefore fail because of that record and not because of a missing field.
Bytes const DEBTOR = cat({ text(0x2001, "Ann"), text(0x2002, "Lee") });
// A complete connector payload. Its time is the last record and takes 14 bytes, which the case
// with a 7-byte time cuts off and replaces.
Bytes const ENABLED
    = cat({ text(0x6001, "resend"), text(0x6002, "TIER1"), text(0x6003, "key"), text(0x6004, "{}"), u64(0x6005, 7) });

// Each event type accepts its own set of tags, even where the numbers are shared: 0x6002 is the
// tier when a connector is enabled but an unknown field when it is disabled or its credential
// replaced.
TEST(SyncPayloadDecoders, refuse_every_damaged_form_with_its_text)
{
    struct Case {
        char const* what;
        Decoder decoder;
        // Some payloads hold more than one fault, and the expected text then shows which check
        // comes first. Tag 0x2009 given twice is reported as unknown, not as a duplicate, and a
        // bad credential prefix is reported although the tier is missing too. Missing fields are
        // thus looked for after the records have been read, in a fixed order that starts with the
        // name for a debtor.
        Bytes payload;
        // Compared as a whole, so a change of wording in a decoder fails this test.
        std::string error;
    };
    // Four of the six header bytes: the tag is complete, but the length stops halfway.
    Bytes const truncated_header = { 0x20, 0x01, 0x00, 0x00 };
    // Without its last byte the surname record still announces 7 bytes but holds only 6.
    Bytes const cut_value = Bytes(DEBTOR.begin(), DEBTOR.end() - 1);
    // An empty record means "absent" for an optional field but is an error for a required text,
    // which needs at least its prefix. It also counts as seen, so a second 0x2003 is a duplicate.
    // The bytes 0xc0 0xaf are a two-byte spelling of a one-byte character, and 0xed 0xa0 0x80
    // encodes a surrogate; UTF-8 forbids both. Records nested in a change go through the same
    // checks: the cut one is complete outside, but its inner header announces 9 bytes that are not
    // there.
    Case const cases[] {
        { "empty debtor", Decoder::Debtor, {}, "missing required DEBTOR_CREATED field: name" },
        { "empty action", Decoder::Action, {}, "missing required ACTION_CREATED field: debtor_id" },
        { "empty communication", Decoder::Communication, {}, "missing required field: debtor_id" },
        { "empty enabled", Decoder::Enabled, {}, "missing required field: connector_code" },
        { "empty disabled", Decoder::Disabled, {}, "missing required field: connector_code" },
        { "empty replaced", Decoder::Replaced, {}, "missing required field: connector_code" },
        { "empty update", Decoder::Updated, {}, "ENTITY_UPDATED must carry at least one change" },
        { "surname only", Decoder::Debtor, text(0x2002, "Lee"), "missing required DEBTOR_CREATED field: name" },
        { "name only", Decoder::Debtor, text(0x2001, "Ann"), "missing required DEBTOR_CREATED field: surname" },
        { "required text empty TLV", Decoder::Debtor, cat({ tlv(0x2001, {}), text(0x2002, "Lee") }),
            "string value too short for length prefix" },
        { "optional twice", Decoder::Debtor, cat({ DEBTOR, tlv(0x2003, {}), text(0x2003, "a@b") }),
            "duplicate field type 0x2003" },
        { "unknown debtor tag", Decoder::Debtor, cat({ DEBTOR, text(0x2006, "x") }),
            "unknown DEBTOR_CREATED field type 0x2006" },
        { "tag 1", Decoder::Debtor, cat({ DEBTOR, text(0x0001, "x") }), "unknown DEBTOR_CREATED field type 0x0001" },
        { "duplicate before unknown", Decoder::Debtor, cat({ text(0x2009, "x"), text(0x2009, "x") }),
            "unknown DEBTOR_CREATED field type 0x2009" },
        { "prefix mismatch", Decoder::Debtor, cat({ tlv(0x2001, { 0, 0, 0, 2, 'A' }), text(0x2002, "L") }),
            "string value length prefix mismatch" },
        { "not UTF-8", Decoder::Debtor, cat({ tlv(0x2001, { 0, 0, 0, 1, 0xff }), text(0x2002, "L") }),
            "string value is not valid UTF-8" },
        { "overlong UTF-8", Decoder::Debtor, cat({ tlv(0x2001, { 0, 0, 0, 2, 0xc0, 0xaf }), text(0x2002, "L") }),
            "string value is not valid UTF-8" },
        { "surrogate in UTF-8", Decoder::Debtor,
            cat({ tlv(0x2001, { 0, 0, 0, 3, 0xed, 0xa0, 0x80 }), text(0x2002, "L") }),
            "string value is not valid UTF-8" },
        { "truncated header", Decoder::Debtor, cat({ DEBTOR, truncated_header }), "truncated TLV header" },
        { "cut value", Decoder::Debtor, cut_value, "truncated TLV value" },
        { "action without status", Decoder::Action, cat({ text(0x4001, "d"), text(0x4002, "CALL") }),
            "missing required ACTION_CREATED field: status" },
        { "communication without author", Decoder::Communication,
            cat({ text(0x5001, "d"), text(0x5002, "CALL"), text(0x5003, "INBOUND"), text(0x5004, "") }),
            "missing required field: created_by" },
        { "unknown communication tag", Decoder::Communication, text(0x5007, "x"),
            "unknown COMMUNICATION_LOGGED field type 0x5007" },
        { "7-byte enabled_at", Decoder::Enabled,
            cat({ Bytes(ENABLED.begin(), ENABLED.end() - 14), tlv(0x6005, { 0, 0, 0, 0, 0, 0, 7 }) }),
            "expected 8 bytes for u64" },
        { "enabled without tier", Decoder::Enabled,
            cat({ text(0x6001, "c"), text(0x6003, "k"), text(0x6004, "{}"), u64(0x6005, 1) }),
            "missing required field: tier" },
        { "credential prefix short", Decoder::Enabled, cat({ text(0x6001, "c"), tlv(0x6003, { 0, 0, 0 }) }),
            "bytes value too short for length prefix" },
        { "credential prefix mismatch", Decoder::Enabled, cat({ text(0x6001, "c"), tlv(0x6003, { 0, 0, 0, 5, 1 }) }),
            "bytes value length prefix mismatch" },
        { "disabled with tier", Decoder::Disabled, cat({ text(0x6001, "c"), text(0x6002, "TIER1") }),
            "unknown CONNECTOR_DISABLED field type 0x6002" },
        { "disabled without time", Decoder::Disabled, text(0x6001, "c"), "missing required field: disabled_at" },
        { "replaced with tier", Decoder::Replaced, cat({ text(0x6001, "c"), text(0x6002, "TIER1") }),
            "unknown CONNECTOR_CREDENTIAL_REPLACED field type 0x6002" },
        { "replaced without time", Decoder::Replaced, cat({ text(0x6001, "c"), text(0x6003, "k"), text(0x6004, "") }),
            "missing required field: replaced_at" },
        { "update out of order", Decoder::Updated, cat({ change("b", "1"), change("a", "1") }),
            "ENTITY_UPDATED change records out of order" },
        { "update prefix after longer", Decoder::Updated, cat({ change("ab", "1"), change("a", "1") }),
            "ENTITY_UPDATED change records out of order" },
        { "update repeated name", Decoder::Updated, cat({ change("a", "1"), change("a", "2") }),
            "duplicate field_name in ENTITY_UPDATED: a" },
        { "update empty record", Decoder::Updated, tlv(0x3001, {}), "missing field_name in change" },
        { "update two names", Decoder::Updated, tlv(0x3001, cat({ text(0x3011, "a"), text(0x3011, "b") })),
            "duplicate field_name in change" },
        { "update two values", Decoder::Updated,
            tlv(0x3001, cat({ text(0x3011, "a"), tlv(0x3012, {}), tlv(0x3012, {}) })),
            "duplicate field_value in change" },
        { "update unknown inner tag", Decoder::Updated, tlv(0x3001, cat({ text(0x3011, "a"), text(0x3013, "b") })),
            "unknown change record field type 0x3013" },
        { "update unknown top tag", Decoder::Updated, cat({ change("a", "1"), text(0x2001, "x") }),
            "unknown ENTITY_UPDATED field type 0x2001" },
        { "update cut record", Decoder::Updated, tlv(0x3001, { 0x30, 0x11, 0, 0, 0, 9 }), "truncated TLV value" },
        { "update name not UTF-8", Decoder::Updated, tlv(0x3001, tlv(0x3011, { 0, 0, 0, 1, 0x80 })),
            "string value is not valid UTF-8" },
    };
    for (auto const& c : cases) {
        // All cases run in one test, so the trace names the entry that failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_error(c.decoder, c.payload), c.error);
    }
}

// The hand-written bytes fix each side on its own; this test shows that both agree. Absent values
// must come back as nullopt and empty texts as empty texts.
TEST(SyncPayloadDecoders, read_what_the_encoders_write)
{
    auto debtor = decode_debtor_created(encode_debtor_created_payload("Ann", "Lee", "a@b", std::nullopt, "{}"));
    // The check is fatal, so the fields below are not read from a failed result.
    ASSERT_TRUE(debtor) << debtor.error();
    EXPECT_EQ(debtor->name, "Ann");
    EXPECT_EQ(debtor->surname, "Lee");
    EXPECT_EQ(debtor->email, "a@b");
    EXPECT_EQ(debtor->phone, std::nullopt);
    EXPECT_EQ(debtor->data_json, "{}");

    auto action = decode_action_created(
        encode_action_created_payload("d1", "CALL", "PENDING", std::nullopt, "2024-01-02", "", "{\"k\":1}"));
    ASSERT_TRUE(action) << action.error();
    EXPECT_EQ(action->debtor_id, "d1");
    EXPECT_EQ(action->assigned_to, std::nullopt);
    EXPECT_EQ(action->due_date, "2024-01-02");
    EXPECT_EQ(action->description, "");  // an encoded empty text keeps its prefix: present
    EXPECT_EQ(action->data_json, "{\"k\":1}");

    auto communication = decode_communication_logged(
        encode_communication_logged_payload("d1", "CALL", "OUTBOUND", "", "-15", "user-1"));
    ASSERT_TRUE(communication) << communication.error();
    EXPECT_EQ(communication->content, "");
    // The duration comes back as the same text, sign included, and is not turned into a number.
    EXPECT_EQ(communication->duration, "-15");
    EXPECT_EQ(communication->created_by, "user-1");

    // Given as surname, email, name, the changes come back in the encoder's order: email, name,
    // surname.
    std::vector<FieldChange> changes { { "surname", "B" }, { "email", std::nullopt }, { "name", "" } };
    auto updated = decode_entity_updated(encode_entity_update_payload(changes));
    ASSERT_TRUE(updated) << updated.error();
    ASSERT_EQ(updated->size(), 3u);
    EXPECT_EQ((*updated)[0].field_name, "email");
    EXPECT_EQ((*updated)[0].field_value, std::nullopt);
    EXPECT_EQ((*updated)[1].field_name, "name");
    EXPECT_EQ((*updated)[1].field_value, "");  // the empty text is not "no value"
    EXPECT_EQ((*updated)[2].field_value, "B");
}

TEST(SyncPayloadDecoders, accept_fields_in_any_order_and_empty_optionals_as_absent)
{
    // The fields of a debtor may come in any order, unlike the change records of an update, which
    // must be sorted. The empty 0x2004 record reads as no phone.
    auto reordered = decode_debtor_created(cat({ text(0x2002, "Lee"), tlv(0x2004, {}), text(0x2001, "Ann") }));
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(reordered->name, "Ann");
    EXPECT_EQ(reordered->phone, std::nullopt);

    // The encoder writes the data record even for an empty text, but the decoder does not insist
    // on it and reports missing data as no value.
    auto without_data
        = decode_action_created(cat({ text(0x4003, "PENDING"), text(0x4001, "d"), text(0x4002, "TASK") }));
    ASSERT_TRUE(without_data) << without_data.error();
    EXPECT_EQ(without_data->data_json, std::nullopt);

    auto enabled = decode_connector_enabled(ENABLED);
    ASSERT_TRUE(enabled) << enabled.error();
    // The credential is handed out as plain bytes with its length prefix removed.
    EXPECT_EQ(enabled->credential_value, ascii("key"));
    EXPECT_EQ(enabled->enabled_at, 7u);

    // The largest unsigned 64-bit number must survive unchanged; read as a signed value it would
    // become -1.
    auto disabled = decode_connector_disabled(cat({ u64(0x6006, 0xfffffffffffffffful), text(0x6001, "c") }));
    ASSERT_TRUE(disabled) << disabled.error();
    EXPECT_EQ(disabled->disabled_at, 0xfffffffffffffffful);

    // The accepted counterpart of the refused order "ab", "a": a name that begins another one
    // comes first.
    auto prefix_first = decode_entity_updated(cat({ change("a", "1"), tlv(0x3001, text(0x3011, "ab")) }));
    ASSERT_TRUE(prefix_first) << prefix_first.error();
    EXPECT_EQ((*prefix_first)[1].field_value, std::nullopt);  // no 0x3012 at all: no value
}

}
}
