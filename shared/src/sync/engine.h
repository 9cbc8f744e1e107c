// engine: the synchronization engine thread, its session loop and the taking in of one
// received SYNC_MESSAGE.
//
// The engine finds a peer (Dial: the organization server's discovery or a manual address,
// then TCP with the relay as fallback; Listen: accepts on a bound socket and waits at the relay),
// runs the handshake and hands the connection to exchange_events, which sends every event the
// peer has not acknowledged in batches (the next batch once the last is acknowledged; an
// unanswered one again after a few seconds), takes in what the peer sends and records the peer's
// acknowledgements, one transaction per SYNC_ACK, as per-origin watermarks in sync_delivery. All
// delivery state lives in the database, so a new session resumes where the last one stopped. A
// session that stays idle ends, so a listener serves every peer in turn. Failures only lead to
// the next attempt after a wait; nothing but the stop flag ends the engine, and it reaches every
// wait: the wire's, the organization server's calls and connections accepted while listening.
// Thread safety: the engine thread owns its database connection; the handle's stop flag and
// status cell are the only things shared with the command thread.
#pragma once

#include "base/result.h"
#include "database/change_log.h"
#include "database/open.h"
#include "sync/engine_handle.h"
#include "sync/enrollment.h"
#include "sync/events.h"
#include "sync/wire/envelope.h"
#include "sync/wire/limits.h"
#include "sync/wire/transport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace tarnu {

namespace wire {
class TcpListener;  // sync/wire/tcp_transport.h; kept out so that users of the engine do not parse Asio
}

// A batch holds at most this many events, and at most this many bytes of encoded records
// (well below the receiver's 16 MiB frame limit); a single larger event travels alone.
inline constexpr std::size_t MAX_BATCH_EVENTS = 100;
inline constexpr std::size_t MAX_BATCH_BYTES = 4 * 1024 * 1024;

// An established connection as the session loop takes it.
struct PeerSession {
    Bytes peer_device_id;  // as the peer sent it in the handshake
    std::unique_ptr<wire::FrameTransport> transport;
    wire::SessionKey session_key {};
};

// The outcome of one received SYNC_MESSAGE: its id and one outcome per record, in order.
// Errors: the opening and parsing texts of the wire, the intake's database fault, or "stop
// requested" when the stop flag (may be null) was set between two of its events.
[[nodiscard]] Result<IngestResult> ingest_sync_message(Connection&, std::string const& organization_id,
    wire::SessionKey const&, ByteView frame, std::atomic<bool> const* stop = nullptr);

// Delivery state toward one peer for one origin device; failures read as 0 and the empty set.
std::int64_t read_watermark(Connection&, ByteView local, ByteView peer, ByteView origin);
std::set<std::int64_t> read_gap_set(Connection&, ByteView local, ByteView peer, ByteView origin);

using ChangeCallback = std::function<void()>;

enum class SessionEnd { Stopped, Idle };

// The session loop; returns without error once the stop flag is seen at the top of a cycle
// (Stopped), or once neither side had anything to send for `limits.session_idle` (Idle), so
// that a listening peer gets to serve others. A peer that leaves a sent batch unanswered and
// sends nothing for `limits.read` fails the session with "peer sent nothing for <n> ms".
[[nodiscard]] Result<SessionEnd> exchange_events(Connection&, PeerSession&, std::string const& organization_id,
    DeviceId const& local_device_id, std::atomic<bool> const& stop, SyncStatusCell&, ChangeCallback const&,
    wire::WireLimits const& limits = {});

struct DialMode {
    std::string token;
    std::string wire_device_id;                  // own id as lower-case hex
    std::string base_url;                        // the organization's server, for discovery and the relay
    std::optional<std::string> manual_override;  // "host:port": no discovery, no relay
};

struct ListenMode {
    std::string token;
    std::string listen_address;  // announced by the heartbeat
    std::string base_url;
    std::string wire_device_id;
    std::shared_ptr<wire::TcpListener> listener;  // bound; the engine accepts on it
};

using SyncMode = std::variant<DialMode, ListenMode>;

struct SyncEngineConfig {
    SyncMode mode;
    ChangeCallback on_change;    // called on the engine thread after each handled message
    wire::WireLimits limits {};  // production limits unless a test shortens them
};

// Starts the engine thread with its own connection; returns at once with status Connecting.
[[nodiscard]] SyncEngineHandle spawn_sync_engine_thread(
    Connection, std::string organization_id, OrganizationKey const&, DeviceId const&, SyncEngineConfig);

}
