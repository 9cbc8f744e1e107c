// session_loop: one established session with a peer, from the handshake's end to its end.
//
// It sends every event the peer has not acknowledged in batches (a few on their way at once, each
// with other events; those unanswered again after a few seconds of silence), takes in what the peer sends and
// records the peer's acknowledgements, one transaction per SYNC_ACK, as per-origin watermarks in
// sync_delivery (sync/delivery_state.h).
// Thread safety: the session's own thread and connection; the stop flag may be raised anywhere.
#pragma once

#include "base/result.h"
#include "database/change_log.h"
#include "database/open.h"
#include "sync/delivery_state.h"
#include "sync/engine_handle.h"
#include "sync/events.h"
#include "sync/intake.h"
#include "sync/sync_limits.h"
#include "sync/wire/envelope.h"
#include "sync/wire/messages.h"
#include "sync/wire/transport.h"
#include "sync/write_gate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarnu {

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
    WriteGate* write_gate { nullptr };            // held around the session's writes, so the sessions
                                                  // of one engine never wait on each other in SQLite
};

// Takes in the events of one received SYNC_MESSAGE, opened and parsed (sync/wire/messages.h),
// and records the sending peer as holding each of them whatever its outcome: the sender holds
// what it sent, so it is never sent back. Returns the message's id and one outcome per record,
// in order. Errors: the intake's database fault, or "stop requested" when the stop flag (may be
// null) was set between two of its events; what was committed before stays. With a gate, every
// write is made under it (the events a slice at a time, sync/intake.h).
[[nodiscard]] Result<IngestResult> ingest_sync_message(Connection&, std::string const& organization_id, ByteView local,
    ByteView peer, wire::SyncMessage const&, std::atomic<bool> const* stop = nullptr, WriteGate* gate = nullptr,
    IntakeProgress const& progress = {});

// The session loop; returns without error once the stop flag is seen at the top of a cycle
// (Stopped), or once neither side had anything to send for the role's idle end (Idle); bytes of
// a frame still moving either way count as something. While it takes in a batch, the peer's
// answers arriving meanwhile are recorded and the batches they make room for sent (its other frames
// wait their turn), and a sender whose batch waits long for the write gate hears so every
// `limits.receiving_word` by an empty SYNC_MESSAGE.
// A peer that leaves a sent batch unanswered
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

}
