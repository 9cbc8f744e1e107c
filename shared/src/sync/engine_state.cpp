/*
 * Carries a peer session from handshake to end while other threads may wake or stop it. An outcome
 * passes through establish, which grants or refuses a session place, then established_session
 * turns it into a PeerSession and run_session exchanges the events. Batch budgets and idle
 * database connections outlive a session and serve later ones. Where both are needed,
 * sessions_mutex is taken first and a session's own mutex inside it; the reverse order could
 * deadlock.
 */
#include "sync/engine_state.h"

#include "base/wipe.h"
#include "database/open.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

namespace tarnu {

using namespace std::chrono_literals;

void LiveSession::attach(wire::FrameTransport* running)
{
    std::lock_guard lock(mutex);
    transport = running;
}

void LiveSession::wake()
{
    // The lock is held across the call, so run_session cannot detach the transport, and its owner
    // cannot destroy it, while it is being woken.
    std::lock_guard lock(mutex);
    if (transport)
        transport->wake();
}

void LiveSession::end()
{
    // The flag goes up before the wake, so a thread that wakes finds it set. With no transport
    // attached, the flag alone carries the request.
    stop = true;
    wake();
}

// The initializers read this->config because the parameter of that name has already been moved
// from; this relies on config being declared before the two admissions. The relay admission gets
// one number for both bounds, so a single source may fill it.
Engine::Engine(Connection db, std::string organization_id, OrganizationKey const& key, DeviceId const& device_id,
    SyncEngineConfig config, std::shared_ptr<SyncStatusCell> status)
    : db(std::move(db))
    , organization_id(std::move(organization_id))
    , key(key)
    , device_id(device_id)
    , config(std::move(config))
    , status(std::move(status))
    , tcp_handshakes({ this->config.limits.max_handshakes, this->config.limits.max_handshakes_per_source,
          this->config.limits.handshake_deadline })
    , relay_handshakes({ this->config.limits.max_relay_handshakes, this->config.limits.max_relay_handshakes,
          this->config.limits.handshake_deadline })
{
    // Without a configured callback on_change stays empty, and run_session then passes a null
    // pointer. The wrapper captures this, so it must not outlive the engine.
    if (this->config.on_change) {
        on_change = [this] {
            std::lock_guard lock(change_gate);
            this->config.on_change();
        };
    }
}

Engine::~Engine()
{
    wipe_bytes(key.data(), key.size());
    std::visit([](auto& mode) { wipe_bytes(mode.token.data(), mode.token.size()); }, config.mode);
}

Result<Connection> Engine::session_connection()
{
    {
        // The lock covers only the look at the spares. Opening a connection is slow and happens
        // after its release, so other sessions can still take or return one.
        std::lock_guard lock(spare_mutex);
        if (!spare_connections.empty()) {
            auto spare = std::move(spare_connections.back());
            spare_connections.pop_back();
            return spare;
        }
    }
    auto db = TRY(config.open_connection());
    set_busy_wait(db, BUSY_TIMEOUT_MS, WritePriority::Background);
    return db;
}

void Engine::keep_connection(Connection connection)
{
    // An open transaction would carry its uncommitted work and locks into the next session, so
    // such a connection is let go instead.
    if (connection.in_transaction())
        return;
    std::lock_guard lock(spare_mutex);
    if (spare_connections.size() < config.limits.max_sessions)
        spare_connections.push_back(std::move(connection));
}

void Engine::add(std::shared_ptr<LiveSession> session)
{
    std::lock_guard lock(sessions_mutex);
    sessions.push_back(std::move(session));
}

void Engine::remove(LiveSession const* session)
{
    // Erasing may release the last reference, and destroying a std::thread that is still joinable
    // terminates the process, so the session's thread must be joined before that.
    std::lock_guard lock(sessions_mutex);
    std::erase_if(sessions, [&](auto const& live) { return live.get() == session; });
}

void Engine::drop_handshake(HandshakeAdmission::Ticket ticket, std::string const& why)
{
    for (auto const& session : sessions) {
        if (session->ticket == ticket && !session->established && !session->dropped) {
            session->dropped = why;
            session->end();
        }
    }
}

std::optional<std::string> Engine::establish(LiveSession& live, Result<wire::HandshakeOutcome> const& outcome)
{
    std::lock_guard lock(sessions_mutex);
    // The ticket leaves both admissions whatever the outcome; the one that does not hold it
    // ignores the call.
    tcp_handshakes.finish(live.ticket);
    relay_handshakes.finish(live.ticket);
    // Checked before the outcome, so the listener's reason wins over whatever error ending the
    // handshake caused.
    if (live.dropped)
        return *live.dropped;
    if (!outcome)
        return outcome.error();
    // Counts places held by other peers only. With max_sessions 2 and peers A and B running, a new
    // session of A counts just B and gets in, while one of C counts 2 and is refused.
    auto held = std::count_if(sessions.begin(), sessions.end(), [&](auto const& other) {
        if (other.get() == &live || !other->established || other->done)
            return false;
        std::lock_guard other_lock(other->mutex);
        return other->peer != outcome->peer_device_id;
    });
    if (static_cast<std::size_t>(held) >= config.limits.max_sessions)
        return fmt::format("all {} session places are taken", config.limits.max_sessions);
    // Set under the same lock as the count, so two handshakes finishing together cannot both take
    // the last place. From here drop_handshake leaves the session alone.
    live.established = true;
    return std::nullopt;
}

void Engine::wake_sessions()
{
    std::lock_guard lock(sessions_mutex);
    for (auto const& session : sessions)
        session->wake();
}

BatchBudget Engine::budget_for(ByteView peer)
{
    std::lock_guard lock(budgets_mutex);
    auto found = budgets.find(Bytes(peer.begin(), peer.end()));
    return found == budgets.end() ? BatchBudget::full(config.limits) : found->second;
}

void Engine::keep_budget(ByteView peer, BatchBudget budget)
{
    std::lock_guard lock(budgets_mutex);
    budgets[Bytes(peer.begin(), peer.end())] = budget;
}

PeerSession established_session(std::unique_ptr<wire::FrameTransport> transport, wire::HandshakeOutcome& outcome)
{
    // The key is copied into the session before the wipe and the peer id is moved out, so the
    // outcome must not be used again.
    PeerSession session { std::move(outcome.peer_device_id), std::move(transport), outcome.session_key };
    wipe_bytes(outcome.session_key.data(), outcome.session_key.size());
    return session;
}

Result<SessionEnd> run_session(Engine& engine, LiveSession& live, Connection& db, PeerSession& session,
    SessionRole role, std::atomic<bool> const& stop, SyncStatusCell& status)
{
    {
        std::lock_guard lock(live.mutex);
        live.peer = session.peer_device_id;
        live.transport = session.transport.get();
    }
    SessionSetup setup { engine.organization_id, engine.device_id, stop, engine.config.limits, role,
        engine.on_change ? &engine.on_change : nullptr, &engine.write_gate };
    auto budget = engine.budget_for(session.peer_device_id);
    // A failed exchange is held in ended rather than returned at once, so the budget is still kept
    // and the transport still detached. The detach must come before the caller destroys the
    // session, which owns the transport.
    auto ended = exchange_events(db, session, setup, status, budget);
    engine.keep_budget(session.peer_device_id, budget);
    live.attach(nullptr);
    return ended;
}

bool stop_aware_wait(std::atomic<bool> const& stop, milliseconds duration)
{
    auto waited = 0ms;
    while (waited < duration) {
        if (stop.load())
            return false;
        // A wait of 250 ms sleeps 100, 100 and 50, so a stop is noticed after about one slice. A
        // zero duration only reads the flag.
        auto slice = std::min(duration - waited, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(slice);
        waited += slice;
    }
    return !stop.load();
}

}
