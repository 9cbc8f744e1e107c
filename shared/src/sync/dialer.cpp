/*
 * Each round of the loop makes one attempt to reach a peer, and the variant that comes back
 * decides what follows: leave, wait and retry, or run the session on this same thread. An attempt
 * tries TCP first and the relay second, and hands over a session only once a handshake has
 * succeeded. The engine's stop flag, which must be set before the loop starts, is read between the
 * blocking steps and handed to the waits. The status cell is updated along the way.
 */
#include "sync/dialer.h"

#include "sync/engine_state.h"
#include "sync/server_calls.h"
#include "sync/wire/handshake.h"
#include "sync/wire/relay.h"
#include "sync/wire/tcp_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace tarnu {

namespace {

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

// Takes the transport by value, so a failed handshake also destroys the connection on return.
Attempt session_from(std::unique_ptr<wire::FrameTransport> transport, Result<wire::HandshakeOutcome> outcome)
{
    if (!outcome)
        return unreachable(outcome.error());
    return established_session(std::move(transport), *outcome);
}

Attempt dial_attempt(Engine& engine, DialMode const& mode)
{
    std::string address;
    if (mode.manual_override) {
        address = *mode.manual_override;
    } else {
        auto peer = discover_peer(mode.base_url, mode.token, engine.device_id, engine.stop_token);
        // Tested before the result, so a stop during discovery ends the loop instead of counting
        // as a discovery failure.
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

    // Holds the reason TCP gave no session, whether connecting or the handshake failed; both lead
    // on to the relay.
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

    // The relay needs the peer's wire_device_id, which comes from discovery, and a manual address
    // skips that.
    if (mode.manual_override)
        return unreachable("TCP connect failed and manual override path cannot fall back to relay: " + tcp_error);
    // From here a discovery failure or an absent peer counts as Unreachable, so it backs off,
    // unlike the same result in the first lookup.
    auto target = discover_peer(mode.base_url, mode.token, engine.device_id, engine.stop_token);
    if (!target)
        return unreachable(
            fmt::format("TCP failed, and discovery failed for relay: {}: {}", tcp_error, target.error()));
    if (!*target)
        return unreachable("TCP failed, and no peer discoverable for relay: " + tcp_error);
    auto relay
        = wire::open_relay(mode.base_url, mode.token, mode.wire_device_id, (*target)->wire_device_id, engine.context());
    if (!relay)
        return unreachable(relay.error());
    auto outcome = wire::run_initiator_handshake(**relay, engine.identity());
    return session_from(std::move(*relay), std::move(outcome));
}

}

void run_dialer(Engine& engine, DialMode const& mode)
{
    auto const& limits = engine.config.limits;
    auto backoff = limits.backoff_first;
    auto& stop = *engine.stop;
    // One LiveSession serves every session of this loop; it stays registered with the engine until
    // the loop is left.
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
            // Drops the connection before the wait, so it is not held open until the next dial.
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
            // Applies to the next unreachable attempt, not to the wait just made.
            backoff = limits.retry_after_failure;
            continue;
        }
        // The backoff is left as it is, so rounds without a peer neither lengthen nor reset it.
        if (std::get<NoSession>(attempt).kind != NoSession::Kind::Unreachable) {
            if (!stop_aware_wait(stop, limits.retry_no_peer))
                break;
            continue;
        }
        set_sync_status(*engine.status, SyncStatus::of(SyncStatus::Kind::Offline));
        if (!stop_aware_wait(stop, backoff))
            break;
        // Doubled after the wait: a first value of 1 s with a maximum of 5 s gives waits of 1, 2,
        // 4, 5 and 5 s.
        backoff = std::min(backoff * 2, limits.backoff_max);
    }
    engine.remove(live.get());
}

}
