// SYNC_MESSAGE and SYNC_ACK bodies and the length-prefixed values: arbitrary bytes through each
// decoder; whatever parses must encode back to a body that parses to the same thing.
#include "sync/wire/messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tarnu::wire;
using tarnu::Bytes;
using tarnu::ByteView;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    ByteView body(data, size);
    (void)read_string_value(body);
    (void)read_bytes_value(body);
    (void)parse_event_record(body);

    if (auto message = parse_sync_message(body)) {
        std::vector<Bytes> records;
        for (auto const& event : message->events)
            records.push_back(encode_event_record(event));
        SessionKey key {};
        auto frame = seal_sync_message(key, Nonce {}, message->message_id, records);
        auto reopened = frame ? open_sync_message(key, *frame) : frame;
        auto reparsed
            = reopened ? parse_sync_message(*reopened) : tarnu::Result<SyncMessage>(std::unexpected(reopened.error()));
        if (!reparsed || reparsed->message_id != message->message_id || reparsed->events != message->events)
            std::abort();
    }
    if (auto ack = parse_sync_ack_body(body)) {
        auto reparsed = parse_sync_ack_body(encode_sync_ack_body(ack->acknowledged_message_id, ack->outcomes));
        if (!reparsed || reparsed->outcomes != ack->outcomes)
            std::abort();
    }
    return 0;
}
