/*
 * Runs both sides of a four-frame handshake in which two devices prove they hold the same
 * organization key and agree on a session key. HELLO and REPLY exchange identities and fresh
 * nonces, REPLY and CONFIRM carry the proofs, and SESSION_ESTABLISHED shows that the session key
 * works. Proofs and session key are computed over both sides' fields, initiator first, so both
 * devices must feed them in that order. Each step must succeed before the next frame is sent or
 * awaited, and the first error ends the handshake.
 */
#include "sync/wire/handshake.h"

#include "base/coding.h"
#include "base/utf8.h"
#include "base/wipe.h"
#include "sync/wire/frame.h"
#include "sync/wire/hkdf.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

namespace tarnu::wire {

namespace {

// The field order is the wire format and must match read_fields; a change to one needs the same
// change to the other.
Bytes encode_fields(HandshakeFields const& fields)
{
    Bytes value;
    // 34 is the version (2), two length prefixes (4 each) and the nonce (24); the further 32 leave
    // room for the proof that encode_reply appends.
    value.reserve(34 + fields.organization_id.size() + fields.device_id.size() + 32);
    put_u16(value, fields.version);
    put_u32(value, static_cast<std::uint32_t>(fields.organization_id.size()));
    put_text(value, fields.organization_id);
    put_u32(value, static_cast<std::uint32_t>(fields.device_id.size()));
    put_bytes(value, fields.device_id);
    put_bytes(value, fields.nonce);
    return value;
}

// A forward reader over a handshake value with the decoders' texts.
struct Reader {
    ByteView value;
    // Moves only after a length check, so it stays within the value and left() cannot wrap.
    std::size_t position { 0 };

    std::size_t left() const { return value.size() - position; }

    Result<std::uint16_t> u16()
    {
        if (left() < 2)
            return fail("truncated u16");
        position += 2;
        return get_u16(value.data() + position - 2);
    }
    Result<ByteView> length_prefixed()
    {
        if (left() < 4)
            return fail("truncated u32");
        std::uint32_t length = get_u32(value.data() + position);
        position += 4;
        // The announced length comes from the peer; fixed() compares it with what is left before a
        // view is made.
        return fixed(length);
    }
    Result<ByteView> fixed(std::size_t length)
    {
        if (left() < length)
            return fail("truncated byte sequence");
        position += length;
        // The result points into the received frame and is valid only as long as that frame's
        // bytes are.
        return value.subspan(position - length, length);
    }
};

// Leaves bytes behind the nonce to the caller, because a REPLY still has its proof there while a
// HELLO must end.
Result<HandshakeFields> read_fields(Reader& reader)
{
    HandshakeFields fields;
    fields.version = TRY(reader.u16());
    ByteView organization = TRY(reader.length_prefixed());
    ByteView device = TRY(reader.length_prefixed());
    // Only the organization must be text; the device id is taken as raw bytes. Both fields are
    // read first, so a truncated device id is reported before bad UTF-8.
    if (!is_utf8(organization))
        return fail("string field is not valid UTF-8");
    ByteView nonce = TRY(reader.fixed(24));
    fields.organization_id.assign(organization.begin(), organization.end());
    fields.device_id.assign(device.begin(), device.end());
    std::copy(nonce.begin(), nonce.end(), fields.nonce.begin());
    return fields;
}

Result<void> put_short_prefixed(Bytes& out, ByteView bytes)
{
    // The wire prefixes fields with 32-bit lengths, but the transcript and key info use 16 bits. A
    // longer field is refused, since a cut-off length would no longer describe the bytes behind
    // it.
    if (bytes.size() > 0xffff)
        return fail("handshake field longer than 65535 bytes");
    put_u16(out, static_cast<std::uint16_t>(bytes.size()));
    put_bytes(out, bytes);
    return {};
}

// Computes HMAC-SHA256 over the transcript. The label is part of the authenticated bytes, so a tag
// made under one label does not pass under another.
Result<ProofTag> proof_tag(
    std::string_view label, HandshakeKey const& key, std::uint16_t version, HandshakeParties parties)
{
    Bytes transcript = TRY(handshake_transcript(label, version, parties));
    ProofTag tag;
    crypto_auth_hmacsha256(tag.data(), transcript.data(), transcript.size(), key.data());
    return tag;
}

bool tags_equal(ProofTag const& a, ProofTag const& b)
{
    // The comparison takes the same time wherever the first difference is, so timing does not tell
    // how much of a tag was right.
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;  // looks at all 32 bytes
}

// Requires an exact match on both values; there is no negotiation of a lower version. Both
// handshakes call it before they derive a key.
Result<void> check_peer(HandshakeFields const& peer, std::string_view own_organization)
{
    if (peer.version != SYNC_PROTOCOL_VERSION)
        return fail(fmt::format("peer protocol version mismatch: 0x{:04x}", peer.version));
    if (peer.organization_id != own_organization)
        return fail("peer organization mismatch");
    return {};
}

// Draws a new nonce on each call, so a handshake must call it once and use the same fields for its
// frame, its proofs and its session key.
HandshakeFields own_fields(HandshakeIdentity const& identity)
{
    HandshakeFields fields;
    fields.organization_id = std::string(identity.organization_id);
    fields.device_id.assign(identity.device_id.begin(), identity.device_id.end());
    fields.nonce = random_nonce();
    return fields;
}

}

Bytes encode_hello(HandshakeFields const& fields)
{
    return make_frame(SyncMessageType::HandshakeHello, encode_fields(fields));
}

Bytes encode_reply(HandshakeFields const& fields, ProofTag const& proof)
{
    Bytes value = encode_fields(fields);
    put_bytes(value, proof);
    return make_frame(SyncMessageType::HandshakeReply, value);
}

Bytes encode_confirm(ProofTag const& proof) { return make_frame(SyncMessageType::HandshakeConfirm, proof); }

Result<HandshakeFields> decode_hello(ByteView frame)
{
    TRY(check_outer_header(frame, SyncMessageType::HandshakeHello));
    Reader reader { frame.subspan(FRAME_HEADER_SIZE) };
    HandshakeFields fields = TRY(read_fields(reader));
    // Leftover bytes are refused because no proof covers them: the transcript is rebuilt from the
    // decoded fields, not from the frame.
    if (reader.left() != 0)
        return fail("HANDSHAKE_HELLO: trailing bytes");
    return fields;
}

Result<DecodedReply> decode_reply(ByteView frame)
{
    TRY(check_outer_header(frame, SyncMessageType::HandshakeReply));
    Reader reader { frame.subspan(FRAME_HEADER_SIZE) };
    DecodedReply reply;
    reply.fields = TRY(read_fields(reader));
    ByteView proof = TRY(reader.fixed(32));
    std::copy(proof.begin(), proof.end(), reply.proof.begin());
    if (reader.left() != 0)
        return fail("HANDSHAKE_REPLY: trailing bytes");
    return reply;
}

Result<ProofTag> decode_confirm(ByteView frame)
{
    TRY(check_outer_header(frame, SyncMessageType::HandshakeConfirm));
    // The header check only shows that the frame agrees with its own length; this one makes the
    // copy below fill the tag exactly.
    if (frame.size() != FRAME_HEADER_SIZE + 32)
        return fail("HANDSHAKE_CONFIRM: expected exactly 32 bytes of value");
    ProofTag tag;
    std::copy(frame.begin() + FRAME_HEADER_SIZE, frame.end(), tag.begin());
    return tag;
}

Result<Bytes> seal_session_established(SessionKey const& key, Nonce const& nonce, std::uint64_t value)
{
    Bytes plaintext;
    put_u64(plaintext, value);
    return seal_envelope(SyncMessageType::SessionEstablished, key, nonce, plaintext);
}

Result<std::uint64_t> open_session_established(SessionKey const& key, ByteView frame)
{
    Bytes plaintext = TRY(open_envelope(SyncMessageType::SessionEstablished, key, frame));
    // Even an authenticated frame must hold exactly the eight bytes that get_u64 reads.
    if (plaintext.size() != 8)
        return fail("SESSION_ESTABLISHED: inner content must be 8 bytes");
    return get_u64(plaintext.data());
}

// Both sides must produce identical bytes here, so the order follows the roles and not who is
// computing. Length prefixes keep field boundaries distinct: "ab" with "c" and "a" with "bc" would
// otherwise read alike. The nonces have a fixed size and need no prefix.
Result<Bytes> handshake_transcript(std::string_view label, std::uint16_t version, HandshakeParties parties)
{
    Bytes out;
    put_text(out, label);
    put_u16(out, version);
    for (HandshakeFields const* side : { &parties.initiator, &parties.responder }) {
        TRY(put_short_prefixed(out, as_bytes(side->organization_id)));
        TRY(put_short_prefixed(out, side->device_id));
        put_bytes(out, side->nonce);
    }
    return out;
}

// Uses no salt and nothing from the session, so one organization key gives the same handshake key
// each time; what makes proofs differ between handshakes is the nonces in the transcript.
Result<HandshakeKey> derive_handshake_key(OrganizationKey const& key)
{
    Bytes derived = TRY(hkdf_sha256({}, key, as_bytes(HANDSHAKE_KEY_LABEL), 32));
    WipeOnExit wipe_derived { derived };
    HandshakeKey out {};
    std::copy(derived.begin(), derived.end(), out.begin());
    return out;
}

Result<ProofTag> reply_proof_tag(HandshakeKey const& key, std::uint16_t version, HandshakeParties parties)
{
    return proof_tag(REPLY_PROOF_LABEL, key, version, parties);
}

Result<ProofTag> confirm_proof_tag(HandshakeKey const& key, std::uint16_t version, HandshakeParties parties)
{
    return proof_tag(CONFIRM_PROOF_LABEL, key, version, parties);
}

// The nonces form the salt, and the label, organization and device ids form the info. Swapping
// initiator and responder gives a different key, so each side passes them by role.
Result<SessionKey> derive_session_key(OrganizationKey const& key, Nonce const& initiator_nonce,
    Nonce const& responder_nonce, std::string_view organization_id, ByteView initiator_device_id,
    ByteView responder_device_id)
{
    Bytes salt;
    put_bytes(salt, initiator_nonce);
    put_bytes(salt, responder_nonce);
    Bytes info;
    put_text(info, SESSION_KEY_LABEL);
    TRY(put_short_prefixed(info, as_bytes(organization_id)));
    TRY(put_short_prefixed(info, initiator_device_id));
    TRY(put_short_prefixed(info, responder_device_id));
    Bytes derived = TRY(hkdf_sha256(salt, key, info, 32));
    WipeOnExit wipe_derived { derived };
    SessionKey out {};
    std::copy(derived.begin(), derived.end(), out.begin());
    return out;
}

// The dialing side of the exchange: the responder has to prove itself before this side sends its
// own proof.
Result<HandshakeOutcome> run_initiator_handshake(FrameTransport& transport, HandshakeIdentity const& identity)
{
    HandshakeFields self = own_fields(identity);
    TRY(transport.write_frame(encode_hello(self)));

    DecodedReply reply = TRY(decode_reply(TRY(transport.read_handshake_frame())));
    TRY(check_peer(reply.fields, identity.organization_id));
    HandshakeParties parties { self, reply.fields };
    HandshakeKey handshake_key = TRY(derive_handshake_key(identity.key));
    WipeOnExit wipe_handshake_key { handshake_key };
    // The tag is recomputed from this side's own fields and the received ones, so it fails if the
    // peer holds another key or saw a different HELLO.
    if (!tags_equal(TRY(reply_proof_tag(handshake_key, SYNC_PROTOCOL_VERSION, parties)), reply.proof))
        return fail("REPLY proof tag mismatch");
    TRY(transport.write_frame(encode_confirm(TRY(confirm_proof_tag(handshake_key, SYNC_PROTOCOL_VERSION, parties)))));

    HandshakeOutcome outcome;
    outcome.session_key = TRY(derive_session_key(
        identity.key, self.nonce, reply.fields.nonce, self.organization_id, self.device_id, reply.fields.device_id));
    // Covers the early returns below, where the key would otherwise stay on the stack.
    WipeOnExit wipe_on_failure { outcome.session_key };
    // Opening this frame succeeds only if the responder derived the same session key. The number
    // inside is not used.
    TRY(open_session_established(outcome.session_key, TRY(transport.read_handshake_frame())));
    TRY(transport.set_read_timeout(SESSION_READ_TIMEOUT));
    // Moved only now, because the key derivation above still reads it.
    outcome.peer_device_id = std::move(reply.fields.device_id);
    HandshakeOutcome result = outcome;  // the copy leaves; the original is wiped on the way out
    return result;
}

// The accepting side mirrors the initiator: it sends its proof in REPLY and derives the session
// key only after CONFIRM has been verified.
Result<HandshakeOutcome> run_responder_handshake(FrameTransport& transport, HandshakeIdentity const& identity)
{
    HandshakeFields hello = TRY(decode_hello(TRY(transport.read_handshake_frame())));
    // Comes before the reply, so a peer of another version or organization gets no answer and no
    // proof.
    TRY(check_peer(hello, identity.organization_id));
    HandshakeFields self = own_fields(identity);
    // The peer started the exchange, so its HELLO takes the initiator's place here and in the key
    // derivation.
    HandshakeParties parties { hello, self };
    HandshakeKey handshake_key = TRY(derive_handshake_key(identity.key));
    WipeOnExit wipe_handshake_key { handshake_key };
    TRY(transport.write_frame(encode_reply(self, TRY(reply_proof_tag(handshake_key, SYNC_PROTOCOL_VERSION, parties)))));

    ProofTag confirm = TRY(decode_confirm(TRY(transport.read_handshake_frame())));
    if (!tags_equal(TRY(confirm_proof_tag(handshake_key, SYNC_PROTOCOL_VERSION, parties)), confirm))
        return fail("CONFIRM proof tag mismatch");

    HandshakeOutcome outcome;
    // Passing this side's organization id is equivalent to the peer's, as check_peer required them
    // to be equal.
    outcome.session_key = TRY(derive_session_key(
        identity.key, hello.nonce, self.nonce, self.organization_id, hello.device_id, self.device_id));
    WipeOnExit wipe_on_failure { outcome.session_key };
    TRY(transport.write_frame(TRY(seal_session_established(outcome.session_key, random_nonce(), 0))));
    // Set after the last handshake frame, so the reads before it keep the transport's earlier
    // limit.
    TRY(transport.set_read_timeout(SESSION_READ_TIMEOUT));
    outcome.peer_device_id = std::move(hello.device_id);
    HandshakeOutcome result = outcome;
    return result;
}

}
