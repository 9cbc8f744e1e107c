// engine: the synchronization engine thread, its session loop and the taking in of one
// received SYNC_MESSAGE.
//
// The engine finds a peer (Dial: the organization server's discovery or a manual address,
// then TCP with the relay as fallback; Listen: accepts on a bound socket and waits at the relay),
// runs the handshake and hands the connection to exchange_events, which sends every event the
// peer has not acknowledged in batches (the next batch once the last is acknowledged; an
// unanswered one again after a few seconds), takes in what the peer sends and records the peer's
// acknowledgements, one transaction per SYNC_ACK, as per-origin watermarks in sync_delivery. All
// delivery state lives in the database, so a new session resumes where the last one stopped.
//
// A dialer runs one session at a time on the engine thread. A listener keeps accepting and keeps
// its relay waiter registered while it runs one session per accepted connection and per relay
// pairing, each on a thread and a database connection of its own, so no peer waits for another.
// A commit on any connection of the process wakes every session, so a local change or one just
// received from another peer goes out at once. Failures only lead to the next attempt after a
// wait; nothing but the stop flag ends the engine, and it reaches every wait: the wire's, the
// organization server's calls and every session.
// Thread safety: the engine's threads own their database connections; the handle's stop flag and
// status cell are the only things shared with the command thread.
#pragma once

#include "base/result.h"
#include "database/change_log.h"
#include "database/open.h"
#include "sync/engine_handle.h"
#include "sync/enrollment.h"
#include "sync/events.h"
#include "sync/wire/envelope.h"
#include "sync/sync_limits.h"
#include "sync/wire/transport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace tarnu {

namespace wire {
class TcpListener;  // sync/wire/tcp_transport.h; kept out so that users of the engine do not parse Asio
}

// An established connection as the session loop takes it. The session key is wiped with it.
struct PeerSession {
    Bytes peer_device_id;  // as the peer sent it in the handshake
    std::unique_ptr<wire::FrameTransport> transport;
    wire::SessionKey session_key {};

    PeerSession() = default;
    PeerSession(Bytes peer, std::unique_ptr<wire::FrameTransport> transport, wire::SessionKey const& key)
        : peer_device_id(std::move(peer))
        , transport(std::move(transport))
        , session_key(key)
    {
    }
    PeerSession(PeerSession&&) noexcept;
    PeerSession& operator=(PeerSession&&) noexcept;
    ~PeerSession();
};

// How much one batch toward a peer may hold. A session whose batch failed to go through (the
// link cut it, or the peer never answered) halves it for the next attempt, down to one event;
// every acknowledged batch doubles it again up to the limits.
struct BatchBudget {
    std::size_t events { SyncLimits {}.batch_events };
    std::size_t bytes { SyncLimits {}.batch_bytes };

    static BatchBudget full(SyncLimits const& limits) { return { limits.batch_events, limits.batch_bytes }; }
    void shrink();
    void grow(SyncLimits const&);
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
enum class SessionRole { Dialer, Listener };

// What a session needs besides its connection. Borrowed for the session.
struct SessionSetup {
    std::string const& organization_id;
    DeviceId const& local_device_id;
    std::atomic<bool> const& stop;
    SyncLimits const& limits;
    SessionRole role { SessionRole::Dialer };
    ChangeCallback const* on_change { nullptr };  // after each handled message (may be null)
    std::mutex* write_gate { nullptr };           // held around the session's writes, so the sessions
                                                  // of one engine never wait on each other in SQLite
};

// The session loop; returns without error once the stop flag is seen at the top of a cycle
// (Stopped), or once neither side had anything to send for the role's idle end (Idle); bytes of
// a frame still moving either way count as something. A peer that leaves a sent batch unanswered
// and sends nothing for `limits.ack_wait`, or whose frame in part gets no byte for the read limit,
// fails the session with "peer sent nothing for <n> ms". While a frame arrives, its sender is
// told every `limits.receiving_word` by an empty SYNC_MESSAGE (answered by an empty SYNC_ACK and
// nothing else), since a relay may hold every byte it sent. A received frame sealed by this session (its own frame sent
// back), a SYNC_MESSAGE carrying one of this session's message ids, or a SYNC_ACK of a message
// this session never sent fails it too: none of them is taken in or recorded. `budget` is
// shrunk when a batch fails to go through and grown with each acknowledged one.
[[nodiscard]] Result<SessionEnd> exchange_events(
    Connection&, PeerSession&, SessionSetup const&, SyncStatusCell&, BatchBudget&);
// The same for a dialer with a full budget.
[[nodiscard]] Result<SessionEnd> exchange_events(Connection&, PeerSession&, std::string const& organization_id,
    DeviceId const& local_device_id, std::atomic<bool> const& stop, SyncStatusCell&, ChangeCallback const&,
    SyncLimits const& limits = {});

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

// Another connection to the engine's database, for one accepted session. Called on the
// session's thread.
using ConnectionOpener = std::function<Result<Connection>()>;

struct SyncEngineConfig {
    SyncMode mode;
    ChangeCallback on_change;          // after each handled message, on the thread of its session
                                       // (never two at once)
    SyncLimits limits {};              // production limits unless a test shortens them
    ConnectionOpener open_connection;  // Listen mode: a connection per session (required there)
};

// Starts the engine thread with its own connection; returns at once with status Connecting.
// The engine's copies of the organization key and the token are wiped when it ends.
[[nodiscard]] SyncEngineHandle spawn_sync_engine_thread(
    Connection, std::string organization_id, OrganizationKey const&, DeviceId const&, SyncEngineConfig);

}
