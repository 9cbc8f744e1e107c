// transport: the channel through which two peers exchange frames, over TCP or the relay.
//
// A transport owns its connection; destroying it closes the connection (the relay sends no
// close message). Thread safety: one thread uses a transport at a time; wake() alone may be
// called from another thread meanwhile.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "sync/wire/limits.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace tarnu::wire {

class FrameTransport {
public:
    virtual ~FrameTransport() = default;

    // Sends one whole frame, however long that takes while bytes keep going out; fails once
    // none went out for the write limit.
    [[nodiscard]] virtual Result<void> write_frame(ByteView frame) = 0;
    // The next whole frame, or nullopt when none arrived within the read timeout (set by
    // set_read_timeout; the connection stays usable and keeps any partial frame).
    [[nodiscard]] virtual Result<std::optional<Bytes>> read_frame() = 0;
    // The blocking read of the handshake: one frame, or an error once the read limit passed
    // without one (or the stop flag was set).
    [[nodiscard]] virtual Result<Bytes> read_handshake_frame() = 0;
    // How long read_frame waits for data before it returns nullopt.
    [[nodiscard]] virtual Result<void> set_read_timeout(milliseconds) = 0;
    // Bytes received on this connection so far, whether or not they make a whole frame yet: it
    // grows while a large frame arrives, so a caller waiting for one can tell a slow link from a
    // silent one. Counted as the reads run (read_frame, and write_frame while it reads on).
    virtual std::uint64_t received_bytes() const = 0;
    // Whether part of a frame has arrived and waits for the rest.
    virtual bool frame_in_part() const = 0;
    // Bytes already written that the peer's end has not acknowledged yet (the kernel's send
    // queue): a frame whose write returned may still be on its way over a slow link while this
    // shrinks. 0 when unknown.
    virtual std::size_t unacknowledged_bytes() const = 0;
    // Makes a read_frame that is waiting on another thread return nullopt promptly; a wake while
    // none waits ends the next read_frame's wait at once (one wake, one early return). A wake never
    // hides what has arrived: a read that finds a whole frame returns it and leaves the wake for
    // the read after. Partial frames already received stay for the later reads.
    // Thread safety: the one member another thread may call while a thread uses the transport.
    virtual void wake() = 0;
    // Hands the connection's waits another stop flag (may be null) in place of the one it was made
    // with, so that its new owner alone can end them. Called by the thread using the transport.
    virtual void set_stop_flag(std::atomic<bool> const*) = 0;
};

}
