/*
 * Seals small plaintexts under a fixed key and nonce, compares the result byte by byte and opens
 * it again. A frame is a 6-byte header, a 24-byte nonce, the ciphertext and a 16-byte tag. The
 * refusal test damages copies of one good frame and compares error texts through open_error, where
 * the answer "opened" would mean that a bad frame got through.
 */
#include "sync/wire/envelope.h"

#include "wire_hex.h"

#include <gtest/gtest.h>

using namespace tarnu;
using namespace tarnu::wire;
using namespace tarnu::test;

namespace {

SessionKey const KEY = counting<SessionKey>(0x00);
Nonce const NONCE = counting<Nonce>(0x40);

std::string open_error(SyncMessageType expected, SessionKey const& key, Bytes const& frame)
{
    auto opened = open_envelope(expected, key, frame);
    return opened ? "opened" : opened.error();
}

}

TEST(Envelope, sealed_frame_matches_its_golden_bytes)
{
    auto frame = seal_envelope(SyncMessageType::SyncAck, KEY, NONCE, as_bytes("sealed"));
    ASSERT_TRUE(frame) << frame.error();
    // header (type 17, value 24 + 6 + 16), nonce, ciphertext, tag
    EXPECT_EQ(encode_hex(*frame),
        "0011"
        "0000002e"
        "404142434445464748494a4b4c4d4e4f5051525354555657"
        "a75c641cb584"
        "2312b747c446a0c5079b069197eeaec9");
    auto opened = open_envelope(SyncMessageType::SyncAck, KEY, *frame);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "sealed");
}

TEST(Envelope, empty_plaintext_seals_to_46_bytes_and_opens_empty)
{
    auto frame = seal_envelope(SyncMessageType::SyncAck, KEY, NONCE, {});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 46u);
    // The value length is 0x28 = 40: 24 bytes of nonce, no ciphertext and 16 of tag.
    EXPECT_EQ(encode_hex(ByteView(*frame).first(6)), "001100000028");
    auto opened = open_envelope(SyncMessageType::SyncAck, KEY, *frame);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Envelope, opening_refuses_malformed_and_tampered_frames_with_their_texts)
{
    Bytes sealed = *seal_envelope(SyncMessageType::SyncAck, KEY, NONCE, as_bytes("payload"));

    // 45 is one byte below the smallest frame, and 39 = 45 - 6 keeps the announced length right,
    // so only the minimum size can refuse it.
    Bytes short_frame = from_hex("001100000027");  // announces 39, is 45 bytes long
    short_frame.resize(45);
    EXPECT_EQ(open_error(SyncMessageType::SyncAck, KEY, short_frame), "encrypted envelope too short");
    EXPECT_EQ(open_error(SyncMessageType::SessionEstablished, KEY, sealed),
        "unexpected message type 0x0011, expected 0x0005");
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_EQ(open_error(SyncMessageType::SyncAck, KEY, longer), "outer length does not match received bytes");

    // The header is associated data: a changed type that the opener expects still fails.
    Bytes retyped = sealed;
    retyped[1] = 0x05;
    EXPECT_EQ(open_error(SyncMessageType::SessionEstablished, KEY, retyped), "decryption failed");

    // Bytes 0 to 5 are the header, whose type and length have checks of their own. From 6 on the
    // loop hits nonce (6 to 29), ciphertext (30 to 36) and tag (37 to 52), and one flipped bit in
    // any of them must fail alike.
    for (std::size_t i = 6; i < sealed.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes tampered = sealed;
        tampered[i] ^= 0x01;
        EXPECT_EQ(open_error(SyncMessageType::SyncAck, KEY, tampered), "decryption failed");
    }
    EXPECT_EQ(open_error(SyncMessageType::SyncAck, counting<SessionKey>(0x01), sealed), "decryption failed");
}

TEST(Envelope, fresh_nonces_make_two_seals_of_one_plaintext_differ)
{
    auto first = seal_envelope(SyncMessageType::SyncAck, KEY, random_nonce(), as_bytes("same"));
    auto second = seal_envelope(SyncMessageType::SyncAck, KEY, random_nonce(), as_bytes("same"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}
