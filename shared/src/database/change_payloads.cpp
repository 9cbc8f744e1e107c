#include "database/change_payloads.h"

#include <algorithm>

namespace tarnu {

namespace {

void put_u16(Payload& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Payload& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_header(Payload& out, std::uint16_t tag, std::size_t length)
{
    put_u16(out, tag);
    put_u32(out, static_cast<std::uint32_t>(length));
}

void put_text(Payload& out, std::uint16_t tag, std::string_view text)
{
    put_header(out, tag, text.size() + 4);
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void put_optional_text(Payload& out, std::uint16_t tag, std::optional<std::string_view> text)
{
    if (text)
        put_text(out, tag, *text);
}

}

Payload encode_debtor_created_payload(std::string_view name, std::string_view surname,
    std::optional<std::string_view> email, std::optional<std::string_view> phone,
    std::optional<std::string_view> data_json)
{
    Payload out;
    put_text(out, 0x2001, name);
    put_text(out, 0x2002, surname);
    put_optional_text(out, 0x2003, email);
    put_optional_text(out, 0x2004, phone);
    put_optional_text(out, 0x2005, data_json);
    return out;
}

Payload encode_entity_update_payload(std::vector<FieldChange> const& changes)
{
    std::vector<FieldChange const*> ordered;
    ordered.reserve(changes.size());
    for (auto const& change : changes)
        ordered.push_back(&change);
    // std::string compares with char_traits<char>, which compares as unsigned char: byte order.
    std::stable_sort(ordered.begin(), ordered.end(),
        [](FieldChange const* a, FieldChange const* b) { return a->field_name < b->field_name; });

    Payload out;
    Payload body;
    for (auto const* change : ordered) {
        body.clear();
        put_text(body, 0x3011, change->field_name);
        if (change->field_value)
            put_text(body, 0x3012, *change->field_value);
        else
            put_header(body, 0x3012, 0);
        put_header(out, 0x3001, body.size());
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

Payload encode_action_created_payload(std::string_view debtor_id, std::string_view action_type,
    std::string_view status, std::optional<std::string_view> assigned_to,
    std::optional<std::string_view> due_date, std::optional<std::string_view> description,
    std::string_view data_json)
{
    Payload out;
    put_text(out, 0x4001, debtor_id);
    put_text(out, 0x4002, action_type);
    put_text(out, 0x4003, status);
    put_optional_text(out, 0x4004, assigned_to);
    put_optional_text(out, 0x4005, due_date);
    put_optional_text(out, 0x4006, description);
    put_text(out, 0x4007, data_json);
    return out;
}

Payload encode_communication_logged_payload(std::string_view debtor_id, std::string_view communication_type,
    std::string_view direction, std::string_view content, std::optional<std::string_view> duration,
    std::string_view created_by)
{
    Payload out;
    put_text(out, 0x5001, debtor_id);
    put_text(out, 0x5002, communication_type);
    put_text(out, 0x5003, direction);
    put_text(out, 0x5004, content);
    put_optional_text(out, 0x5005, duration);
    put_text(out, 0x5006, created_by);
    return out;
}

}
