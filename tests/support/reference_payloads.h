// reference_payloads: the creation payloads of debtors, actions and communications written out
// field by field, as another device's writer puts them on the wire: tests state the expected
// bytes with them, and build received events, independently of the records' column tables.
#pragma once

#include "database/change_payloads.h"

#include <optional>
#include <string>
#include <string_view>

namespace tarnu::test {

// DEBTOR_CREATED: records 0x2001 name, 0x2002 surname, 0x2003 email, 0x2004 phone,
// 0x2005 data_json (the debtor's stored JSON text); an absent value has no record.
inline Payload encode_debtor_created_payload(std::string_view name, std::string_view surname,
    std::optional<std::string_view> email, std::optional<std::string_view> phone,
    std::optional<std::string_view> data_json)
{
    Payload out;
    put_text_record(out, payload_tag::DEBTOR_NAME, name);
    put_text_record(out, payload_tag::DEBTOR_SURNAME, surname);
    if (email)
        put_text_record(out, payload_tag::DEBTOR_EMAIL, *email);
    if (phone)
        put_text_record(out, payload_tag::DEBTOR_PHONE, *phone);
    if (data_json)
        put_text_record(out, payload_tag::DEBTOR_DATA_JSON, *data_json);
    return out;
}

// ACTION_CREATED: 0x4001 debtor id, 0x4002 type, 0x4003 status, 0x4004 assignee,
// 0x4005 due date, 0x4006 description, 0x4007 data_json; absent optional values have no record.
inline Payload encode_action_created_payload(std::string_view debtor_id, std::string_view action_type,
    std::string_view status, std::optional<std::string_view> assigned_to, std::optional<std::string_view> due_date,
    std::optional<std::string_view> description, std::string_view data_json)
{
    Payload out;
    put_text_record(out, payload_tag::ACTION_DEBTOR_ID, debtor_id);
    put_text_record(out, payload_tag::ACTION_TYPE, action_type);
    put_text_record(out, payload_tag::ACTION_STATUS, status);
    if (assigned_to)
        put_text_record(out, payload_tag::ACTION_ASSIGNED_TO, *assigned_to);
    if (due_date)
        put_text_record(out, payload_tag::ACTION_DUE_DATE, *due_date);
    if (description)
        put_text_record(out, payload_tag::ACTION_DESCRIPTION, *description);
    put_text_record(out, payload_tag::ACTION_DATA_JSON, data_json);
    return out;
}

// COMMUNICATION_LOGGED: 0x5001 debtor id, 0x5002 type, 0x5003 direction, 0x5004 content,
// 0x5005 duration (decimal text; no record when absent), 0x5006 author's user id.
inline Payload encode_communication_logged_payload(std::string_view debtor_id, std::string_view communication_type,
    std::string_view direction, std::string_view content, std::optional<std::string_view> duration,
    std::string_view created_by)
{
    Payload out;
    put_text_record(out, payload_tag::COMMUNICATION_DEBTOR_ID, debtor_id);
    put_text_record(out, payload_tag::COMMUNICATION_TYPE, communication_type);
    put_text_record(out, payload_tag::COMMUNICATION_DIRECTION, direction);
    put_text_record(out, payload_tag::COMMUNICATION_CONTENT, content);
    if (duration)
        put_text_record(out, payload_tag::COMMUNICATION_DURATION, *duration);
    put_text_record(out, payload_tag::COMMUNICATION_CREATED_BY, created_by);
    return out;
}

// The same payloads read back field by field, with the fixed-field decoders' rules and texts:
// fields in any order, each tag at most once; an optional text whose TLV is empty is absent.
struct DebtorCreatedPayload {
    std::string name;
    std::string surname;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> data_json;
};

struct ActionCreatedPayload {
    std::string debtor_id;
    std::string action_type;
    std::string status;
    std::optional<std::string> assigned_to;
    std::optional<std::string> due_date;
    std::optional<std::string> description;
    std::optional<std::string> data_json;
};

struct CommunicationLoggedPayload {
    std::string debtor_id;
    std::string communication_type;
    std::string direction;
    std::string content;
    std::optional<std::string> duration;  // the received decimal text, unchecked
    std::string created_by;
};

inline Result<DebtorCreatedPayload> decode_debtor_created(ByteView payload)
{
    using namespace payload_tag;
    TextFieldSlot const slots[] { { DEBTOR_NAME, false, "name" }, { DEBTOR_SURNAME, false, "surname" },
        { DEBTOR_EMAIL, true, "email" }, { DEBTOR_PHONE, true, "phone" }, { DEBTOR_DATA_JSON, true, "data_json" } };
    auto v = TRY(decode_text_fields(payload, "DEBTOR_CREATED", slots, "missing required DEBTOR_CREATED field: "));
    return DebtorCreatedPayload { *v[0], *v[1], v[2], v[3], v[4] };
}

inline Result<ActionCreatedPayload> decode_action_created(ByteView payload)
{
    using namespace payload_tag;
    TextFieldSlot const slots[] { { ACTION_DEBTOR_ID, false, "debtor_id" }, { ACTION_TYPE, false, "action_type" },
        { ACTION_STATUS, false, "status" }, { ACTION_ASSIGNED_TO, true, "assigned_to" },
        { ACTION_DUE_DATE, true, "due_date" }, { ACTION_DESCRIPTION, true, "description" },
        { ACTION_DATA_JSON, true, "data_json" } };
    auto v = TRY(decode_text_fields(payload, "ACTION_CREATED", slots, "missing required ACTION_CREATED field: "));
    return ActionCreatedPayload { *v[0], *v[1], *v[2], v[3], v[4], v[5], v[6] };
}

inline Result<CommunicationLoggedPayload> decode_communication_logged(ByteView payload)
{
    using namespace payload_tag;
    TextFieldSlot const slots[] { { COMMUNICATION_DEBTOR_ID, false, "debtor_id" },
        { COMMUNICATION_TYPE, false, "communication_type" }, { COMMUNICATION_DIRECTION, false, "direction" },
        { COMMUNICATION_CONTENT, false, "content" }, { COMMUNICATION_DURATION, true, "duration" },
        { COMMUNICATION_CREATED_BY, false, "created_by" } };
    auto v = TRY(decode_text_fields(payload, "COMMUNICATION_LOGGED", slots, "missing required field: "));
    return CommunicationLoggedPayload { *v[0], *v[1], *v[2], *v[3], v[4], *v[5] };
}

}
