// Frame reading: the stream assembler fed in chunks the input chooses, then every frame it
// yields through the outer-header check and the handshake decoders.
#include "sync/wire/frame.h"
#include "sync/wire/handshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tarnu::wire;
using tarnu::Bytes;
using tarnu::ByteView;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the chunk size, so headers split at every offset get tried.
    std::size_t chunk = data[0] % 16 + 1;
    ByteView input(data + 1, size - 1);

    FrameAssembler assembler;
    std::size_t total = 0;
    for (std::size_t offset = 0; offset < input.size(); offset += chunk) {
        assembler.append(input.subspan(offset, std::min(chunk, input.size() - offset)));
        for (;;) {
            auto frame = assembler.next();
            if (!frame || !*frame)
                break;
            Bytes const& bytes = **frame;
            total += bytes.size();
            if (bytes.size() < FRAME_HEADER_SIZE || FRAME_HEADER_SIZE + announced_value_length(bytes) != bytes.size())
                std::abort();  // a frame must be exactly what its header announces
            (void)check_outer_header(bytes, SyncMessageType::HandshakeHello);
            if (auto hello = decode_hello(bytes); hello && encode_hello(*hello) != bytes)
                std::abort();  // decoding then encoding gives the same bytes
            if (auto reply = decode_reply(bytes); reply && encode_reply(reply->fields, reply->proof) != bytes)
                std::abort();
            if (auto confirm = decode_confirm(bytes); confirm && encode_confirm(*confirm) != bytes)
                std::abort();
        }
    }
    if (total + assembler.buffered() != input.size())
        std::abort();  // no byte lost or invented
    return 0;
}
