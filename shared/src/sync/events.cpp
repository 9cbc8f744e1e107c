/*
 * Translates change events between their stored rows and the records that travel to peers, and
 * ranks them. Decoding gives nullopt for a value it does not know, while turning a row into a
 * record fails with a text naming the bad value. event_order reduces a record to the three fields
 * that decide which of two events wins, so peers comparing the same events reach the same answer.
 */
#include "sync/events.h"

#include "base/hex.h"
#include "base/timestamps.h"

#include <fmt/format.h>

#include <chrono>

namespace tarnu {

// Codes 2 and 5 are not assigned here and give nullopt like any other unknown code. This table and
// entity_type_wire_code must change together, or a record sent would be read back as another type.
std::optional<SyncEntityType> entity_type_from_wire(std::uint8_t code)
{
    switch (code) {
    case 1:
        return SyncEntityType::Debtor;
    case 3:
        return SyncEntityType::Action;
    case 4:
        return SyncEntityType::Communication;
    case 6:
        return SyncEntityType::Connector;
    default:
        return std::nullopt;
    }
}

std::uint8_t entity_type_wire_code(SyncEntityType type)
{
    switch (type) {
    case SyncEntityType::Debtor:
        return 1;
    case SyncEntityType::Action:
        return 3;
    case SyncEntityType::Communication:
        return 4;
    case SyncEntityType::Connector:
        return 6;
    }
    // Reached only for a value outside the enumeration; entity_type_from_wire does not accept 0.
    return 0;
}

std::optional<SyncEventType> event_type_from_wire(std::uint16_t code)
{
    // Without this check the cast would drop the high byte, and 0x0101 would pass for code 1.
    if (code > 0xff)
        return std::nullopt;
    return sync_event_type_from_code(static_cast<std::uint8_t>(code));
}

std::string event_id_text(WireId const& id)
{
    auto hex = encode_hex(id);
    // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
    return fmt::format(
        "{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

std::optional<WireId> wire_id_from_text(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    WireId id {};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Hyphens are accepted at these four places only, which leaves 32 digits for the 16 bytes
        // and keeps the index below in range.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        int const value = hex_digit_value(c);
        if (value < 0)
            return std::nullopt;
        // The first digit of a pair fills the high half and the second is added to it: "3f" gives
        // 0x30, then 0x3f.
        id[nibble / 2] = static_cast<std::uint8_t>(id[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return id;
}

std::string event_time_text(std::uint64_t created_at_ms)
{
    // Read as signed: a value of 2^63 or more lies before 1970.
    auto const time = from_unix_milliseconds(static_cast<std::int64_t>(created_at_ms));
    if (!in_text_range(time))  // a year the texts cannot show would not parse when carried on
        return format_rfc3339(std::chrono::floor<std::chrono::milliseconds>(now_utc()));
    return format_rfc3339(time);
}

std::strong_ordering EventOrder::operator<=>(EventOrder const& other) const
{
    if (auto order = logical_clock <=> other.logical_clock; order != 0)
        return order;
    // Device ids break a tie of clocks, and the sequence matters only within one device. At equal
    // clocks, device 01 with sequence 9 still ranks below device 01 00 with sequence 1.
    if (auto order = device_id <=> other.device_id; order != 0)
        return order;
    return sequence <=> other.sequence;
}

EventOrder event_order(EventRecord const& record)
{
    // A counter of 2^63 or more would turn negative here and rank below all ordinary ones, hence
    // the precondition on the range.
    return { static_cast<std::int64_t>(record.logical_clock), record.device_id,
        static_cast<std::int64_t>(record.sequence) };
}

Result<EventRecord> event_record_from_row(SyncEvent const& row)
{
    EventRecord record;
    auto id = wire_id_from_text(row.id);
    if (!id)
        return fail("stored event id is not a UUID: " + row.id);
    record.event_id = *id;
    record.device_id = row.device_id;
    record.sequence = static_cast<std::uint64_t>(row.sequence);
    record.logical_clock = static_cast<std::uint64_t>(row.logical_clock);
    // The stored text goes through the enumeration to its number, so a row with an unknown type
    // stops here instead of reaching a peer.
    auto event_type = parse_sync_event_type(row.event_type);
    if (!event_type)
        return fail("unknown stored event type: " + row.event_type);
    record.event_type = sync_event_type_code(*event_type);
    auto entity_type = parse_sync_entity_type(row.entity_type);
    if (!entity_type)
        return fail("unknown stored entity type: " + row.entity_type);
    record.entity_type = entity_type_wire_code(*entity_type);
    // A row without an entity id travels with an empty one, so the record does not tell the two
    // apart.
    auto const entity_id = row.entity_id.value_or("");
    record.entity_id.assign(entity_id.begin(), entity_id.end());
    auto created = TRY(parse_rfc3339(row.created_at));
    // The record holds whole milliseconds; finer digits in the stored text are not carried.
    record.created_at = static_cast<std::uint64_t>(unix_milliseconds(created));
    record.payload = row.payload;
    return record;
}

}
