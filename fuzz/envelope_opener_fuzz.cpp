// Sealed frames: arbitrary bytes through every opener, and the input as a plaintext that
// must come back unchanged from a seal and an open.
#include "sync/wire/envelope.h"
#include "sync/wire/handshake.h"
#include "sync/wire/messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tarnu::wire;
using tarnu::Bytes;
using tarnu::ByteView;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    SessionKey key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    ByteView input(data, size);

    for (auto type : { SyncMessageType::SessionEstablished, SyncMessageType::SyncAck })
        (void)open_envelope(type, key, input);
    (void)open_session_established(key, input);
    (void)open_sync_message(key, input);
    (void)decode_sync_ack(key, input);

    Nonce nonce {};
    auto sealed = seal_envelope(SyncMessageType::SyncAck, key, nonce, input);
    if (!sealed || sealed->size() != size + SEALED_FRAME_MIN)
        std::abort();
    auto opened = open_envelope(SyncMessageType::SyncAck, key, *sealed);
    if (!opened || !std::equal(opened->begin(), opened->end(), input.begin(), input.end()))
        std::abort();
    if (size > 0) {
        Bytes tampered = *sealed;
        tampered[6 + data[0] % (tampered.size() - 6)] ^= 1;
        if (open_envelope(SyncMessageType::SyncAck, key, tampered))
            std::abort();  // any changed byte must be caught
    }
    return 0;
}
