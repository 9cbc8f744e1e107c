// sync_payloads: the bytes of a local change event's payload.
//
// Every payload is a plain run of TLV records: a 2-byte big-endian tag, a 4-byte big-endian
// length of the content, then the content. A text value's content is its own 4-byte big-endian
// byte count followed by its UTF-8 bytes, so a text record of n bytes is 10 + n bytes long.
// Writers build the payload inside their transaction and hand it unchanged to append_sync_event.
//
// The encoders are pure functions: they return a new byte string, never fail and check none of
// the values they are given. Any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

using Payload = std::vector<std::uint8_t>;

// One changed field of an ENTITY_UPDATED event. No value differs from the empty text.
struct FieldChange {
    std::string field_name;
    std::optional<std::string> field_value;
};

// DEBTOR_CREATED: records 0x2001 name, 0x2002 surname, 0x2003 email, 0x2004 phone,
// 0x2005 data_json (the debtor's stored JSON text); an absent value has no record.
Payload encode_debtor_created_payload(std::string_view name, std::string_view surname,
    std::optional<std::string_view> email, std::optional<std::string_view> phone,
    std::optional<std::string_view> data_json);

// ENTITY_UPDATED: the changes sorted by field name in byte order (a stable sort; the caller's
// list is left as it is), one 0x3001 record each, holding 0x3011 with the name and 0x3012 with
// the value, or an empty 0x3012 (length 0) when there is no value. No changes give no bytes.
Payload encode_entity_update_payload(std::vector<FieldChange> const& changes);

// ACTION_CREATED: 0x4001 debtor id, 0x4002 type, 0x4003 status, 0x4004 assignee,
// 0x4005 due date, 0x4006 description, 0x4007 data_json; absent optional values have no record.
Payload encode_action_created_payload(std::string_view debtor_id, std::string_view action_type,
    std::string_view status, std::optional<std::string_view> assigned_to,
    std::optional<std::string_view> due_date, std::optional<std::string_view> description,
    std::string_view data_json);

// COMMUNICATION_LOGGED: 0x5001 debtor id, 0x5002 type, 0x5003 direction, 0x5004 content,
// 0x5005 duration (decimal text; no record when absent), 0x5006 author's user id.
Payload encode_communication_logged_payload(std::string_view debtor_id, std::string_view communication_type,
    std::string_view direction, std::string_view content, std::optional<std::string_view> duration,
    std::string_view created_by);

}
