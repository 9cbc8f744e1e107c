#include "sync/engine.h"

#include "base/coding.h"
#include "base/stack_wipe.h"
#include "base/timestamps.h"
#include "base/uuid.h"
#include "base/wipe.h"
#include "database/commit_signal.h"
#include "sync/handshake_admission.h"
#include "sync/intake.h"
#include "sync/server_calls.h"
#include "sync/wire/handshake.h"
#include "sync/wire/messages.h"
#include "sync/wire/relay.h"
#include "sync/wire/tcp_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


std::string peer_id_text(ByteView device_id)
{
    WireId id {};
    for (std::size_t i = 0; i < id.size() && i < device_id.size(); ++i)
        id[i] = device_id[i];
    return event_id_text(id);
}

std::set<std::int64_t> parse_gap_set(std::string_view text)
{
    std::set<std::int64_t> gaps;
    while (true) {
        auto comma = text.find(',');
        auto piece = text.substr(0, comma);
        if (!piece.empty() && piece.front() == '+')
            piece.remove_prefix(1);
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size())
            gaps.insert(value);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return gaps;
}

std::string gap_set_text(std::set<std::int64_t> const& gaps)
{
    std::string text;
    for (auto value : gaps) {
        if (!text.empty())
            text += ',';
        text += std::to_string(value);
    }
    return text;
}

// Walks the (device_id, sequence) index from one origin to the next, so the cost grows with the
// number of origins, not with the size of the log.
Result<std::vector<Bytes>> origin_devices(Connection& db)
{
    auto statement = TRY(db.prepare("WITH RECURSIVE origins(device_id) AS (SELECT (SELECT min(device_id) FROM "
                                    "sync_events) UNION ALL SELECT (SELECT min(device_id) FROM sync_events WHERE "
                                    "device_id > origins.device_id) FROM origins WHERE origins.device_id IS NOT NULL) "
                                    "SELECT device_id FROM origins WHERE device_id IS NOT NULL"));
    std::vector<Bytes> origins;
    while (TRY(statement.step())) {
        if (auto device = statement.blob(0))
            origins.push_back(std::move(*device));
    }
    return origins;
}

Result<SyncEvent> read_event_row(Statement const& row)
{
    SyncEvent event;
    event.id = TRY(row.text(0));
    event.device_id = TRY(row.blob(1));
    event.sequence = TRY(row.integer(2));
    event.logical_clock = TRY(row.integer(3));
    event.event_type = TRY(row.text(4));
    event.entity_type = TRY(row.text(5));
    event.entity_id = TRY(row.text(6));
    event.payload = TRY(row.blob(7));
    event.created_at = TRY(row.text(8));
    return event;
}

// The stretches of sequences above the watermark that the peer has not acknowledged, as
// inclusive (first, last) pairs in ascending order; the last one is open-ended.
std::vector<std::pair<std::int64_t, std::int64_t>> unacknowledged_ranges(
    std::int64_t watermark, std::set<std::int64_t> const& gaps)
{
    constexpr auto LAST = std::numeric_limits<std::int64_t>::max();
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    if (watermark == LAST)
        return ranges;
    auto first = watermark + 1;
    for (auto gap = gaps.upper_bound(watermark); gap != gaps.end(); ++gap) {
        if (*gap > first)
            ranges.emplace_back(first, *gap - 1);
        if (*gap == LAST)
            return ranges;
        first = *gap + 1;
    }
    ranges.emplace_back(first, LAST);
    return ranges;
}

// Collects the undelivered events of every origin into one batch, capped by the budget's count and
// bytes. Acknowledged sequences are left out by the query itself, so however many the peer holds
// above the watermark (a sequence it refused or never received stays a hole below them), they
// never take the room of the events that follow.
Result<std::vector<Bytes>> collect_batch(Connection& db, ByteView local, ByteView peer, BatchBudget const& budget)
{
    std::vector<Bytes> batch;
    std::size_t bytes = 0;
    bool full = false;
    auto const most = std::max<std::size_t>(budget.events, 1);
    for (Bytes const& origin : TRY(origin_devices(db))) {
        if (full || batch.size() >= most)
            break;
        auto watermark = read_watermark(db, local, peer, origin);
        auto gaps = read_gap_set(db, local, peer, origin);
        for (auto [first, last] : unacknowledged_ranges(watermark, gaps)) {
            if (full || batch.size() >= most)
                break;
            auto statement = TRY(db.prepare("SELECT id, device_id, sequence, logical_clock, event_type, "
                                            "entity_type, entity_id, payload, created_at FROM sync_events WHERE "
                                            "device_id = ?1 AND sequence >= ?2 AND sequence <= ?3 "
                                            "ORDER BY sequence ASC LIMIT ?4"));
            statement.bind_blob(1, origin).bind(2, first).bind(3, last).bind(
                4, static_cast<std::int64_t>(most - batch.size()));
            while (TRY(statement.step())) {
                auto row = TRY(read_event_row(statement));
                if (!parse_rfc3339(row.created_at))
                    row.created_at = "1970-01-01T00:00:00Z";  // an unreadable time travels as 0
                auto encoded = wire::encode_event_record(TRY(event_record_from_row(row)));
                if (!batch.empty() && bytes + encoded.size() > budget.bytes) {
                    full = true;
                    break;
                }
                bytes += encoded.size();
                batch.push_back(std::move(encoded));
                if (batch.size() >= most)
                    break;
            }
        }
    }
    return batch;
}

Result<void> record_acknowledgements(
    Connection& db, ByteView local, ByteView peer, std::vector<AckOutcome> const& outcomes)
{
    // One commit for the whole acknowledgement: a row per event would cost a disk sync each. If
    // it fails nothing is recorded and the events are sent again, to come back Duplicate.
    auto transaction = TRY(Transaction::begin(db, TransactionKind::Immediate));
    for (AckOutcome const& outcome : outcomes) {
        Bytes origin;
        std::int64_t sequence = 0;
        {
            auto row = query_one(
                db, "SELECT device_id, sequence FROM sync_events WHERE id = ?1", event_id_text(outcome.event_id))
                           .value_or(std::nullopt);
            if (!row)
                continue;
            auto device = row->blob(0);
            auto number = row->integer(1);
            if (!device || !number)
                continue;
            origin = std::move(*device);
            sequence = *number;
        }
        auto watermark = read_watermark(db, local, peer, origin);
        if (sequence <= watermark)
            continue;
        auto gaps = read_gap_set(db, local, peer, origin);
        gaps.insert(sequence);
        while (gaps.erase(watermark + 1) == 1)
            ++watermark;
        auto statement = TRY(db.prepare(
            "INSERT INTO sync_delivery (local_device_id, peer_device_id, origin_device_id, organization_id, watermark, "
            "gap_set, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(local_device_id, peer_device_id, "
            "origin_device_id) DO UPDATE SET watermark = excluded.watermark, gap_set = excluded.gap_set, updated_at = "
            "excluded.updated_at"));
        statement.bind_blob(1, local)
            .bind_blob(2, peer)
            .bind_blob(3, origin)
            .bind(4, "")
            .bind(5, watermark)
            .bind(6, gap_set_text(gaps))
            .bind(7, now_rfc3339());
        TRY(statement.step());
    }
    TRY(transaction.commit());
    return {};
}

// Waits `duration` in slices of at most 100 ms; false when the stop flag ended the wait.
bool stop_aware_wait(std::atomic<bool> const& stop, milliseconds duration)
{
    auto waited = 0ms;
    while (waited < duration) {
        if (stop.load())
            return false;
        auto slice = std::min(duration - waited, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(slice);
        waited += slice;
    }
    return !stop.load();
}

// Nonces of this session's frames: a random prefix of its own and a counter. A received frame
// that carries the prefix was sealed here and sent back (XChaCha20's nonces are long enough for
// a peer's random one never to match it by chance).
class SessionNonces {
public:
    SessionNonces()
    {
        auto prefix = wire::random_nonce();
        std::copy_n(prefix.begin(), PREFIX, m_next.begin());
    }

    wire::Nonce next()
    {
        ++m_counter;
        for (std::size_t i = 0; i < sizeof m_counter; ++i)
            m_next[PREFIX + i] = static_cast<std::uint8_t>(m_counter >> (8 * i));
        return m_next;
    }

    bool sealed_here(ByteView frame) const
    {
        auto const start = wire::FRAME_HEADER_SIZE;
        return frame.size() >= start + PREFIX && std::equal(m_next.begin(), m_next.begin() + PREFIX, frame.begin() + start);
    }

private:
    static constexpr std::size_t PREFIX = 16;
    wire::Nonce m_next {};
    std::uint64_t m_counter { 0 };
};

// The message ids a session sent: all of them for telling its own SYNC_MESSAGE when it comes
// back, and those still unanswered for telling a SYNC_ACK of something it never sent.
// A long session remembers its latest ids only: a frame sent back is caught by its nonce anyway.
class SentMessages {
public:
    void sent(WireId const& id)
    {
        remember(m_all, m_all_order, id);
        remember(m_unanswered, m_unanswered_order, id);
    }
    bool ours(WireId const& id) const { return m_all.contains(id); }
    bool answer(WireId const& id) { return m_unanswered.erase(id) == 1; }

private:
    static constexpr std::size_t REMEMBERED = 4096;

    static void remember(std::set<WireId>& ids, std::deque<WireId>& order, WireId const& id)
    {
        ids.insert(id);
        order.push_back(id);
        while (order.size() > REMEMBERED) {
            ids.erase(order.front());
            order.pop_front();
        }
    }

    std::set<WireId> m_all;
    std::deque<WireId> m_all_order;
    std::set<WireId> m_unanswered;
    std::deque<WireId> m_unanswered_order;  // may name ids already answered
};

template <typename Body> auto with_gate(std::mutex* gate, Body body)
{
    if (!gate)
        return body();
    std::lock_guard lock(*gate);
    return body();
}

Result<void> record_peer_seen(Connection& db, ByteView peer, std::string const& organization_id)
{
    auto now = now_rfc3339();
    auto statement = TRY(db.prepare(
        "INSERT INTO sync_peers (id, organization_id, peer_name, peer_type, role, status, last_seen_at, "
        "last_successful_sync, last_endpoint, is_trusted, created_at, updated_at) VALUES (?1, ?2, NULL, NULL, "
        "NULL, 'IN_SYNC', ?3, ?3, NULL, 1, ?3, ?3) ON CONFLICT(id) DO UPDATE SET status = 'IN_SYNC', "
        "last_seen_at = excluded.last_seen_at, last_successful_sync = excluded.last_successful_sync, "
        "updated_at = excluded.updated_at"));
    statement.bind(1, peer_id_text(peer)).bind(2, organization_id).bind(3, now);
    TRY(statement.step());
    return {};
}

// One running session, as the engine sees it: how to wake it and stop it, and its state.
struct LiveSession {
    std::mutex mutex;
    wire::FrameTransport* transport { nullptr };  // while the session runs; guarded by mutex
    std::atomic<bool> stop { false };             // the engine's stop, or a newer session of its peer
    std::atomic<bool> done { false };
    SyncStatusCell status;
    Bytes peer;                // once the handshake is through; guarded by mutex
    std::string failure;       // why it ended, when it failed; read once done
    std::thread thread;        // accepted sessions only
    // Accepted sessions: their handshake among those in progress, and what became of it. Guarded
    // by the engine's sessions_mutex.
    HandshakeAdmission::Ticket ticket { 0 };
    bool established { false };          // proven: it holds a session place
    std::optional<std::string> dropped;  // the listener ended its handshake, and why ("": unremarkable)

    void attach(wire::FrameTransport* running)
    {
        std::lock_guard lock(mutex);
        transport = running;
    }

    void wake()
    {
        std::lock_guard lock(mutex);
        if (transport)
            transport->wake();
    }

    void end()
    {
        stop = true;
        wake();
    }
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

    std::mutex write_gate;   // one writer of the engine's at a time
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

    Engine(Connection db, std::string organization_id, OrganizationKey const& key, DeviceId const& device_id,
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
        if (this->config.on_change) {
            on_change = [this] {
                std::lock_guard lock(change_gate);
                this->config.on_change();
            };
        }
    }

    ~Engine()
    {
        wipe_bytes(key.data(), key.size());
        std::visit([](auto& mode) { wipe_bytes(mode.token.data(), mode.token.size()); }, config.mode);
    }

    wire::WireContext context() const { return { config.limits.wire, stop }; }
    wire::HandshakeIdentity identity() const { return { organization_id, device_id, key }; }

    void add(std::shared_ptr<LiveSession> session)
    {
        std::lock_guard lock(sessions_mutex);
        sessions.push_back(std::move(session));
    }

    void remove(LiveSession const* session)
    {
        std::lock_guard lock(sessions_mutex);
        std::erase_if(sessions, [&](auto const& live) { return live.get() == session; });
    }

    // Ends a handshake still in progress (not one already proven); `why` is its failure text.
    // Under sessions_mutex.
    void drop_handshake(HandshakeAdmission::Ticket ticket, std::string const& why)
    {
        for (auto const& session : sessions) {
            if (session->ticket == ticket && !session->established && !session->dropped) {
                session->dropped = why;
                session->end();
            }
        }
    }

    // Takes a finished handshake out of those in progress. A proven peer takes a session place
    // unless the listener dropped its handshake meanwhile or every place is held by another peer
    // (a session of its own that lingers gives way to it). Returns why it cannot go on, if not.
    std::optional<std::string> establish(LiveSession& live, Result<wire::HandshakeOutcome> const& outcome)
    {
        std::lock_guard lock(sessions_mutex);
        tcp_handshakes.finish(live.ticket);
        relay_handshakes.finish(live.ticket);
        if (live.dropped)
            return *live.dropped;
        if (!outcome)
            return outcome.error();
        auto held = std::count_if(sessions.begin(), sessions.end(), [&](auto const& other) {
            if (other.get() == &live || !other->established || other->done)
                return false;
            std::lock_guard other_lock(other->mutex);
            return other->peer != outcome->peer_device_id;
        });
        if (static_cast<std::size_t>(held) >= config.limits.max_sessions)
            return fmt::format("all {} session places are taken", config.limits.max_sessions);
        live.established = true;
        return std::nullopt;
    }

    void wake_sessions()
    {
        std::lock_guard lock(sessions_mutex);
        for (auto const& session : sessions)
            session->wake();
    }

    BatchBudget budget_for(ByteView peer)
    {
        std::lock_guard lock(budgets_mutex);
        auto found = budgets.find(Bytes(peer.begin(), peer.end()));
        return found == budgets.end() ? BatchBudget::full(config.limits) : found->second;
    }

    void keep_budget(ByteView peer, BatchBudget budget)
    {
        std::lock_guard lock(budgets_mutex);
        budgets[Bytes(peer.begin(), peer.end())] = budget;
    }
};

struct Stopped { };
// Why no session came about. Discovery's failures wait for the organization server; only a
// failure to reach a peer found backs off.
struct NoSession {
    enum class Kind { NoPeerDiscovered, DiscoveryFailed, Unreachable };
    Kind kind { Kind::Unreachable };
    std::string text;
};
using Attempt = std::variant<Stopped, NoSession, PeerSession>;

NoSession unreachable(std::string text) { return { NoSession::Kind::Unreachable, std::move(text) }; }

Attempt session_from(std::unique_ptr<wire::FrameTransport> transport, Result<wire::HandshakeOutcome> outcome)
{
    if (!outcome)
        return unreachable(outcome.error());
    PeerSession session { std::move(outcome->peer_device_id), std::move(transport), outcome->session_key };
    wipe_bytes(outcome->session_key.data(), outcome->session_key.size());
    return session;
}

// Runs an established session with the engine's sharing in place: woken by commits, writing
// under the engine's gate, its batch budget kept per peer.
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
    auto ended = exchange_events(db, session, setup, status, budget);
    engine.keep_budget(session.peer_device_id, budget);
    live.attach(nullptr);
    return ended;
}

Attempt dial_attempt(Engine& engine, DialMode const& mode)
{
    std::string address;
    if (mode.manual_override) {
        address = *mode.manual_override;
    } else {
        auto peer = discover_peer(mode.base_url, mode.token, engine.device_id, engine.stop_token);
        if (engine.stop->load())
            return Stopped {};
        if (!peer)
            return NoSession { NoSession::Kind::DiscoveryFailed, peer.error() };
        if (!*peer)
            return NoSession { NoSession::Kind::NoPeerDiscovered, {} };
        address = (*peer)->listen_address;
    }
    if (engine.stop->load())
        return Stopped {};

    std::string tcp_error;
    if (auto connected = wire::TcpFrameTransport::connect(address, engine.context()); !connected) {
        tcp_error = connected.error();
    } else {
        auto outcome = wire::run_initiator_handshake(**connected, engine.identity());
        auto attempt = session_from(std::move(*connected), std::move(outcome));
        if (!std::holds_alternative<NoSession>(attempt))
            return attempt;
        tcp_error = std::get<NoSession>(attempt).text;
    }
    if (engine.stop->load())
        return Stopped {};

    if (mode.manual_override)
        return unreachable("TCP connect failed and manual override path cannot fall back to relay: " + tcp_error);
    auto target = discover_peer(mode.base_url, mode.token, engine.device_id, engine.stop_token);
    if (!target)
        return unreachable(fmt::format("TCP failed, and discovery failed for relay: {}: {}", tcp_error, target.error()));
    if (!*target)
        return unreachable("TCP failed, and no peer discoverable for relay: " + tcp_error);
    auto relay
        = wire::open_relay(mode.base_url, mode.token, mode.wire_device_id, (*target)->wire_device_id, engine.context());
    if (!relay)
        return unreachable(relay.error());
    auto outcome = wire::run_initiator_handshake(**relay, engine.identity());
    return session_from(std::move(*relay), std::move(outcome));
}

void run_dialer(Engine& engine, DialMode const& mode)
{
    auto const& limits = engine.config.limits;
    auto backoff = limits.backoff_first;
    auto& stop = *engine.stop;
    auto live = std::make_shared<LiveSession>();
    engine.add(live);
    // After an idle end the next session follows within a second: the badge stays as it was.
    bool quiet_redial = false;
    while (!stop.load()) {
        if (!quiet_redial)
            set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Connecting));
        quiet_redial = false;
        Attempt attempt = dial_attempt(engine, mode);
        if (std::holds_alternative<Stopped>(attempt))
            break;
        if (auto* session = std::get_if<PeerSession>(&attempt)) {
            auto ended = run_session(engine, *live, engine.db, *session, SessionRole::Dialer, stop, *engine.status);
            if (stop.load() || (ended && *ended == SessionEnd::Stopped))
                break;
            session->transport.reset();
            if (ended) {
                backoff = limits.backoff_first;
                quiet_redial = sync_status_snapshot(*engine.status).kind == SyncStatus::Kind::Synced;
                if (!stop_aware_wait(stop, limits.retry_after_session))
                    break;
                continue;
            }
            // One session ending is not the engine failing: it waits and dials again.
            set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Offline));
            if (!stop_aware_wait(stop, limits.retry_after_session))
                break;
            backoff = limits.retry_after_failure;
            continue;
        }
        if (std::get<NoSession>(attempt).kind != NoSession::Kind::Unreachable) {
            if (!stop_aware_wait(stop, limits.retry_no_peer))
                break;
            continue;
        }
        set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Offline));
        if (!stop_aware_wait(stop, backoff))
            break;
        backoff = std::min(backoff * 2, limits.backoff_max);
    }
    engine.remove(live.get());
}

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
    auto session = std::get<PeerSession>(session_from(std::move(transport), std::move(outcome)));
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
    auto db = engine.config.open_connection();
    if (!db)
        return finish("open a connection for the session: " + db.error());
    set_busy_wait(*db, BUSY_TIMEOUT_MS, WritePriority::Background);
    auto ended = run_session(engine, *live, *db, session, SessionRole::Listener, live->stop, live->status);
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

void run_listener(Engine& engine, ListenMode const& mode)
{
    auto const& limits = engine.config.limits;
    auto& stop = *engine.stop;
    std::optional<std::pair<Clock::time_point, std::string>> last_failure;

    // Every newcomer gets its handshake going; only a proven peer takes a session place.
    auto start = [&](std::unique_ptr<wire::FrameTransport> transport, HandshakeAdmission& admission,
                     std::string source) {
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
    };
    auto reap = [&] {
        std::vector<std::shared_ptr<LiveSession>> finished;
        {
            std::lock_guard lock(engine.sessions_mutex);
            auto now = Clock::now();
            auto late = fmt::format("handshake not completed within {} ms", limits.handshake_deadline.count());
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
            if (!session->failure.empty() && !stop.load())
                std::fprintf(stderr, "sync session ended: %s\n", session->failure.c_str());
        }
    };
    auto register_waiter = [&]() -> std::optional<wire::RelayPairingWaiter> {
        auto waiter = wire::RelayPairingWaiter::register_listener(
            mode.base_url, mode.token, mode.wire_device_id, engine.context());
        if (!waiter)
            return std::nullopt;
        return std::move(*waiter);
    };

    if (!engine.config.open_connection) {
        set_sync_status(*engine.status, SyncStatus::failed("no database connection for listening sessions"));
        return;
    }
    auto waiter = register_waiter();
    // Announced at once, so dialers that look the hub up find it from the start.
    auto heartbeat_time = Clock::now() - limits.heartbeat_every;
    auto relay_time = Clock::now();
    auto accept_after = Clock::time_point {};  // later after a failure of the listening socket
    while (!stop.load()) {
        reap();
        if (Clock::now() - heartbeat_time >= limits.heartbeat_every) {
            auto sent = heartbeat(mode.base_url, mode.token, engine.device_id, mode.listen_address, engine.stop_token);
            if (!sent && !stop.load())
                std::fprintf(stderr, "heartbeat failed (continuing): %s\n", sent.error().c_str());
            heartbeat_time = Clock::now();
        }
        if (Clock::now() >= accept_after) {
            // The accepted peer waits under the engine's limits, not the listener's.
            for (std::size_t taken = 0; taken < limits.accepts_per_poll; ++taken) {
                auto accepted = mode.listener->accept(engine.context());
                if (!accepted) {
                    // A failure of the listening socket itself (not of one peer): wait a little.
                    last_failure = std::pair { Clock::now(), accepted.error() };
                    accept_after = Clock::now() + limits.backoff_first;
                    break;
                }
                if (!*accepted)
                    break;
                auto address = (*accepted)->remote_address();
                auto source = address.is_v4() ? handshake_source(address.to_v4().to_bytes())
                                              : handshake_source(address.to_v6().to_bytes());
                start(std::move(*accepted), engine.tcp_handshakes, std::move(source));
            }
        }
        if (waiter) {
            auto paired = waiter->poll();
            if (!paired) {
                std::fprintf(stderr, "relay pairing failed: %s\n", paired.error().c_str());
                waiter.reset();
                relay_time = Clock::now();
            } else if (*paired) {
                start(std::move(*paired), engine.relay_handshakes, "relay");
                // The next relay peer must find a waiter at once.
                waiter = register_waiter();
                relay_time = Clock::now();
            }
        } else if (Clock::now() - relay_time >= limits.relay_register_retry) {
            waiter = register_waiter();
            relay_time = Clock::now();
        }
        {
            std::lock_guard lock(engine.sessions_mutex);
            set_sync_status(*engine.status, listener_status(engine.sessions, last_failure, limits.retry_after_session));
        }
        std::this_thread::sleep_for(std::min(limits.wire.stop_poll, milliseconds(50)));
    }
    // Every session sees its stop within one read; join them outside the lock.
    std::vector<std::shared_ptr<LiveSession>> all;
    {
        std::lock_guard lock(engine.sessions_mutex);
        all = engine.sessions;
    }
    for (auto const& session : all)
        session->end();
    for (auto const& session : all)
        session->thread.join();
    std::lock_guard lock(engine.sessions_mutex);
    engine.sessions.clear();
}

void run_sync_engine(Engine& engine)
{
    // Any commit in this process may be something a peer lacks: a local change, or an event just
    // taken in from another peer.
    auto subscription = subscribe_to_commits([&engine] { engine.wake_sessions(); });
    std::visit(
        [&](auto const& mode) {
            if constexpr (std::is_same_v<std::decay_t<decltype(mode)>, DialMode>)
                run_dialer(engine, mode);
            else
                run_listener(engine, mode);
        },
        engine.config.mode);
    set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Disabled));
}

}

PeerSession::PeerSession(PeerSession&& other) noexcept
    : peer_device_id(std::move(other.peer_device_id))
    , transport(std::move(other.transport))
    , session_key(other.session_key)
{
    wipe_bytes(other.session_key.data(), other.session_key.size());
}

PeerSession& PeerSession::operator=(PeerSession&& other) noexcept
{
    if (this != &other) {
        peer_device_id = std::move(other.peer_device_id);
        transport = std::move(other.transport);
        session_key = other.session_key;
        wipe_bytes(other.session_key.data(), other.session_key.size());
    }
    return *this;
}

PeerSession::~PeerSession() { wipe_bytes(session_key.data(), session_key.size()); }

void BatchBudget::shrink()
{
    events = std::max<std::size_t>(events / 2, 1);
    bytes = std::max<std::size_t>(bytes / 2, 1);
}

void BatchBudget::grow(SyncLimits const& limits)
{
    events = std::min(std::max<std::size_t>(events * 2, 1), limits.batch_events);
    bytes = std::min(std::max<std::size_t>(bytes * 2, 1), limits.batch_bytes);
}

Result<IngestResult> ingest_sync_message(Connection& db, std::string const& organization_id,
    wire::SessionKey const& key, ByteView frame, std::atomic<bool> const* stop)
{
    auto body = TRY(wire::open_sync_message(key, frame));
    auto message = TRY(wire::parse_sync_message(body));
    auto outcomes = TRY(ingest_events(db, organization_id, message.events, stop));
    return IngestResult { message.message_id, std::move(outcomes) };
}

std::int64_t read_watermark(Connection& db, ByteView local, ByteView peer, ByteView origin)
{
    auto row = query_one(db,
        "SELECT watermark FROM sync_delivery WHERE local_device_id = ?1 AND peer_device_id = ?2 AND origin_device_id = "
        "?3",
        local, peer, origin)
                   .value_or(std::nullopt);
    if (!row)
        return 0;
    return row->integer(0).value_or(0);
}

std::set<std::int64_t> read_gap_set(Connection& db, ByteView local, ByteView peer, ByteView origin)
{
    auto row = query_one(db,
        "SELECT gap_set FROM sync_delivery WHERE local_device_id = ?1 AND peer_device_id = ?2 AND origin_device_id = "
        "?3",
        local, peer, origin)
                   .value_or(std::nullopt);
    if (!row)
        return {};
    auto text = row->text(0);
    return text ? parse_gap_set(*text) : std::set<std::int64_t> {};
}

Result<SessionEnd> exchange_events(
    Connection& db, PeerSession& session, SessionSetup const& setup, SyncStatusCell& status, BatchBudget& budget)
{
    ByteView local { setup.local_device_id };
    ByteView peer { session.peer_device_id };
    auto const& limits = setup.limits;
    auto const idle_end = setup.role == SessionRole::Listener ? limits.listen_idle_end : limits.dial_idle_end;
    TRY(with_gate(setup.write_gate, [&] { return record_peer_seen(db, peer, setup.organization_id); }));

    SessionNonces nonces;
    SentMessages sent;
    std::set<WireId> words;  // empty messages that only told the peer a frame of its arrives
    // While the peer takes a batch in, sending it again every cycle only queues copies in front of
    // the peer's acknowledgement; an unanswered batch goes out again after resend_after.
    std::optional<Clock::time_point> unanswered_since;
    // Since when a sent batch waits for an answer with nothing at all heard from the peer.
    std::optional<Clock::time_point> waiting_since;
    auto last_moved = Clock::now();  // the last frame sent or received, or bytes of one moving
    auto last_sent = last_moved;     // the last frame written
    auto last_byte = last_moved;     // the last byte received
    bool nothing_to_send = false;    // the last look found no undelivered event
    auto heard_bytes = session.transport->received_bytes();
    auto unacknowledged = session.transport->unacknowledged_bytes();

    auto send_message = [&](std::vector<Bytes> const& batch) -> Result<WireId> {
        auto message_id = wire_id_from_text(uuid_v7()).value_or(WireId {});
        auto frame = TRY(wire::seal_sync_message(session.session_key, nonces.next(), message_id, batch));
        sent.sent(message_id);
        TRY(session.transport->write_frame(frame));
        last_sent = last_moved = Clock::now();
        return message_id;
    };

    auto loop = [&]() -> Result<SessionEnd> {
        while (!setup.stop.load()) {
            if (!unanswered_since || Clock::now() - *unanswered_since >= limits.resend_after) {
                if (unanswered_since)
                    budget.shrink();  // it went out whole and stayed unanswered: try less
                unanswered_since.reset();
                auto batch = TRY(collect_batch(db, local, peer, budget));
                nothing_to_send = batch.empty();
                if (!batch.empty()) {
                    TRY(send_message(batch));
                    unanswered_since = last_sent;
                    if (!waiting_since)
                        waiting_since = last_sent;
                }
            }
            set_sync_status(status,
                SyncStatus::of(nothing_to_send && !unanswered_since ? SyncStatus::Kind::Synced
                                                                     : SyncStatus::Kind::Pending));

            auto received = TRY(session.transport->read_frame());
            auto now = Clock::now();
            // Part of a long frame coming in over a slow link is word from the peer too, and so
            // is our own last frame still draining towards it.
            auto bytes = session.transport->received_bytes();
            auto draining = session.transport->unacknowledged_bytes();
            if (bytes != heard_bytes || draining != unacknowledged) {
                if (bytes != heard_bytes)
                    last_byte = now;
                heard_bytes = bytes;
                unacknowledged = draining;
                last_moved = now;
                // Neither side can answer before its frame is through: no copy goes out meanwhile.
                if (waiting_since)
                    waiting_since = now;
                if (unanswered_since)
                    unanswered_since = now;
            }
            if (received) {
                last_moved = now;
                if (waiting_since)
                    waiting_since = now;
                // The peer takes in what it is sent in order: the answer follows without a copy.
                if (unanswered_since)
                    unanswered_since = now;
                Bytes const& frame = *received;
                if (frame.size() < 2)
                    return fail("frame too short for message type");
                if (nonces.sealed_here(frame))
                    return fail("received a frame this session sealed");
                auto type = wire::message_type(frame);
                if (type == static_cast<std::uint16_t>(wire::SyncMessageType::SyncMessage)) {
                    auto body = TRY(wire::open_sync_message(session.session_key, frame));
                    auto message = TRY(wire::parse_sync_message(body));
                    if (sent.ours(message.message_id))
                        return fail("received a SYNC_MESSAGE this session sent");
                    if (message.events.empty()) {
                        // Word that our frame arrives: answered, nothing to take in.
                        auto ack
                            = TRY(wire::encode_sync_ack(session.session_key, nonces.next(), message.message_id, {}));
                        TRY(session.transport->write_frame(ack));
                        last_sent = Clock::now();
                        continue;
                    }
                    auto outcomes = with_gate(setup.write_gate, [&]() -> Result<std::vector<AckOutcome>> {
                        auto taken = TRY(ingest_events(db, setup.organization_id, message.events, &setup.stop));
                        // The sender holds what it sent: never send it back.
                        TRY(record_acknowledgements(db, local, peer, taken));
                        return taken;
                    });
                    if (!outcomes && setup.stop.load())
                        return SessionEnd::Stopped;  // what was committed stays; the peer sends the rest again
                    auto ack = TRY(wire::encode_sync_ack(
                        session.session_key, nonces.next(), message.message_id, TRY(std::move(outcomes))));
                    TRY(session.transport->write_frame(ack));
                    last_sent = Clock::now();
                } else if (type == static_cast<std::uint16_t>(wire::SyncMessageType::SyncAck)) {
                    auto ack = TRY(wire::decode_sync_ack(session.session_key, frame));
                    if (!sent.answer(ack.acknowledged_message_id))
                        return fail("received a SYNC_ACK of no message this session sent");
                    if (words.erase(ack.acknowledged_message_id) == 1)
                        continue;  // the answer to word of ours: the batch still waits for its own
                    TRY(with_gate(
                        setup.write_gate, [&] { return record_acknowledgements(db, local, peer, ack.outcomes); }));
                    unanswered_since.reset();
                    waiting_since.reset();
                    budget.grow(limits);
                } else {
                    return fail(fmt::format("unexpected message type 0x{:04x}", type));
                }
                if (setup.on_change && *setup.on_change) {
                    try {
                        (*setup.on_change)();
                    } catch (...) {
                        // A failing listener must not end the session.
                    }
                }
                continue;  // look for what to send at once
            }

            if (session.transport->frame_in_part()) {
                // A frame coming in: its sender may see none of its bytes move (a relay can hold
                // them all), so it hears that they do; once they stop, the peer is silent.
                if (now - last_byte >= limits.wire.read)
                    return fail(fmt::format("peer sent nothing for {} ms", limits.wire.read.count()));
                if (now - last_byte < limits.receiving_word && now - last_sent >= limits.receiving_word)
                    words.insert(TRY(send_message({})));
            }
            if (waiting_since && now - *waiting_since >= limits.ack_wait)
                return fail(fmt::format("peer sent nothing for {} ms", limits.ack_wait.count()));
            if (nothing_to_send && !unanswered_since && now - last_moved >= idle_end)
                return SessionEnd::Idle;
        }
        return SessionEnd::Stopped;
    };
    auto ended = loop();
    if (!ended && unanswered_since)
        budget.shrink();  // the batch may have been what broke the link
    return ended;
}

Result<SessionEnd> exchange_events(Connection& db, PeerSession& session, std::string const& organization_id,
    DeviceId const& local_device_id, std::atomic<bool> const& stop, SyncStatusCell& status,
    ChangeCallback const& on_change, SyncLimits const& limits)
{
    SessionSetup setup { organization_id, local_device_id, stop, limits, SessionRole::Dialer,
        on_change ? &on_change : nullptr, nullptr };
    auto budget = BatchBudget::full(limits);
    return exchange_events(db, session, setup, status, budget);
}

SyncEngineHandle spawn_sync_engine_thread(Connection db, std::string organization_id, OrganizationKey const& key,
    DeviceId const& device_id, SyncEngineConfig config)
{
    SyncEngineHandle handle;
    handle.status_cell = std::make_shared<SyncStatusCell>();
    auto engine = std::make_shared<Engine>(
        std::move(db), std::move(organization_id), key, device_id, std::move(config), handle.status_cell);
    handle.thread = std::jthread([engine](std::stop_token stop) {
        // The waits and the wire layer poll a flag between reads; the stop request raises it.
        std::atomic<bool> stop_flag { false };
        std::stop_callback raise(stop, [&stop_flag] { stop_flag = true; });
        engine->stop = &stop_flag;
        engine->stop_token = std::move(stop);
        set_busy_wait(engine->db, BUSY_TIMEOUT_MS, WritePriority::Background);
        run_sync_engine(*engine);
        // The key, the token and the sessions' keys passed through this thread's registers and
        // stack, which the C library keeps for the next thread it starts.
        wipe_stack_and_registers();
    });
    return handle;
}

}
