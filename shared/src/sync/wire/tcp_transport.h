// tcp_transport: frames over a TCP stream, and the connect and accept that make one.
//
// Reads keep one receive outstanding and run the connection's own io_context for at most the
// wait, so a read that brings nothing leaves the stream usable for the next call. A write keeps
// that receive going while it waits (up to READ_AHEAD_BYTES buffered), so two peers writing at
// once never wait on each other; what arrived meanwhile comes out of the next reads. Writes never
// raise SIGPIPE (the sends use MSG_NOSIGNAL). Thread safety: one thread at a time per object,
// and wake() from any thread.
#pragma once

#include "base/result.h"
#include "sync/wire/frame.h"
#include "sync/wire/transport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::wire {

// Received bytes buffered ahead of the reader: two largest frames, so a peer's whole frame fits
// behind one not yet handed out.
inline constexpr std::size_t READ_AHEAD_BYTES = 2 * (FRAME_HEADER_SIZE + MAX_FRAME_VALUE);

class TcpFrameTransport final : public FrameTransport {
public:
    // Resolves "host:port" (IPv6 in brackets; "localhost" is 127.0.0.1 without the resolver)
    // and connects to the first address only, the lookup and the connect within the connect
    // limit (a lookup that does not answer in time is abandoned). Errors: "resolve <address>:
    // <reason>", "no addresses for <address>", "connect <address>: <reason>", or STOP_REQUESTED.
    [[nodiscard]] static Result<std::unique_ptr<TcpFrameTransport>> connect(std::string_view address, WireContext);

    ~TcpFrameTransport() override;
    TcpFrameTransport(TcpFrameTransport const&) = delete;
    TcpFrameTransport& operator=(TcpFrameTransport const&) = delete;

    // "frame too short for header" (nothing sent), "write frame: <reason>" (a failure, or the
    // write limit passing with no byte going out: "timed out after <n> ms"), STOP_REQUESTED
    // (the connection is closed after either of the last two, since part of the frame may be
    // out).
    [[nodiscard]] Result<void> write_frame(ByteView frame) override;
    // A whole frame, nullopt after the read timeout without one. Errors: "frame value too
    // large: <n> bytes (max 16777216)" (as soon as the header is in, and again on every later
    // call), "read: <reason>", "peer closed the connection".
    [[nodiscard]] Result<std::optional<Bytes>> read_frame() override;
    // Exactly one frame within the read limit: "read frame header: <reason>", "read frame
    // value: <reason>" (a stream that ends early gives "failed to fill whole buffer", the
    // limit "timed out after <n> ms"), "frame value too large: ...", or STOP_REQUESTED.
    [[nodiscard]] Result<Bytes> read_handshake_frame() override;
    [[nodiscard]] Result<void> set_read_timeout(milliseconds) override;
    std::uint64_t received_bytes() const override { return m_received_bytes; }
    bool frame_in_part() const override { return m_frames.buffered() > 0; }
    std::size_t unacknowledged_bytes() const override;
    void wake() override;
    void set_stop_flag(std::atomic<bool> const* stop) override { m_context.stop = stop; }

    std::uint16_t local_port() const;
    // The peer's address; unspecified when the connection has already gone.
    boost::asio::ip::address remote_address() const;

private:
    friend class TcpListener;
    TcpFrameTransport(std::unique_ptr<boost::asio::io_context>, WireContext);

    enum class Receive { Data, TimedOut, Stopped, Woken, Closed, Failed };
    enum class Wakeable { No, Yes };
    Receive receive(std::chrono::steady_clock::time_point deadline, Wakeable, std::string& error);
    // Starts a receive unless one is outstanding, the stream has ended or the buffer is full.
    void keep_receiving();

    std::unique_ptr<boost::asio::io_context> m_io;  // before the socket: outlives it
    boost::asio::ip::tcp::socket m_socket;
    WireContext m_context;
    milliseconds m_read_timeout { SESSION_READ_TIMEOUT };
    FrameAssembler m_frames;  // received bytes not yet handed out
    std::array<std::uint8_t, 8192> m_scratch {};
    Bytes m_write_buffer;  // owned copy while a write is in flight
    bool m_read_in_flight { false };
    std::optional<Receive> m_read_end;  // Closed or Failed once the stream ended
    std::string m_read_error;           // the reason of Failed
    std::uint64_t m_received_bytes { 0 };
    std::atomic<bool> m_woken { false };  // set by wake(), taken by the read_frame it ends
};

// A bound listening socket that accepts without waiting.
class TcpListener {
public:
    // "host:port"; port 0 picks a free one. Error: "listen <address>: <reason>".
    [[nodiscard]] static Result<TcpListener> bind(std::string_view address, WireContext);

    TcpListener(TcpListener&&) noexcept;
    TcpListener& operator=(TcpListener&&) noexcept;
    ~TcpListener();

    std::uint16_t port() const;
    // A pending connection, or nullptr when none is waiting. Error: "accept: <reason>". The
    // connection waits with the limits and stop flag of `context` (the listener's own without).
    [[nodiscard]] Result<std::unique_ptr<TcpFrameTransport>> accept();
    [[nodiscard]] Result<std::unique_ptr<TcpFrameTransport>> accept(WireContext context);

private:
    TcpListener() = default;
    struct State;
    std::unique_ptr<State> m_state;
};

// Splits "host:port" (IPv6 literal in brackets). Error: the reason, for the caller's prefix.
[[nodiscard]] Result<std::pair<std::string, std::string>> split_host_port(std::string_view address);

}
