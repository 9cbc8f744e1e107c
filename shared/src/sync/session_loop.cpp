#include "sync/session_loop.h"

#include "base/uuid.h"
#include "base/wipe.h"
#include "sync/intake.h"
#include "sync/wire/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace tarnu {

namespace {

using Clock = std::chrono::steady_clock;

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
        return frame.size() >= start + PREFIX
            && std::equal(m_next.begin(), m_next.begin() + PREFIX, frame.begin() + start);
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

template <typename Body> auto with_gate(WriteGate* gate, Body body)
{
    if (!gate)
        return body();
    std::lock_guard lock(*gate);
    return body();
}

// One session's cycles: send what is due, wait for a frame, take it in or watch the silence.
class SessionLoop {
public:
    SessionLoop(
        Connection& db, PeerSession& session, SessionSetup const& setup, SyncStatusCell& status, BatchBudget& budget)
        : m_db(db)
        , m_session(session)
        , m_setup(setup)
        , m_limits(setup.limits)
        , m_status(status)
        , m_budget(budget)
        , m_local(setup.local_device_id)
        , m_peer(session.peer_device_id)
        , m_idle_end(setup.role == SessionRole::Listener ? m_limits.listen_idle_end : m_limits.dial_idle_end)
        , m_heard_bytes(session.transport->received_bytes())
        , m_unacknowledged(session.transport->unacknowledged_bytes())
    {
    }

    Result<SessionEnd> run()
    {
        while (!m_setup.stop.load()) {
            TRY(send_due_batch());
            publish_status();
            auto received = TRY(next_frame());
            auto now = Clock::now();
            note_bytes_moving(now);
            if (received) {
                note_frame(now);
                auto taken = TRY(take_frame(*received));
                // An answer that came while the frame was taken in is read next: the time spent
                // here is not the peer's silence.
                note_frame(Clock::now());
                switch (taken) {
                case FrameTaken::Stopped:
                    return SessionEnd::Stopped;  // what was committed stays; the peer sends the rest again
                case FrameTaken::WithChange:
                    notify_change();
                    break;
                case FrameTaken::Quietly:
                    break;
                }
                continue;  // look for what to send at once
            }
            if (auto end = TRY(watch_silence(now)))
                return *end;
        }
        return SessionEnd::Stopped;
    }

    bool batch_unanswered() const { return !m_in_flight.empty(); }

private:
    enum class FrameTaken {
        Quietly,     // word from the peer or the answer to word of ours: nothing changed
        WithChange,  // a batch taken in or acknowledged
        Stopped,     // the stop flag ended the intake
    };

    Result<WireId> send_message(std::vector<Bytes> const& batch)
    {
        auto message_id = wire_id_from_text(uuid_v7()).value_or(WireId {});
        auto frame = TRY(wire::seal_sync_message(m_session.session_key, m_nonces.next(), message_id, batch));
        m_sent.sent(message_id);
        TRY(m_session.transport->write_frame(frame));
        m_last_sent = m_last_moved = Clock::now();
        return message_id;
    }

    // A frame read ahead while a batch was taken in, else the transport's next.
    Result<std::optional<Bytes>> next_frame()
    {
        if (m_read_ahead.empty())
            return m_session.transport->read_frame();
        auto frame = std::move(m_read_ahead.front());
        m_read_ahead.pop_front();
        m_read_ahead_bytes -= frame.size();
        return std::optional<Bytes>(std::move(frame));
    }

    // Between the events of a batch taking long: the peer's answers that came meanwhile are
    // recorded and the batches they make room for go out, so what this device forwards never waits
    // for what it takes in. Its other frames wait their turn, in order.
    Result<void> answer_meanwhile()
    {
        auto now = Clock::now();
        if (now - m_looked_ahead < LOOK_AHEAD_EVERY)
            return {};
        m_looked_ahead = now;
        bool answered = false;
        while (m_read_ahead.size() < MOST_READ_AHEAD && m_read_ahead_bytes < MOST_READ_AHEAD_BYTES) {
            TRY(m_session.transport->set_read_timeout(LOOK_AHEAD_WAIT));
            auto read = m_session.transport->read_frame();
            TRY(m_session.transport->set_read_timeout(wire::SESSION_READ_TIMEOUT));
            auto frame = TRY(std::move(read));
            note_bytes_moving(Clock::now());
            if (!frame)
                break;
            note_frame(Clock::now());
            if (frame->size() >= 2
                && wire::message_type(*frame) == static_cast<std::uint16_t>(wire::SyncMessageType::SyncAck)) {
                answered = TRY(take_frame(*frame)) == FrameTaken::WithChange || answered;
            } else {
                m_read_ahead_bytes += frame->size();
                m_read_ahead.push_back(std::move(*frame));
            }
        }
        if (!answered)
            return {};
        notify_change();
        return send_due_batch();
    }

    // While the peer takes a batch in, sending it again every cycle only queues copies in front of
    // the peer's acknowledgement; batches unanswered go out again after resend_after. Up to
    // batches_in_flight wait for their answers at once, each leaving out what the others carry,
    // so the peer finds the next batch as soon as it has taken one in.
    Result<void> send_due_batch()
    {
        if (m_unanswered_since && Clock::now() - *m_unanswered_since >= m_limits.resend_after) {
            m_budget.shrink();  // they went out whole and stayed unanswered: try less
            m_in_flight.clear();  // what they carry is collected again, in smaller batches
            m_unanswered_since.reset();
        }
        while (m_in_flight.size() < std::max<std::size_t>(m_limits.batches_in_flight, 1)) {
            auto room = m_budget;
            bool const beside = !m_in_flight.empty();
            SentSequences sent;
            if (beside) {
                auto const most = std::min(m_budget.bytes, m_limits.in_flight_bytes);
                std::size_t held = 0;
                for (auto const& batch : m_in_flight) {
                    held += batch.bytes;
                    for (auto const& [origin, sequences] : batch.sequences)
                        sent[origin].insert(sequences.begin(), sequences.end());
                }
                if (held >= most)
                    break;
                room.bytes = most - held;
                // The peer held all but what is on its way a moment ago: every commit here wakes
                // the session, and looking again at each would only spin.
                if (!m_answered_since_short && Clock::now() - m_short_at < LOOK_AGAIN_AFTER)
                    break;
            }
            auto batch = TRY(collect_batch(m_db, m_local, m_peer, room, sent, beside));
            m_nothing_to_send = batch.records.empty();
            if (beside && batch.records.size() < room.events) {
                m_short_at = Clock::now();
                m_answered_since_short = false;
            }
            if (batch.records.empty())
                break;
            auto message_id = TRY(send_message(batch.records));
            m_in_flight.push_back({ message_id, batch.bytes, std::move(batch.sequences) });
            if (!m_unanswered_since)
                m_unanswered_since = m_last_sent;
            if (!m_waiting_since)
                m_waiting_since = m_last_sent;
        }
        return {};
    }

    void publish_status()
    {
        set_sync_status(m_status,
            SyncStatus::of(
                m_nothing_to_send && m_in_flight.empty() ? SyncStatus::Kind::Synced : SyncStatus::Kind::Pending));
    }

    // Part of a long frame coming in over a slow link is word from the peer too, and so is our own
    // last frame still draining towards it.
    void note_bytes_moving(Clock::time_point now)
    {
        auto bytes = m_session.transport->received_bytes();
        auto draining = m_session.transport->unacknowledged_bytes();
        if (bytes == m_heard_bytes && draining == m_unacknowledged)
            return;
        if (bytes != m_heard_bytes)
            m_last_byte = now;
        m_heard_bytes = bytes;
        m_unacknowledged = draining;
        m_last_moved = now;
        // Neither side can answer before its frame is through: no copy goes out meanwhile.
        if (m_waiting_since)
            m_waiting_since = now;
        if (m_unanswered_since)
            m_unanswered_since = now;
    }

    void note_frame(Clock::time_point now)
    {
        m_last_moved = now;
        if (m_waiting_since)
            m_waiting_since = now;
        // The peer takes in what it is sent in order: the answer follows without a copy.
        if (m_unanswered_since)
            m_unanswered_since = now;
    }

    Result<FrameTaken> take_frame(Bytes const& frame)
    {
        if (frame.size() < 2)
            return fail("frame too short for message type");
        if (m_nonces.sealed_here(frame))
            return fail("received a frame this session sealed");
        auto type = wire::message_type(frame);
        if (type == static_cast<std::uint16_t>(wire::SyncMessageType::SyncMessage))
            return take_sync_message(frame);
        if (type == static_cast<std::uint16_t>(wire::SyncMessageType::SyncAck))
            return take_sync_ack(frame);
        return fail(fmt::format("unexpected message type 0x{:04x}", type));
    }

    Result<FrameTaken> take_sync_message(Bytes const& frame)
    {
        auto body = TRY(wire::open_sync_message(m_session.session_key, frame));
        auto message = TRY(wire::parse_sync_message(body));
        if (m_sent.ours(message.message_id))
            return fail("received a SYNC_MESSAGE this session sent");
        if (message.events.empty()) {
            // Word that our frame arrives: answered, nothing to take in.
            auto ack = TRY(wire::encode_sync_ack(m_session.session_key, m_nonces.next(), message.message_id, {}));
            TRY(m_session.transport->write_frame(ack));
            m_last_sent = Clock::now();
            return FrameTaken::Quietly;
        }
        // A batch that waits long for the gate: its sender hears that it is being taken in, and
        // sends it again only once nothing at all is heard.
        auto told = Clock::now();
        std::optional<std::string> word_failed;  // or a failure while answering meanwhile
        auto still_taking_in = [&] {
            if (word_failed)
                return;
            if (auto answered = answer_meanwhile(); !answered) {
                word_failed = std::move(answered).error();
                return;
            }
            auto now = Clock::now();
            if (now - std::max(told, m_last_sent) < m_limits.receiving_word)
                return;
            if (auto word = send_message({}))
                m_words.insert(*word);
            else
                word_failed = std::move(word).error();
            told = now;
        };
        auto taken = ingest_sync_message(m_db, m_setup.organization_id, m_local, m_peer, message, &m_setup.stop,
            m_setup.write_gate, still_taking_in);
        if (!taken && m_setup.stop.load())
            return FrameTaken::Stopped;
        if (word_failed)
            return fail(std::move(*word_failed));
        auto ingested = TRY(std::move(taken));
        auto ack = TRY(
            wire::encode_sync_ack(m_session.session_key, m_nonces.next(), ingested.message_id, ingested.outcomes));
        TRY(m_session.transport->write_frame(ack));
        m_last_sent = Clock::now();
        return FrameTaken::WithChange;
    }

    Result<FrameTaken> take_sync_ack(Bytes const& frame)
    {
        auto ack = TRY(wire::decode_sync_ack(m_session.session_key, frame));
        if (!m_sent.answer(ack.acknowledged_message_id))
            return fail("received a SYNC_ACK of no message this session sent");
        if (m_words.erase(ack.acknowledged_message_id) == 1)
            return FrameTaken::Quietly;  // the answer to word of ours: the batch still waits for its own
        TRY(with_gate(
            m_setup.write_gate, [&] { return record_acknowledgements(m_db, m_local, m_peer, ack.outcomes); }));
        std::erase_if(m_in_flight, [&](auto const& batch) { return batch.id == ack.acknowledged_message_id; });
        m_answered_since_short = true;
        if (m_in_flight.empty()) {
            m_unanswered_since.reset();
            m_waiting_since.reset();
        } else {
            m_unanswered_since = m_waiting_since = Clock::now();  // the others follow in order
        }
        m_budget.grow(m_limits);
        return FrameTaken::WithChange;
    }

    void notify_change()
    {
        if (!m_setup.on_change || !*m_setup.on_change)
            return;
        try {
            (*m_setup.on_change)();
        } catch (...) {
            // A failing listener must not end the session.
        }
    }

    // A cycle that received no frame: the peer's silence may fail the session, or both sides'
    // end it idle; nothing otherwise.
    Result<std::optional<SessionEnd>> watch_silence(Clock::time_point now)
    {
        if (m_session.transport->frame_in_part()) {
            // A frame coming in: its sender may see none of its bytes move (a relay can hold
            // them all), so it hears that they do; once they stop, the peer is silent.
            if (now - m_last_byte >= m_limits.wire.read)
                return fail(fmt::format("peer sent nothing for {} ms", m_limits.wire.read.count()));
            if (now - m_last_byte < m_limits.receiving_word && now - m_last_sent >= m_limits.receiving_word)
                m_words.insert(TRY(send_message({})));
        }
        if (m_waiting_since && now - *m_waiting_since >= m_limits.ack_wait)
            return fail(fmt::format("peer sent nothing for {} ms", m_limits.ack_wait.count()));
        if (m_nothing_to_send && m_in_flight.empty() && now - m_last_moved >= m_idle_end)
            return SessionEnd::Idle;
        return std::optional<SessionEnd> {};
    }

    Connection& m_db;
    PeerSession& m_session;
    SessionSetup const& m_setup;
    SyncLimits const& m_limits;
    SyncStatusCell& m_status;
    BatchBudget& m_budget;
    ByteView m_local;
    ByteView m_peer;
    milliseconds m_idle_end;

    SessionNonces m_nonces;
    SentMessages m_sent;
    std::set<WireId> m_words;  // empty messages that only told the peer a frame of its arrives
    struct InFlight {
        WireId id;
        std::size_t bytes;
        SentSequences sequences;
    };
    std::deque<InFlight> m_in_flight;  // batches sent and not answered yet, oldest first
    // When a batch collected beside others found less than it had room for, and whether an
    // answer came since.
    static constexpr auto LOOK_AGAIN_AFTER = std::chrono::milliseconds(10);
    Clock::time_point m_short_at {};
    bool m_answered_since_short { true };
    // Frames read while a batch was taken in, to be taken in after it, and how often to look.
    static constexpr auto LOOK_AHEAD_EVERY = std::chrono::milliseconds(10);
    static constexpr auto LOOK_AHEAD_WAIT = std::chrono::milliseconds(1);
    static constexpr std::size_t MOST_READ_AHEAD = 8;
    static constexpr std::size_t MOST_READ_AHEAD_BYTES = 4 * 1024 * 1024;
    std::deque<Bytes> m_read_ahead;
    std::size_t m_read_ahead_bytes { 0 };
    Clock::time_point m_looked_ahead {};
    // Since when the batches in flight wait without a frame or a byte from the peer.
    std::optional<Clock::time_point> m_unanswered_since;
    // Since when a sent batch waits for an answer with nothing at all heard from the peer.
    std::optional<Clock::time_point> m_waiting_since;
    Clock::time_point m_last_moved { Clock::now() };  // the last frame sent or received, or bytes of one moving
    Clock::time_point m_last_sent { m_last_moved };   // the last frame written
    Clock::time_point m_last_byte { m_last_moved };   // the last byte received
    bool m_nothing_to_send { false };                 // the last look found no undelivered event
    std::uint64_t m_heard_bytes;
    std::size_t m_unacknowledged;
};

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

Result<IngestResult> ingest_sync_message(Connection& db, std::string const& organization_id, ByteView local,
    ByteView peer, wire::SyncMessage const& message, std::atomic<bool> const* stop, WriteGate* gate,
    IntakeProgress const& progress)
{
    auto outcomes = TRY(ingest_events(db, organization_id, message.events, stop, gate, progress));
    // The sender holds what it sent: never send it back.
    TRY(with_gate(gate, [&] { return record_acknowledgements(db, local, peer, outcomes); }));
    return IngestResult { message.message_id, std::move(outcomes) };
}

Result<SessionEnd> exchange_events(
    Connection& db, PeerSession& session, SessionSetup const& setup, SyncStatusCell& status, BatchBudget& budget)
{
    ByteView peer { session.peer_device_id };
    TRY(with_gate(setup.write_gate, [&] { return record_peer_seen(db, peer, setup.organization_id); }));
    SessionLoop loop(db, session, setup, status, budget);
    auto ended = loop.run();
    if (!ended && loop.batch_unanswered())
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

}
