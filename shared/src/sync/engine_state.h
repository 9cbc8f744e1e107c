// engine_state: what the engine's dialer and listener share: the running engine, its sessions as
// it sees them, and the running of one established session with the engine's sharing in place.
//
// Thread safety: each member says what guards it; the engine thread and the listener's session
// threads use it at once.
#pragma once

#include "sync/engine.h"
#include "sync/handshake_admission.h"
#include "sync/wire/handshake.h"
#include "sync/write_gate.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tarnu {

// One running session, as the engine sees it: how to wake it and stop it, and its state.
struct LiveSession {
    std::mutex mutex;
    wire::FrameTransport* transport { nullptr };  // while the session runs; guarded by mutex
    std::atomic<bool> stop { false };             // the engine's stop, or a newer session of its peer
    std::atomic<bool> done { false };
    SyncStatusCell status;
    Bytes peer;           // once the handshake is through; guarded by mutex
    std::string failure;  // why it ended, when it failed; read once done
    std::thread thread;   // accepted sessions only
    // Accepted sessions: their handshake among those in progress, and what became of it. Guarded
    // by the engine's sessions_mutex.
    HandshakeAdmission::Ticket ticket { 0 };
    bool established { false };          // proven: it holds a session place
    std::optional<std::string> dropped;  // the listener ended its handshake, and why ("": unremarkable)

    void attach(wire::FrameTransport* running);
    void wake();
    void end();
};

struct Engine {
    Connection db;
    std::string organization_id;
    OrganizationKey key;
    DeviceId device_id;
    SyncEngineConfig config;
    std::shared_ptr<SyncStatusCell> status;
    std::atomic<bool> const* stop { nullptr };  // the thread's flag, raised by its stop request
    std::stop_token stop_token {};              // the thread's own, for the organization server's calls

    WriteGate write_gate;    // one writer of the engine's at a time
    std::mutex change_gate;  // on_change is never called twice at once
    ChangeCallback on_change;

    std::mutex sessions_mutex;  // never held while joining a session: its thread may be committing
    std::vector<std::shared_ptr<LiveSession>> sessions;
    // A listener's handshakes in progress, under sessions_mutex.
    HandshakeAdmission tcp_handshakes;
    HandshakeAdmission relay_handshakes;
    HandshakeAdmission::Ticket next_ticket { 1 };

    std::mutex budgets_mutex;
    std::map<Bytes, BatchBudget> budgets;  // per peer, across sessions

    // Listen mode: the connections of ended sessions, for the next ones. Opening one derives the
    // database key again, which costs as much as taking in hundreds of events.
    std::mutex spare_mutex;
    std::vector<Connection> spare_connections;  // guarded by spare_mutex

    Engine(Connection db, std::string organization_id, OrganizationKey const& key, DeviceId const& device_id,
        SyncEngineConfig config, std::shared_ptr<SyncStatusCell> status);
    ~Engine();

    wire::WireContext context() const { return { config.limits.wire, stop }; }
    wire::HandshakeIdentity identity() const { return { organization_id, device_id, key }; }

    void add(std::shared_ptr<LiveSession> session);
    void remove(LiveSession const* session);

    // Ends a handshake still in progress (not one already proven); `why` is its failure text.
    // Under sessions_mutex.
    void drop_handshake(HandshakeAdmission::Ticket ticket, std::string const& why);

    // Takes a finished handshake out of those in progress. A proven peer takes a session place
    // unless the listener dropped its handshake meanwhile or every place is held by another peer
    // (a session of its own that lingers gives way to it). Returns why it cannot go on, if not.
    std::optional<std::string> establish(LiveSession& live, Result<wire::HandshakeOutcome> const& outcome);

    void wake_sessions();

    BatchBudget budget_for(ByteView peer);
    void keep_budget(ByteView peer, BatchBudget budget);

    // A connection for an accepted session: a spare one, or a new one.
    Result<Connection> session_connection();
    // Keeps an ended session's connection for the next one, unless a transaction is still open.
    void keep_connection(Connection connection);
};

// The session of a handshake that went through; the outcome's copy of the key is wiped.
PeerSession established_session(std::unique_ptr<wire::FrameTransport>, wire::HandshakeOutcome&);

// Runs an established session with the engine's sharing in place: woken by commits, writing
// under the engine's gate, its batch budget kept per peer.
[[nodiscard]] Result<SessionEnd> run_session(
    Engine&, LiveSession&, Connection&, PeerSession&, SessionRole, std::atomic<bool> const& stop, SyncStatusCell&);

// Waits `duration` in slices of at most 100 ms; false when the stop flag ended the wait.
bool stop_aware_wait(std::atomic<bool> const& stop, milliseconds duration);

}
