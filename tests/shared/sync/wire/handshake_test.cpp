/*
 * Holds the handshake to fixed bytes, from the encoded messages to the keys and proofs drawn from
 * them. The order is hello, reply with a proof, confirm with a proof, then a session-established
 * frame sealed under the session key. Both proofs use a key derived from ORG_KEY, while the
 * session key comes from ORG_KEY with both nonces, the organization id and both device ids. Tests
 * share the two field builders, so a changed byte there shifts the golden values too.
 */
#include "sync/wire/handshake.h"

#include "wire_hex.h"

#include <gtest/gtest.h>

using namespace tarnu;
using namespace tarnu::wire;
using namespace tarnu::test;

namespace {

// Fixed inputs of the golden vectors (the expected keys and tags were computed separately
// from the construction: HKDF-SHA256 and HMAC-SHA256 over the documented layouts).
OrganizationKey const ORG_KEY = counting<OrganizationKey>(0x00);

HandshakeFields initiator_fields()
{
    HandshakeFields fields;
    fields.organization_id = "org-demo";
    auto device = counting<std::array<std::uint8_t, 16>>(0x10);
    fields.device_id.assign(device.begin(), device.end());
    fields.nonce = counting<Nonce>(0xa0);
    return fields;
}

HandshakeFields responder_fields()
{
    HandshakeFields fields;
    fields.organization_id = "org-demo";
    auto device = counting<std::array<std::uint8_t, 16>>(0x20);
    fields.device_id.assign(device.begin(), device.end());
    fields.nonce = counting<Nonce>(0xc0);
    return fields;
}

// The 34 in the value length is 2 for the version, 4 for each of the two length prefixes and 24
// for the nonce. With 8 and 16 for the ids that gives 58 = 0x3a.
constexpr std::string_view HELLO_HEX = "0002"
                                       "0000003a"  // type 2, value 34 + 8 + 16
                                       "0001"      // version
                                       "00000008"
                                       "6f72672d64656d6f"  // "org-demo"
                                       "00000010"
                                       "101112131415161718191a1b1c1d1e1f"                   // device id
                                       "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7";  // nonce

// These three values depend on ORG_KEY, the fields of both parties, the labels and the layouts.
// After a change to any of them they have to be worked out again apart from the code under test,
// since copying its output would prove nothing.
constexpr std::string_view REPLY_PROOF = "833e3b3a6492f4ff99e5e916bded86fc1beded236a58c2c26c17b580cf37cde3";
constexpr std::string_view CONFIRM_PROOF = "eae02802f680d25da0e72cd44880849e42f9c9b97fc49390f233142259bbe90b";
constexpr std::string_view SESSION_KEY = "fb234c25ccec984241db62ca00562c4269ed0129e1ca7b72c9b5aa07b4c66052";

// Success becomes the word "accepted", so a table can hold good and bad input in one error column.
template <typename T> std::string error_of(Result<T> const& result) { return result ? "accepted" : result.error(); }

}

TEST(Handshake, labels_are_padded_ascii_of_their_fixed_lengths)
{
    // The underscores count as part of a label. The reply label opens the transcript with its
    // padding in place, so peers that differ in a single underscore would compute different
    // proofs.
    EXPECT_EQ(encode_hex(as_bytes(HANDSHAKE_KEY_LABEL)), "7461726e752f68616e647368616b652d6b65795f5f5f");
    EXPECT_EQ(HANDSHAKE_KEY_LABEL.size(), 22u);
    EXPECT_EQ(SESSION_KEY_LABEL, "tarnu/session-key___");
    EXPECT_EQ(SESSION_KEY_LABEL.size(), 20u);
    EXPECT_EQ(REPLY_PROOF_LABEL, "tarnu/handshake-reply-proof_");
    EXPECT_EQ(REPLY_PROOF_LABEL.size(), 28u);
    EXPECT_EQ(CONFIRM_PROOF_LABEL, "tarnu/handshake-confirm-proof_");
    EXPECT_EQ(CONFIRM_PROOF_LABEL.size(), 30u);
}

TEST(Handshake, messages_match_their_golden_bytes)
{
    EXPECT_EQ(encode_hex(encode_hello(initiator_fields())), encode_hex(from_hex(HELLO_HEX)));
    ProofTag proof = counting<ProofTag>(0xe0);
    // A reply is laid out like a hello with the 32-byte proof behind the nonce: 58 + 32 = 90 =
    // 0x5a.
    EXPECT_EQ(encode_hex(encode_reply(responder_fields(), proof)),
        "0003"
        "0000005a"
        "0001"
        "00000008"
        "6f72672d64656d6f"
        "00000010"
        "202122232425262728292a2b2c2d2e2f"
        "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7"
        "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_EQ(encode_hex(encode_confirm(proof)),
        "000400000020"
        "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(Handshake, transcript_keys_and_proofs_match_their_golden_values)
{
    auto initiator = initiator_fields();
    auto responder = responder_fields();
    HandshakeParties parties { initiator, responder };

    // The transcript is not the wire form: lengths take two bytes here instead of four, and the
    // version stands once in front of both parties. The initiator's fields go before the
    // responder's, so both peers must build it in role order, not as self and other.
    auto transcript = handshake_transcript(REPLY_PROOF_LABEL, SYNC_PROTOCOL_VERSION, parties);
    ASSERT_TRUE(transcript);
    EXPECT_EQ(encode_hex(*transcript),
        encode_hex(as_bytes(REPLY_PROOF_LABEL))
            + "0001"
              "0008"
              "6f72672d64656d6f"
              "0010"
              "101112131415161718191a1b1c1d1e1f"
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7"
              "0008"
              "6f72672d64656d6f"
              "0010"
              "202122232425262728292a2b2c2d2e2f"
              "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7");

    auto handshake_key = derive_handshake_key(ORG_KEY);
    ASSERT_TRUE(handshake_key);
    EXPECT_EQ(encode_hex(*handshake_key), "788dc176ea612d55787ebb01c01b2660bdb1deaa639100f4049087a0d77feb16");
    // Both proofs use one key, version and pair of parties, yet the tags differ, so a reply proof
    // cannot serve as a confirm proof.
    EXPECT_EQ(encode_hex(*reply_proof_tag(*handshake_key, SYNC_PROTOCOL_VERSION, parties)), REPLY_PROOF);
    EXPECT_EQ(encode_hex(*confirm_proof_tag(*handshake_key, SYNC_PROTOCOL_VERSION, parties)), CONFIRM_PROOF);

    // The session key is drawn straight from ORG_KEY, not from the handshake key above.
    auto session = derive_session_key(
        ORG_KEY, initiator.nonce, responder.nonce, "org-demo", initiator.device_id, responder.device_id);
    ASSERT_TRUE(session);
    EXPECT_EQ(encode_hex(*session), SESSION_KEY);
}

TEST(Handshake, session_key_depends_on_the_roles_not_only_the_values)
{
    auto i = initiator_fields();
    auto r = responder_fields();
    // The first nonce and the first device id belong to the initiator. Each variant below changes
    // one thing against this call and must give another key.
    auto base = *derive_session_key(ORG_KEY, i.nonce, r.nonce, "org-demo", i.device_id, r.device_id);
    auto nonces_swapped = *derive_session_key(ORG_KEY, r.nonce, i.nonce, "org-demo", i.device_id, r.device_id);
    auto devices_swapped = *derive_session_key(ORG_KEY, i.nonce, r.nonce, "org-demo", r.device_id, i.device_id);
    auto other_key
        = *derive_session_key(counting<OrganizationKey>(0x01), i.nonce, r.nonce, "org-demo", i.device_id, r.device_id);
    EXPECT_EQ(encode_hex(nonces_swapped), "025f45a1274f23b9e4ef2f56aa5c71303ec5b04e1d09d3435b193fe95fa2eab7");
    EXPECT_NE(base, devices_swapped);
    EXPECT_NE(base, other_key);
}

TEST(Handshake, decoders_return_the_fields_that_were_encoded)
{
    auto hello = decode_hello(encode_hello(initiator_fields()));
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->organization_id, "org-demo");
    EXPECT_EQ(hello->device_id, initiator_fields().device_id);
    EXPECT_EQ(hello->nonce, initiator_fields().nonce);

    // Device ids of other lengths are taken as they are.
    auto odd = responder_fields();
    odd.device_id = Bytes(8, 0x77);
    auto reply = decode_reply(encode_reply(odd, counting<ProofTag>(1)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->fields.device_id, Bytes(8, 0x77));
    EXPECT_EQ(reply->proof, counting<ProofTag>(1));
}

TEST(Handshake, malformed_messages_are_refused_with_their_texts)
{
    // make_frame writes a correct header around the broken value, so the outer check passes and
    // the field decoder has to find the fault.
    auto hello_value = [](std::string_view hex) { return make_frame(SyncMessageType::HandshakeHello, from_hex(hex)); };
    auto reply_value = [](std::string_view hex) { return make_frame(SyncMessageType::HandshakeReply, from_hex(hex)); };
    // Hex digits, two to a byte: 24 bytes of nonce and 32 of tag. substr(2) therefore drops
    // exactly one byte.
    std::string nonce(48, 'a');
    std::string tag(64, 'b');
    struct Case {
        Bytes frame;
        bool is_reply;
        std::string_view error;
    };
    // Fields are read from front to back, and the first that does not fit names the fault. In the
    // third case the organization id announces 9 bytes and 8 follow; in the fourth only 3 of the 4
    // bytes of the device id length are there. Empty ids are accepted here, but a byte left over
    // after the last field is refused.
    Case const cases[] = {
        { hello_value("00"), false, "truncated u16" },
        { hello_value("0001000000"), false, "truncated u32" },
        { hello_value("000100000009"
                      "6f72672d64656d6f"),
            false, "truncated byte sequence" },
        { hello_value("0001"
                      "00000001"
                      "41"
                      "000000"),
            false, "truncated u32" },
        { hello_value("0001"
                      "00000001"
                      "41"
                      "00000002"
                      "01"),
            false, "truncated byte sequence" },
        { hello_value("0001"
                      "00000001"
                      "ff"
                      "00000001"
                      "01"
              + nonce),
            false, "string field is not valid UTF-8" },
        { hello_value("0001"
                      "00000001"
                      "41"
                      "00000001"
                      "01"
              + nonce.substr(2)),
            false, "truncated byte sequence" },
        { hello_value("0001"
                      "00000001"
                      "41"
                      "00000001"
                      "01"
              + nonce + "00"),
            false, "HANDSHAKE_HELLO: trailing bytes" },
        { hello_value("0001"
                      "00000000"
                      "00000000"
              + nonce),
            false, "accepted" },
        { reply_value("0001"
                      "00000001"
                      "41"
                      "00000001"
                      "01"
              + nonce + tag.substr(2)),
            true, "truncated byte sequence" },
        { reply_value("0001"
                      "00000001"
                      "41"
                      "00000001"
                      "01"
              + nonce + tag + "00"),
            true, "HANDSHAKE_REPLY: trailing bytes" },
        { encode_hello(initiator_fields()), true, "unexpected message type 0x0002, expected 0x0003" },
        { from_hex("0002"), false, "message too short for outer header" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(encode_hex(c.frame));
        EXPECT_EQ(c.is_reply ? error_of(decode_reply(c.frame)) : error_of(decode_hello(c.frame)), c.error);
    }

    Bytes confirm = encode_confirm(counting<ProofTag>(0));
    EXPECT_EQ(error_of(decode_confirm(confirm)), "accepted");
    Bytes long_confirm = confirm;
    long_confirm.push_back(0);
    long_confirm[5] = 33;  // header matches the 33-byte value
    EXPECT_EQ(error_of(decode_confirm(long_confirm)), "HANDSHAKE_CONFIRM: expected exactly 32 bytes of value");
    EXPECT_EQ(error_of(decode_confirm(make_frame(SyncMessageType::HandshakeConfirm, Bytes(31, 0)))),
        "HANDSHAKE_CONFIRM: expected exactly 32 bytes of value");
}

TEST(Handshake, session_established_carries_eight_bytes_sealed_under_the_session_key)
{
    SessionKey key = counting<SessionKey>(0x30);
    Nonce nonce = counting<Nonce>(0x50);
    auto frame = seal_session_established(key, nonce, 0);
    ASSERT_TRUE(frame);
    // 54 = 6 header + 24 nonce + 8 content + 16 tag, and the header announces 54 - 6 = 48 = 0x30.
    EXPECT_EQ(frame->size(), 54u);
    EXPECT_EQ(encode_hex(*frame),
        "000500000030"
        "505152535455565758595a5b5c5d5e5f6061626364656667"
        "6230f6b3c8742341"
        "a67cd0c8b2307ece987184ae0cbacf98");
    EXPECT_EQ(error_of(open_session_established(key, *frame)), "accepted");
    EXPECT_EQ(*open_session_established(key, *seal_session_established(key, nonce, 42)), 42u);
    EXPECT_EQ(error_of(open_session_established(counting<SessionKey>(0x31), *frame)), "decryption failed");
    // Sealed under the right key, so it decrypts; the 7 bytes inside are what gets refused.
    auto seven = seal_envelope(SyncMessageType::SessionEstablished, key, nonce, Bytes(7, 0));
    EXPECT_EQ(error_of(open_session_established(key, *seven)), "SESSION_ESTABLISHED: inner content must be 8 bytes");
}

TEST(Handshake, transcript_refuses_a_field_too_long_for_its_short_prefix)
{
    auto initiator = initiator_fields();
    // A two-byte prefix ends at 65535, so 65536 is the first length that does not fit. It has to
    // be an error, as a wrapped prefix would read 0 and no longer tell where the field ends.
    initiator.device_id = Bytes(65536, 1);
    auto responder = responder_fields();
    EXPECT_EQ(error_of(handshake_transcript(REPLY_PROOF_LABEL, 1, { initiator, responder })),
        "handshake field longer than 65535 bytes");
}
