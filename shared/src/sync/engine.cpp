#include "sync/engine.h"

#include "base/coding.h"
#include "base/timestamps.h"
#include "base/uuid.h"
#include "sync/intake.h"
#include "sync/server_calls.h"
#include "sync/wire/handshake.h"
#include "sync/wire/messages.h"
#include "sync/wire/relay.h"
#include "sync/wire/tcp_transport.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t TYPE_SYNC_MESSAGE = 16;
constexpr std::uint16_t TYPE_SYNC_ACK = 17;
constexpr auto RESEND_AFTER = 5s;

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

Result<std::vector<Bytes>> origin_devices(Connection& db)
{
    auto statement = TRY(db.prepare("SELECT DISTINCT device_id FROM sync_events"));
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

// Collects the undelivered events of every origin into one batch, capped by count and bytes.
// Acknowledged sequences are left out by the query itself, so however many the peer holds above
// the watermark (a sequence it refused or never received stays a hole below them), they never
// take the room of the events that follow.
Result<std::vector<Bytes>> collect_batch(Connection& db, ByteView local, ByteView peer)
{
    std::vector<Bytes> batch;
    std::size_t bytes = 0;
    bool full = false;
    for (Bytes const& origin : TRY(origin_devices(db))) {
        if (full || batch.size() >= MAX_BATCH_EVENTS)
            break;
        auto watermark = read_watermark(db, local, peer, origin);
        auto gaps = read_gap_set(db, local, peer, origin);
        for (auto [first, last] : unacknowledged_ranges(watermark, gaps)) {
            if (full || batch.size() >= MAX_BATCH_EVENTS)
                break;
            auto statement = TRY(db.prepare("SELECT id, device_id, sequence, logical_clock, event_type, "
                                            "entity_type, entity_id, payload, created_at FROM sync_events WHERE "
                                            "device_id = ?1 AND sequence >= ?2 AND sequence <= ?3 "
                                            "ORDER BY sequence ASC LIMIT ?4"));
            statement.bind_blob(1, origin).bind(2, first).bind(3, last).bind(
                4, static_cast<std::int64_t>(MAX_BATCH_EVENTS - batch.size()));
            while (TRY(statement.step())) {
                auto row = TRY(read_event_row(statement));
                if (!parse_rfc3339(row.created_at))
                    row.created_at = "1970-01-01T00:00:00Z";  // an unreadable time travels as 0
                auto encoded = wire::encode_event_record(TRY(event_record_from_row(row)));
                if (!batch.empty() && bytes + encoded.size() > MAX_BATCH_BYTES) {
                    full = true;
                    break;
                }
                bytes += encoded.size();
                batch.push_back(std::move(encoded));
                if (batch.size() >= MAX_BATCH_EVENTS)
                    break;
            }
        }
    }
    return batch;
}

// Counted on the (device_id, sequence) index, range by range: the acknowledged sequences above a
// hole are never read.
Result<std::size_t> undelivered_count(Connection& db, ByteView local, ByteView peer)
{
    std::size_t count = 0;
    for (Bytes const& origin : TRY(origin_devices(db))) {
        auto watermark = read_watermark(db, local, peer, origin);
        auto gaps = read_gap_set(db, local, peer, origin);
        for (auto [first, last] : unacknowledged_ranges(watermark, gaps)) {
            auto row = TRY(query_one(db,
                "SELECT count(*) FROM sync_events WHERE device_id = ?1 AND typeof(sequence) = 'integer' AND "
                "sequence >= ?2 AND sequence <= ?3",
                origin, first, last));
            if (row)
                count += static_cast<std::size_t>(TRY(row->integer(0)));
        }
    }
    return count;
}

Result<void> record_acknowledgements(Connection& db, ByteView peer, std::vector<AckOutcome> const& outcomes)
{
    Bytes local;
    {
        auto statement = TRY(db.prepare("SELECT device_id FROM sync_state LIMIT 1"));
        auto found = statement.step();
        if (!found)
            return fail("read local device_id: " + found.error());
        auto device = *found ? statement.blob(0) : Result<Bytes>(fail("no sync_state row"));
        if (!device)
            return fail("read local device_id: " + device.error());
        if (device->size() != 16)
            return fail("sync_state.device_id is not 16 bytes");
        local = std::move(*device);
    }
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
bool stop_aware_wait(std::atomic<bool> const& stop, std::chrono::milliseconds duration)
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

struct Engine {
    Connection db;
    std::string organization_id;
    OrganizationKey key;
    DeviceId device_id;
    SyncEngineConfig config;
    std::shared_ptr<SyncStatusCell> status;
    std::atomic<bool> const* stop { nullptr };  // the thread's flag, raised by its stop request
    std::stop_token stop_token {};              // the thread's own, for the organization server's calls

    wire::WireContext context() const { return { config.limits, stop }; }
    wire::HandshakeIdentity identity() const { return { organization_id, device_id, key }; }
};

struct Stopped { };
using Attempt = std::variant<Stopped, std::string, PeerSession>;

Attempt session_from(std::unique_ptr<wire::FrameTransport> transport, Result<wire::HandshakeOutcome> outcome)
{
    if (!outcome)
        return outcome.error();
    return PeerSession { std::move(outcome->peer_device_id), std::move(transport), outcome->session_key };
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
            return "DISCOVERY_FAILED: " + peer.error();
        if (!*peer)
            return std::string("NO_PEER_DISCOVERED");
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
        if (!std::holds_alternative<std::string>(attempt))
            return attempt;
        tcp_error = std::get<std::string>(attempt);
    }
    if (engine.stop->load())
        return Stopped {};

    if (mode.manual_override)
        return "TCP connect failed and manual override path cannot fall back to relay: " + tcp_error;
    auto target = discover_peer(mode.base_url, mode.token, engine.device_id, engine.stop_token);
    if (!target)
        return fmt::format("TCP failed, and discovery failed for relay: {}: {}", tcp_error, target.error());
    if (!*target)
        return "TCP failed, and no peer discoverable for relay: " + tcp_error;
    auto relay
        = wire::open_relay(mode.base_url, mode.token, mode.wire_device_id, (*target)->wire_device_id, engine.context());
    if (!relay)
        return relay.error();
    auto outcome = wire::run_initiator_handshake(**relay, engine.identity());
    return session_from(std::move(*relay), std::move(outcome));
}

Attempt listen_attempt(Engine& engine, ListenMode const& mode)
{
    auto register_waiter = [&]() -> std::optional<wire::RelayPairingWaiter> {
        auto waiter = wire::RelayPairingWaiter::register_listener(
            mode.base_url, mode.token, mode.wire_device_id, engine.context());
        if (!waiter)
            return std::nullopt;
        return std::move(*waiter);
    };
    auto waiter = register_waiter();
    auto heartbeat_time = Clock::now();
    auto relay_time = heartbeat_time;
    while (true) {
        if (engine.stop->load())
            return Stopped {};
        if (Clock::now() - heartbeat_time >= 15s) {
            auto sent = heartbeat(mode.base_url, mode.token, engine.device_id, mode.listen_address, engine.stop_token);
            if (!sent && !engine.stop->load())
                std::fprintf(stderr, "heartbeat failed (continuing): %s\n", sent.error().c_str());
            heartbeat_time = Clock::now();
        }
        // The accepted peer waits under the engine's limits and stop flag, not the listener's.
        auto accepted = mode.listener->accept(engine.context());
        if (!accepted)
            return accepted.error();
        if (*accepted) {
            auto outcome = wire::run_responder_handshake(**accepted, engine.identity());
            return session_from(std::move(*accepted), std::move(outcome));
        }
        if (waiter) {
            auto paired = waiter->poll();
            if (!paired) {
                std::fprintf(stderr, "relay pairing failed: %s\n", paired.error().c_str());
                waiter.reset();
                relay_time = Clock::now();
            } else if (*paired) {
                waiter.reset();
                auto outcome = wire::run_responder_handshake(**paired, engine.identity());
                return session_from(std::move(*paired), std::move(outcome));
            }
        } else if (Clock::now() - relay_time >= 2s) {
            waiter = register_waiter();
            relay_time = Clock::now();
        }
        std::this_thread::sleep_for(100ms);
    }
}

bool is_discovery_failure(std::string const& text)
{
    return text == "NO_PEER_DISCOVERED" || text.starts_with("DISCOVERY_FAILED");
}

void run_sync_engine(Engine& engine)
{
    auto backoff = 1000ms;
    auto& stop = *engine.stop;
    bool const listening = std::holds_alternative<ListenMode>(engine.config.mode);
    while (!stop.load()) {
        set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Connecting));
        Attempt attempt = std::visit(
            [&](auto const& mode) -> Attempt {
                if constexpr (std::is_same_v<std::decay_t<decltype(mode)>, DialMode>)
                    return dial_attempt(engine, mode);
                else
                    return listen_attempt(engine, mode);
            },
            engine.config.mode);
        if (std::holds_alternative<Stopped>(attempt))
            break;
        if (auto* session = std::get_if<PeerSession>(&attempt)) {
            auto ended = exchange_events(engine.db, *session, engine.organization_id, engine.device_id, stop,
                *engine.status, engine.config.on_change, engine.config.limits);
            if (stop.load() || (ended && *ended == SessionEnd::Stopped))
                break;
            session->transport.reset();
            if (ended) {
                // An idle session made way for other peers; a listener serves the next one at once.
                backoff = 1000ms;
                if (!listening && !stop_aware_wait(stop, 1000ms))
                    break;
                continue;
            }
            // The failure stays visible through the wait before the next attempt.
            set_sync_status(*engine.status, SyncStatus::failed(ended.error()));
            if (!stop_aware_wait(stop, 1000ms))
                break;
            backoff = 2000ms;
            continue;
        }
        auto const& text = std::get<std::string>(attempt);
        if (is_discovery_failure(text)) {
            if (!stop_aware_wait(stop, 2000ms))
                break;
            continue;
        }
        set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Offline));
        if (!stop_aware_wait(stop, backoff))
            break;
        // A listener's failures are those of single connections (a port scan needs no key):
        // waiting longer would only keep the dialers that queue meanwhile beyond their handshake
        // limit.
        if (!listening)
            backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
    }
    set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Disabled));
}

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

Result<SessionEnd> exchange_events(Connection& db, PeerSession& session, std::string const& organization_id,
    DeviceId const& local_device_id, std::atomic<bool> const& stop, SyncStatusCell& status,
    ChangeCallback const& on_change, wire::WireLimits const& limits)
{
    ByteView local { local_device_id };
    ByteView peer { session.peer_device_id };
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
    }
    // While the peer takes a batch in, sending it again every cycle only queues copies in front of
    // the peer's acknowledgement; an unanswered batch goes out again after RESEND_AFTER.
    std::optional<Clock::time_point> unanswered_since;
    // Since when a sent batch waits for an answer with nothing at all heard from the peer.
    std::optional<Clock::time_point> waiting_since;
    auto last_frame = Clock::now();  // the last frame sent or received
    while (!stop.load()) {
        if (!unanswered_since || Clock::now() - *unanswered_since >= RESEND_AFTER) {
            unanswered_since.reset();
            auto batch = TRY(collect_batch(db, local, peer));
            if (!batch.empty()) {
                auto message_id = wire_id_from_text(uuid_v7());
                auto frame = TRY(wire::seal_sync_message(
                    session.session_key, wire::random_nonce(), message_id.value_or(WireId {}), batch));
                TRY(session.transport->write_frame(frame));
                unanswered_since = last_frame = Clock::now();
                if (!waiting_since)
                    waiting_since = last_frame;
            }
        }

        auto received = TRY(session.transport->read_frame());
        if (received) {
            last_frame = Clock::now();
            if (waiting_since)
                waiting_since = last_frame;
            Bytes const& frame = *received;
            if (frame.size() < 2)
                return fail("frame too short for message type");
            auto type = get_u16(frame.data());
            if (type == TYPE_SYNC_MESSAGE) {
                auto ingested = ingest_sync_message(db, organization_id, session.session_key, frame, &stop);
                if (!ingested && stop.load())
                    return SessionEnd::Stopped;  // what was committed stays; the peer sends the rest again
                auto result = TRY(std::move(ingested));
                auto ack = TRY(wire::encode_sync_ack(
                    session.session_key, wire::random_nonce(), result.message_id, result.outcomes));
                TRY(session.transport->write_frame(ack));
            } else if (type == TYPE_SYNC_ACK) {
                auto ack = TRY(wire::decode_sync_ack(session.session_key, frame));
                TRY(record_acknowledgements(db, peer, ack.outcomes));
                unanswered_since.reset();
                waiting_since.reset();
            } else {
                return fail(fmt::format("unexpected message type 0x{:04x}", type));
            }
            if (on_change) {
                try {
                    on_change();
                } catch (...) {
                    // A failing listener must not end the session.
                }
            }
        }

        auto left = TRY(undelivered_count(db, local, peer));
        set_sync_status(status, SyncStatus::of(left == 0 ? SyncStatus::Kind::Synced : SyncStatus::Kind::Pending));

        auto now = Clock::now();
        if (waiting_since && now - *waiting_since >= limits.read)
            return fail(fmt::format("peer sent nothing for {} ms", limits.read.count()));
        if (left == 0 && !unanswered_since && now - last_frame >= limits.session_idle)
            return SessionEnd::Idle;
    }
    return SessionEnd::Stopped;
}

SyncEngineHandle spawn_sync_engine_thread(Connection db, std::string organization_id, OrganizationKey const& key,
    DeviceId const& device_id, SyncEngineConfig config)
{
    SyncEngineHandle handle;
    handle.status_cell = std::make_shared<SyncStatusCell>();
    auto engine = std::make_shared<Engine>(
        Engine { std::move(db), std::move(organization_id), key, device_id, std::move(config), handle.status_cell });
    handle.thread = std::jthread([engine](std::stop_token stop) {
        // The waits and the wire layer poll a flag between reads; the stop request raises it.
        std::atomic<bool> stop_flag { false };
        std::stop_callback raise(stop, [&stop_flag] { stop_flag = true; });
        engine->stop = &stop_flag;
        engine->stop_token = std::move(stop);
        run_sync_engine(*engine);
    });
    return handle;
}

}
