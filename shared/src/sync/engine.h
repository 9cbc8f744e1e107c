// engine: the synchronization engine thread.
//
// The engine finds a peer (Dial: the organization server's discovery or a manual address,
// then TCP with the relay as fallback; Listen: accepts on a bound socket and waits at the relay),
// runs the handshake and hands the connection to exchange_events (sync/session_loop.h), which
// sends every event the peer has not acknowledged in batches (the next batch once the last is
// acknowledged; an unanswered one again after a few seconds), takes in what the peer sends and
// records the peer's acknowledgements, one transaction per SYNC_ACK, as per-origin watermarks in
// sync_delivery (sync/delivery_state.h). All delivery state lives in the database, so a new
// session resumes where the last one stopped. The dialer (sync/dialer.h) and the listener
// (sync/listener.h) share the engine's state (sync/engine_state.h).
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
#include "sync/session_loop.h"
#include "sync/sync_limits.h"
#include "sync/wire/envelope.h"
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
