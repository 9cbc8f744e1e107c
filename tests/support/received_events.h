// received_events: builders of received change events (EventRecord) for the intake and apply
// tests: an origin device with its own sequence, and one builder per event kind.
#pragma once

#include "base/coding.h"
#include "base/uuid.h"
#include "database/change_payloads.h"
#include "reference_payloads.h"
#include "sync/events.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnu::test {

// Builds EventRecord values as a remote device would send them. An Origin holds the device id and
// a running sequence; its builders for each event kind encode a payload and pass it to event(),
// which fills in the envelope and takes the next sequence number. The logical clock comes from the
// caller, so a test can set it independently of the sequence. The connector payload builders stand
// apart from Origin: they return bare payload bytes, which a caller can hand to event().
inline Bytes bytes_of(std::string const& text) { return Bytes(text.begin(), text.end()); }

inline WireId fresh_event_id() { return *wire_id_from_text(uuid_v7()); }

// A remote device: its id and the next sequence it hands out.
struct Origin {
    Bytes device_id;
    std::uint64_t next_sequence { 1 };

    // Only the first byte varies: Origin(0xA0) gets the id a0 11 11 ... 11. Two origins built with
    // the same byte share a device id, yet each counts its sequence from 1.
    explicit Origin(std::uint8_t first_byte)
        : device_id(16, 0x11)
    {
        device_id[0] = first_byte;
    }

    EventRecord event(SyncEventType type, SyncEntityType entity, std::string const& entity_id, Bytes payload,
        std::uint64_t logical_clock)
    {
        EventRecord record;
        record.event_id = fresh_event_id();
        record.device_id = device_id;
        // Each call uses up a number, even if the test never delivers the record: build three
        // events, deliver the first and third, and the receiver sees 1 and 3.
        record.sequence = next_sequence++;
        record.logical_clock = logical_clock;
        record.event_type = sync_event_type_code(type);
        record.entity_type = entity_type_wire_code(entity);
        // The id travels as its text, one byte per character, so a 36-character UUID becomes 36
        // bytes rather than 16.
        record.entity_id = bytes_of(entity_id);
        // The same for every record, so created_at cannot tell two events apart or order them.
        record.created_at = 1'700'000'000'123;
        record.payload = std::move(payload);
        return record;
    }

    EventRecord debtor_created(std::string const& id, std::uint64_t clock, std::string const& name = "Ann",
        std::optional<std::string> data_json = "{}")
    {
        // The phone is always absent and so has no record. Passing nullopt for data_json drops
        // that record too, while the default writes one holding "{}".
        return event(SyncEventType::DebtorCreated, SyncEntityType::Debtor, id,
            encode_debtor_created_payload(name, "Lee", "ann@example.com", std::nullopt, data_json), clock);
    }

    EventRecord action_created(
        std::string const& id, std::string const& debtor_id, std::uint64_t clock, std::string const& status = "PENDING")
    {
        return event(SyncEventType::ActionCreated, SyncEntityType::Action, id,
            encode_action_created_payload(debtor_id, "CALL", status, std::nullopt, "2024-05-01", "call back", "{}"),
            clock);
    }

    EventRecord communication_logged(std::string const& id, std::string const& debtor_id, std::uint64_t clock,
        std::optional<std::string> duration = std::nullopt)
    {
        return event(SyncEventType::CommunicationLogged, SyncEntityType::Communication, id,
            encode_communication_logged_payload(debtor_id, "CALL", "OUTBOUND", "spoke", duration, "user-1"), clock);
    }

    EventRecord updated(
        SyncEntityType entity, std::string const& id, std::vector<FieldChange> const& changes, std::uint64_t clock)
    {
        return event(SyncEventType::EntityUpdated, entity, id, encode_entity_update_payload(changes), clock);
    }
};

// CONNECTOR_ENABLED / CONNECTOR_DISABLED payloads, which nothing in the system encodes.
inline Bytes connector_text(std::uint16_t tag, std::string const& value)
{
    Bytes out;
    // The record's length covers the four-byte text length as well as the text: "abc" declares 7,
    // then come the count 3 and three bytes.
    put_tlv_header(out, tag, value.size() + 4);
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes connector_enabled_payload(
    std::string const& code, std::string const& tier, std::string const& credential, std::string const& configuration)
{
    Bytes out = connector_text(payload_tag::CONNECTOR_CODE, code);
    for (auto const& part : { connector_text(payload_tag::CONNECTOR_TIER, tier),
             connector_text(payload_tag::CONNECTOR_CREDENTIAL_VALUE, credential),
             connector_text(payload_tag::CONNECTOR_CONFIGURATION, configuration) })
        out.insert(out.end(), part.begin(), part.end());
    // The declared 8 must match the eight bytes put_u64 appends next.
    put_tlv_header(out, payload_tag::CONNECTOR_ENABLED_AT, 8);
    put_u64(out, 1);
    return out;
}

inline Bytes connector_disabled_payload(std::string const& code)
{
    Bytes out = connector_text(payload_tag::CONNECTOR_CODE, code);
    put_tlv_header(out, payload_tag::CONNECTOR_DISABLED_AT, 8);
    put_u64(out, 2);
    return out;
}

}
