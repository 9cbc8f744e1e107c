#include "sync/listener.h"

#include "base/stack_wipe.h"
#include "database/open.h"
#include "sync/engine_state.h"
#include "sync/server_calls.h"
#include "sync/wire/handshake.h"
#include "sync/wire/relay.h"
#include "sync/wire/tcp_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tarnu {

namespace {

using Clock = std::chrono::steady_clock;

// An accepted connection's session, on a thread of its own: the handshake (so a slow one never
// holds the accepting), a database connection, then the session loop.
void serve_accepted(Engine& engine, std::shared_ptr<LiveSession> live, std::unique_ptr<wire::FrameTransport> transport)
{
    auto finish = [&](std::string failure) {
        live->failure = std::move(failure);
        live->attach(nullptr);
        live->done = true;
    };
    live->attach(transport.get());
    auto outcome = wire::run_responder_handshake(*transport, engine.identity());
    if (auto refused = engine.establish(*live, outcome)) {
        live->attach(nullptr);
        transport.reset();
        return finish(*refused);
    }
    auto session = established_session(std::move(transport), *outcome);
    // A peer that dials again while its old session lingers (a link that died without a word)
    // is served by the new one.
    {
        std::lock_guard lock(engine.sessions_mutex);
        for (auto const& other : engine.sessions) {
            if (other == live)
                continue;
            std::lock_guard other_lock(other->mutex);
            if (other->peer == session.peer_device_id) {
                other->stop = true;
                if (other->transport)
                    other->transport->wake();
            }
        }
    }
    auto db = engine.session_connection();
    if (!db)
        return finish("open a connection for the session: " + db.error());
    auto ended = run_session(engine, *live, *db, session, SessionRole::Listener, live->stop, live->status);
    engine.keep_connection(std::move(*db));
    finish(ended ? std::string() : ended.error());
}

// The listener's status: pending while any session has something to send, synced while a
// session runs and none has, offline for a moment after the listening socket failed, else
// connecting (waiting for peers). A session that ends, failed or not, is one peer gone: the
// engine goes on serving the others.
SyncStatus listener_status(std::vector<std::shared_ptr<LiveSession>> const& sessions,
    std::optional<std::pair<Clock::time_point, std::string>> const& last_failure, milliseconds failure_shown)
{
    bool synced = false;
    for (auto const& session : sessions) {
        std::lock_guard lock(session->mutex);
        if (session->done || session->peer.empty())
            continue;
        auto kind = sync_status_snapshot(session->status).kind;
        if (kind == SyncStatus::Kind::Pending)
            return SyncStatus::of(SyncStatus::Kind::Pending);
        synced = synced || kind == SyncStatus::Kind::Synced;
    }
    if (synced)
        return SyncStatus::of(SyncStatus::Kind::Synced);
    if (last_failure && Clock::now() - last_failure->first < failure_shown)
        return SyncStatus::of(SyncStatus::Kind::Offline);
    return SyncStatus::of(SyncStatus::Kind::Connecting);
}

// The accepting loop: every newcomer gets its handshake going (only a proven peer takes a session
// place), finished sessions are reaped, and the heartbeat and the relay waiter are kept up.
class Listener {
public:
    Listener(Engine& engine, ListenMode const& mode)
        : m_engine(engine)
        , m_mode(mode)
        , m_limits(engine.config.limits)
        , m_stop(*engine.stop)
    {
    }

    void run()
    {
        if (!m_engine.config.open_connection) {
            set_sync_status(*m_engine.status, SyncStatus::failed("no database connection for listening sessions"));
            return;
        }
        m_waiter = register_waiter();
        // Announced at once, so dialers that look the hub up find it from the start.
        m_heartbeat_time = Clock::now() - m_limits.heartbeat_every;
        m_relay_time = Clock::now();
        while (!m_stop.load()) {
            reap();
            send_heartbeat_when_due();
            if (Clock::now() >= m_accept_after)
                accept_peers();
            poll_relay();
            publish_status();
            std::this_thread::sleep_for(std::min(m_limits.wire.stop_poll, milliseconds(50)));
        }
        end_sessions();
    }

private:
    void start(std::unique_ptr<wire::FrameTransport> transport, HandshakeAdmission& admission, std::string source)
    {
        auto& engine = m_engine;
        auto live = std::make_shared<LiveSession>();
        // From now on its waits end when it is dropped, when its deadline passes, or at the stop.
        transport->set_stop_flag(&live->stop);
        {
            std::lock_guard lock(engine.sessions_mutex);
            live->ticket = engine.next_ticket++;
            for (auto dropped : admission.admit(live->ticket, std::move(source), Clock::now()))
                engine.drop_handshake(dropped, {});
            engine.sessions.push_back(live);
        }
        live->thread = std::thread([&engine, live, transport = std::move(transport)]() mutable {
            try {
                serve_accepted(engine, live, std::move(transport));
            } catch (std::exception const& error) {
                live->failure = error.what();
                live->attach(nullptr);
                live->done = true;
            }
            wipe_stack_and_registers();  // the session's keys, on a stack kept for the next thread
        });
    }

    void reap()
    {
        auto& engine = m_engine;
        std::vector<std::shared_ptr<LiveSession>> finished;
        {
            std::lock_guard lock(engine.sessions_mutex);
            auto now = Clock::now();
            auto late = fmt::format("handshake not completed within {} ms", m_limits.handshake_deadline.count());
            for (auto* admission : { &engine.tcp_handshakes, &engine.relay_handshakes }) {
                for (auto ticket : admission->expire(now))
                    engine.drop_handshake(ticket, late);
            }
            for (auto it = engine.sessions.begin(); it != engine.sessions.end();) {
                if ((*it)->done) {
                    engine.tcp_handshakes.finish((*it)->ticket);
                    engine.relay_handshakes.finish((*it)->ticket);
                    finished.push_back(std::move(*it));
                    it = engine.sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto const& session : finished) {
            session->thread.join();
            if (!session->failure.empty() && !m_stop.load())
                std::fprintf(stderr, "sync session ended: %s\n", session->failure.c_str());
        }
    }

    std::optional<wire::RelayPairingWaiter> register_waiter()
    {
        auto waiter = wire::RelayPairingWaiter::register_listener(
            m_mode.base_url, m_mode.token, m_mode.wire_device_id, m_engine.context());
        if (!waiter)
            return std::nullopt;
        return std::move(*waiter);
    }

    void send_heartbeat_when_due()
    {
        if (Clock::now() - m_heartbeat_time < m_limits.heartbeat_every)
            return;
        auto sent
            = heartbeat(m_mode.base_url, m_mode.token, m_engine.device_id, m_mode.listen_address, m_engine.stop_token);
        if (!sent && !m_stop.load())
            std::fprintf(stderr, "heartbeat failed (continuing): %s\n", sent.error().c_str());
        m_heartbeat_time = Clock::now();
    }

    void accept_peers()
    {
        // The accepted peer waits under the engine's limits, not the listener's.
        for (std::size_t taken = 0; taken < m_limits.accepts_per_poll; ++taken) {
            auto accepted = m_mode.listener->accept(m_engine.context());
            if (!accepted) {
                // A failure of the listening socket itself (not of one peer): wait a little.
                m_last_failure = std::pair { Clock::now(), accepted.error() };
                m_accept_after = Clock::now() + m_limits.backoff_first;
                break;
            }
            if (!*accepted)
                break;
            auto address = (*accepted)->remote_address();
            auto source = address.is_v4() ? handshake_source(address.to_v4().to_bytes())
                                          : handshake_source(address.to_v6().to_bytes());
            start(std::move(*accepted), m_engine.tcp_handshakes, std::move(source));
        }
    }

    void poll_relay()
    {
        if (m_waiter) {
            auto paired = m_waiter->poll();
            if (!paired) {
                std::fprintf(stderr, "relay pairing failed: %s\n", paired.error().c_str());
                m_waiter.reset();
                m_relay_time = Clock::now();
            } else if (*paired) {
                start(std::move(*paired), m_engine.relay_handshakes, "relay");
                // The next relay peer must find a waiter at once.
                m_waiter = register_waiter();
                m_relay_time = Clock::now();
            }
        } else if (Clock::now() - m_relay_time >= m_limits.relay_register_retry) {
            m_waiter = register_waiter();
            m_relay_time = Clock::now();
        }
    }

    void publish_status()
    {
        std::lock_guard lock(m_engine.sessions_mutex);
        set_sync_status(
            *m_engine.status, listener_status(m_engine.sessions, m_last_failure, m_limits.retry_after_session));
    }

    // Every session sees its stop within one read; join them outside the lock.
    void end_sessions()
    {
        std::vector<std::shared_ptr<LiveSession>> all;
        {
            std::lock_guard lock(m_engine.sessions_mutex);
            all = m_engine.sessions;
        }
        for (auto const& session : all)
            session->end();
        for (auto const& session : all)
            session->thread.join();
        std::lock_guard lock(m_engine.sessions_mutex);
        m_engine.sessions.clear();
    }

    Engine& m_engine;
    ListenMode const& m_mode;
    SyncLimits const& m_limits;
    std::atomic<bool> const& m_stop;
    std::optional<std::pair<Clock::time_point, std::string>> m_last_failure;
    std::optional<wire::RelayPairingWaiter> m_waiter;
    Clock::time_point m_heartbeat_time {};
    Clock::time_point m_relay_time {};
    Clock::time_point m_accept_after {};  // later after a failure of the listening socket
};

}

void run_listener(Engine& engine, ListenMode const& mode) { Listener(engine, mode).run(); }

}
