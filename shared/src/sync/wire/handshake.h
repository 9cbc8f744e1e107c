// handshake: the three-message handshake that proves both peers hold the organization key and
// derives the session key.
//
//   initiator                          responder
//   HELLO   (version, org, device, nonce)  ->
//           <-  REPLY (version, org, device, nonce, REPLY proof)
//   CONFIRM (CONFIRM proof)            ->
//           <-  SESSION_ESTABLISHED (sealed under the session key, u64 0)
//
// Proofs are HMAC-SHA256 under the handshake key (HKDF of the organization key) over a
// transcript of both parties' fields; the session key is HKDF of the organization key salted
// with both nonces. Messages use u32 length prefixes, the transcript and key info u16 ones.
// Keys live only in memory and are wiped when dropped here.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "sync/wire/envelope.h"
#include "sync/wire/organization_key.h"
#include "sync/wire/transport.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu::wire {

inline constexpr std::uint16_t SYNC_PROTOCOL_VERSION = 1;

// Domain-separation labels: ASCII padded with '_' to their fixed lengths, never to change.
inline constexpr std::string_view HANDSHAKE_KEY_LABEL = "tarnu/handshake-key___";          // 22 bytes
inline constexpr std::string_view SESSION_KEY_LABEL = "tarnu/session-key___";              // 20 bytes
inline constexpr std::string_view REPLY_PROOF_LABEL = "tarnu/handshake-reply-proof_";      // 28 bytes
inline constexpr std::string_view CONFIRM_PROOF_LABEL = "tarnu/handshake-confirm-proof_";  // 30 bytes

using ProofTag = std::array<std::uint8_t, 32>;
using HandshakeKey = std::array<std::uint8_t, 32>;

// The fields one side announces in HELLO or REPLY.
struct HandshakeFields {
    std::uint16_t version { SYNC_PROTOCOL_VERSION };
    std::string organization_id;
    Bytes device_id;
    Nonce nonce {};
};

struct DecodedReply {
    HandshakeFields fields;
    ProofTag proof {};
};

// One side's view of a handshake: the initiator's and the responder's fields.
struct HandshakeParties {
    HandshakeFields const& initiator;
    HandshakeFields const& responder;
};

[[nodiscard]] Bytes encode_hello(HandshakeFields const&);
[[nodiscard]] Bytes encode_reply(HandshakeFields const&, ProofTag const&);
[[nodiscard]] Bytes encode_confirm(ProofTag const&);

// Errors: check_outer_header's, "truncated u16", "truncated u32", "truncated byte sequence",
// "string field is not valid UTF-8", "HANDSHAKE_HELLO: trailing bytes" / "HANDSHAKE_REPLY: ...".
[[nodiscard]] Result<HandshakeFields> decode_hello(ByteView frame);
[[nodiscard]] Result<DecodedReply> decode_reply(ByteView frame);
// Errors: check_outer_header's, "HANDSHAKE_CONFIRM: expected exactly 32 bytes of value".
[[nodiscard]] Result<ProofTag> decode_confirm(ByteView frame);

// The sealed SESSION_ESTABLISHED frame carrying `value`.
[[nodiscard]] Result<Bytes> seal_session_established(SessionKey const&, Nonce const&, std::uint64_t value);
// Errors: open_envelope's, "SESSION_ESTABLISHED: inner content must be 8 bytes".
[[nodiscard]] Result<std::uint64_t> open_session_established(SessionKey const&, ByteView frame);

// A field longer than a u16 prefix can state fails with "handshake field longer than 65535 bytes".
[[nodiscard]] Result<Bytes> handshake_transcript(std::string_view label, std::uint16_t version, HandshakeParties);
[[nodiscard]] Result<HandshakeKey> derive_handshake_key(OrganizationKey const&);
[[nodiscard]] Result<ProofTag> reply_proof_tag(HandshakeKey const&, std::uint16_t version, HandshakeParties);
[[nodiscard]] Result<ProofTag> confirm_proof_tag(HandshakeKey const&, std::uint16_t version, HandshakeParties);
[[nodiscard]] Result<SessionKey> derive_session_key(OrganizationKey const&, Nonce const& initiator_nonce,
    Nonce const& responder_nonce, std::string_view organization_id, ByteView initiator_device_id,
    ByteView responder_device_id);

// Who this device is in a handshake. Borrowed for the call.
struct HandshakeIdentity {
    std::string_view organization_id;
    ByteView device_id;  // the 16-byte DeviceId
    OrganizationKey const& key;
};

// What a finished handshake yields besides the transport it ran on.
struct HandshakeOutcome {
    Bytes peer_device_id;  // as the peer sent it
    SessionKey session_key;
};

// Runs one side of the handshake on a freshly connected transport and, on success, sets its
// read timeout to SESSION_READ_TIMEOUT. Any failure ends the attempt: the caller drops the
// transport. Besides the texts above: "peer protocol version mismatch: 0x<v>", "peer
// organization mismatch", "REPLY proof tag mismatch", "CONFIRM proof tag mismatch", and the
// transport's read and write errors. Nothing more is sent to a peer once a check fails.
[[nodiscard]] Result<HandshakeOutcome> run_initiator_handshake(FrameTransport&, HandshakeIdentity const&);
[[nodiscard]] Result<HandshakeOutcome> run_responder_handshake(FrameTransport&, HandshakeIdentity const&);

}
