#include "sync/delivery_state.h"

#include "base/timestamps.h"
#include "sync/wire/messages.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

namespace tarnu {

namespace {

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

// One origin's delivery row toward a peer; failures read as 0 and the empty set.
struct DeliveryRow {
    std::int64_t watermark { 0 };
    std::set<std::int64_t> gaps;
};

DeliveryRow read_delivery(Connection& db, ByteView local, ByteView peer, ByteView origin)
{
    auto row = query_one(db,
        "SELECT watermark, gap_set FROM sync_delivery WHERE local_device_id = ?1 AND peer_device_id = ?2 AND "
        "origin_device_id = ?3",
        local, peer, origin)
                   .value_or(std::nullopt);
    if (!row)
        return {};
    auto gaps = row->text(1);
    return { row->integer(0).value_or(0), gaps ? parse_gap_set(*gaps) : std::set<std::int64_t> {} };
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

}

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

// Collects the undelivered events of every origin into one batch, capped by the room's count and
// bytes. Acknowledged sequences are left out by the query itself, so however many the peer holds
// above the watermark (a sequence it refused or never received stays a hole below them), they
// never take the room of the events that follow; so are those still on their way.
Result<Batch> collect_batch(Connection& db, ByteView local, ByteView peer, BatchBudget const& room,
    SentSequences const& in_flight, bool within_bytes)
{
    Batch batch;
    bool full = false;
    auto const most = std::max<std::size_t>(room.events, 1);
    for (Bytes const& origin : TRY(origin_devices(db))) {
        if (full || batch.records.size() >= most)
            break;
        auto [watermark, gaps] = read_delivery(db, local, peer, origin);
        if (auto sent = in_flight.find(origin); sent != in_flight.end())
            gaps.insert(sent->second.begin(), sent->second.end());
        for (auto [first, last] : unacknowledged_ranges(watermark, gaps)) {
            if (full || batch.records.size() >= most)
                break;
            auto statement = TRY(db.prepare("SELECT id, device_id, sequence, logical_clock, event_type, "
                                            "entity_type, entity_id, payload, created_at FROM sync_events WHERE "
                                            "device_id = ?1 AND sequence >= ?2 AND sequence <= ?3 "
                                            "ORDER BY sequence ASC LIMIT ?4"));
            statement.bind_blob(1, origin).bind(2, first).bind(3, last).bind(
                4, static_cast<std::int64_t>(most - batch.records.size()));
            while (TRY(statement.step())) {
                auto row = TRY(read_event_row(statement));
                if (!parse_rfc3339(row.created_at))
                    row.created_at = "1970-01-01T00:00:00Z";  // an unreadable time travels as 0
                auto encoded = wire::encode_event_record(TRY(event_record_from_row(row)));
                if ((within_bytes || !batch.records.empty()) && batch.bytes + encoded.size() > room.bytes) {
                    full = true;
                    break;
                }
                batch.bytes += encoded.size();
                batch.records.push_back(std::move(encoded));
                batch.sequences[origin].insert(row.sequence);
                if (batch.records.size() >= most)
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
    // Grouped by origin, so each origin's row is read and written once per acknowledgement: a
    // batch holds a hundred events of a few origins at most.
    std::map<Bytes, std::vector<std::int64_t>> acknowledged;
    for (AckOutcome const& outcome : outcomes) {
        auto row = query_one(
            db, "SELECT device_id, sequence FROM sync_events WHERE id = ?1", event_id_text(outcome.event_id))
                       .value_or(std::nullopt);
        if (!row)
            continue;
        auto device = row->blob(0);
        auto number = row->integer(1);
        if (device && number)
            acknowledged[std::move(*device)].push_back(*number);
    }
    for (auto const& [origin, sequences] : acknowledged) {
        auto [watermark, gaps] = read_delivery(db, local, peer, origin);
        auto const before = watermark;
        auto above = [&](std::int64_t sequence) { return sequence > before; };
        if (std::none_of(sequences.begin(), sequences.end(), above))
            continue;
        for (auto sequence : sequences) {
            if (above(sequence))
                gaps.insert(sequence);
        }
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

std::int64_t read_watermark(Connection& db, ByteView local, ByteView peer, ByteView origin)
{
    return read_delivery(db, local, peer, origin).watermark;
}

std::set<std::int64_t> read_gap_set(Connection& db, ByteView local, ByteView peer, ByteView origin)
{
    return read_delivery(db, local, peer, origin).gaps;
}

}
