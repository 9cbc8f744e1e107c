// relay: frames through the organization server's WebSocket relay, for peers that cannot
// reach each other directly.
//
// Each side opens a WebSocket to "<base>/api/sync/relay" (ws:// for http://, wss:// with
// certificate and host-name checks for https://; ws:// only to a loopback address or
// "localhost", which is reached without the resolver) and sends one JSON text "open" message; the
// dialing side names its target. Once the relay sends a text holding "paired" (in double
// quotes) it forwards binary messages between the two, one frame per message. Pings are
// answered with pongs of the same payload by the WebSocket layer. A write keeps reading
// messages while it waits (a bounded number of bytes), so two peers sending at once never wait
// on each other; the next reads hand those messages out in order. Dropping a connection
// closes its socket at once, without a close message.
// Thread safety: one thread at a time per object, and a transport's wake() from any thread.
#pragma once

#include "base/result.h"
#include "sync/wire/transport.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::wire {

// Trailing "/" removed, "http://" -> "ws://", "https://" -> "wss://" (case-sensitive), then
// "/api/sync/relay" appended.
[[nodiscard]] std::string relay_url(std::string_view base_url);

// The compact open message, keys in byte order: {"jwt":..,"targetWireDeviceId":..,"type":"open",
// "wireDeviceId":..}, without the target on the listening side.
[[nodiscard]] std::string relay_open_message(
    std::string_view token, std::string_view own_wire_device_id, std::optional<std::string_view> target_wire_device_id);

// A client WebSocket to the relay (plain or TLS). Internal to this module and its tests.
class RelayConnection;

class RelayFrameTransport final : public FrameTransport {
public:
    explicit RelayFrameTransport(std::unique_ptr<RelayConnection>);
    ~RelayFrameTransport() override;

    // One binary message. "relay send: <reason>".
    [[nodiscard]] Result<void> write_frame(ByteView frame) override;
    // One message at most: a binary one is the frame; nullopt after the read timeout, for a
    // text, pong or other non-data message. "relay closed", "relay read: <reason>".
    [[nodiscard]] Result<std::optional<Bytes>> read_frame() override;
    // The next binary message, skipping others, within the read limit. "relay closed",
    // "relay read: <reason>" (the limit gives "relay read: timed out after <n> ms"), or
    // STOP_REQUESTED.
    [[nodiscard]] Result<Bytes> read_handshake_frame() override;
    [[nodiscard]] Result<void> set_read_timeout(milliseconds) override;
    // Message payloads, whole and in part (the WebSocket's own framing is not counted).
    std::uint64_t received_bytes() const override;
    bool frame_in_part() const override;
    std::size_t unacknowledged_bytes() const override;
    void wake() override;
    void set_stop_flag(std::atomic<bool> const*) override;

private:
    std::unique_ptr<RelayConnection> m_connection;
    milliseconds m_read_timeout { SESSION_READ_TIMEOUT };
};

// The connect (the host's lookup, abandoned when it does not answer, with the TCP, TLS and
// upgrade steps) runs within the connect limit.
// Dialing side: connects, sends the open message and waits for the pairing notice. Errors:
// "relay connect <url>: <reason>", "relay send open: <reason>", "relay open timeout" (a
// message other than the notice after the open window), "relay closed before pairing",
// "relay read: <reason>" (a silent relay ends the wait after the read limit), STOP_REQUESTED.
[[nodiscard]] Result<std::unique_ptr<RelayFrameTransport>> open_relay(std::string_view base_url, std::string_view token,
    std::string_view own_wire_device_id, std::string_view target_wire_device_id, WireContext);

// Listening side: a registered relay connection waiting, without blocking, to be paired.
class RelayPairingWaiter {
public:
    // Connects and sends the listening open message; waits for nothing.
    // Errors: "relay connect <url>: <reason>", "relay send open: <reason>".
    [[nodiscard]] static Result<RelayPairingWaiter> register_listener(
        std::string_view base_url, std::string_view token, std::string_view own_wire_device_id, WireContext);

    RelayPairingWaiter(RelayPairingWaiter&&) noexcept;
    RelayPairingWaiter& operator=(RelayPairingWaiter&&) noexcept;
    ~RelayPairingWaiter();

    // Looks at what has arrived without waiting: the paired transport (the waiter is consumed),
    // nullptr when not yet paired, or "relay pairing waiter already consumed", "relay closed
    // before pairing", "relay read: <reason>".
    [[nodiscard]] Result<std::unique_ptr<RelayFrameTransport>> poll();

private:
    RelayPairingWaiter() = default;
    std::unique_ptr<RelayConnection> m_connection;
};

}
