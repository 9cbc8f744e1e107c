/*
 * Converts change payloads to and from tag-length-value records. Payloads with a fixed set of
 * fields are described by slot tables, and decode_fields walks the bytes and writes each value
 * through the pointer in its slot. ENTITY_UPDATED has a nested form of its own: the encoder sorts
 * the changes by field name and decode_entity_updated refuses any other order, so the two must
 * change together. Decoding stops at the first error, and the caller then gets no partly filled
 * result.
 */
#include "database/change_payloads.h"

#include "base/coding.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <variant>

namespace tarnu {

namespace {

using namespace payload_tag;

// The value carries its own u32 length before the characters, hence the 4 extra bytes: "tier"
// makes a value of 8 bytes. An empty text still has a value of 4 bytes, which keeps it apart from
// an absent one, written with length 0.
void put_text(Payload& out, std::uint16_t tag, std::string_view text)
{
    put_tlv_header(out, tag, text.size() + 4);
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// One field of a fixed-field payload: where its decoded value goes and what a missing one says.
enum class FieldKind { RequiredText, OptionalText, Bytes, U64 };

// The targets are borrowed and must stay in place until decode_fields returns. The kind must agree
// with the pointer type held, since std::get throws on a mismatch.
struct FieldSlot {
    std::uint16_t tag;
    FieldKind kind;
    std::variant<std::string*, std::optional<std::string>*, Bytes*, std::uint64_t*> target;
    std::string_view missing;  // for required fields
};

// The shared walk of the fixed-field decoders, the records' text fields and the connectors':
// each tag once, known tags only, then the required fields in table order.
Result<void> decode_fields(
    ByteView payload, std::string_view type_name, std::span<FieldSlot const> slots, std::string_view missing_prefix)
{
    std::set<std::uint16_t> seen;
    TlvCursor cursor { payload };
    while (!cursor.at_end()) {
        auto tlv = TRY(read_tlv(cursor));
        // Refused before the value is decoded, so a repeated tag cannot overwrite the first value.
        if (!seen.insert(tlv.tag).second)
            return fail(fmt::format("duplicate field type 0x{:04x}", tlv.tag));
        auto slot = std::find_if(slots.begin(), slots.end(), [&](FieldSlot const& s) { return s.tag == tlv.tag; });
        // Unknown tags are an error and are not skipped, so a reader must know a new field before
        // any writer sends it.
        if (slot == slots.end())
            return fail(fmt::format("unknown {} field type 0x{:04x}", type_name, tlv.tag));
        switch (slot->kind) {
        case FieldKind::RequiredText:
            *std::get<std::string*>(slot->target) = TRY(read_string_value(tlv.value));
            break;
        case FieldKind::OptionalText:
            // A zero-length value leaves the target at nullopt, while an empty string arrives with
            // its 4-byte prefix and is decoded.
            if (!tlv.value.empty())
                *std::get<std::optional<std::string>*>(slot->target) = TRY(read_string_value(tlv.value));
            break;
        case FieldKind::Bytes:
            *std::get<Bytes*>(slot->target) = TRY(read_bytes_value(tlv.value));
            break;
        case FieldKind::U64:
            *std::get<std::uint64_t*>(slot->target) = TRY(read_u64_value(tlv.value));
            break;
        }
    }
    for (auto const& slot : slots) {
        // Presence is judged by the tag and not by the decoded value, so an enabled_at of 0 counts
        // as present.
        if (slot.kind != FieldKind::OptionalText && !seen.contains(slot.tag))
            return fail(fmt::format("{}{}", missing_prefix, slot.missing));
    }
    return {};
}

}

void put_text_record(Payload& out, std::uint16_t tag, std::string_view text) { put_text(out, tag, text); }

Result<std::vector<std::optional<std::string>>> decode_text_fields(ByteView payload, std::string_view type_name,
    std::span<TextFieldSlot const> slots, std::string_view missing_prefix)
{
    // Both vectors get their full size at once and must not grow, because the slots built below
    // point at their elements. Index i means the same field in slots, values and required.
    std::vector<std::optional<std::string>> values(slots.size());
    // The required ones are decoded into their own strings: presence is the walk's to check.
    std::vector<std::string> required(slots.size());
    std::vector<FieldSlot> fields;
    fields.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].optional)
            fields.push_back({ slots[i].tag, FieldKind::OptionalText, &values[i], {} });
        else
            fields.push_back({ slots[i].tag, FieldKind::RequiredText, &required[i], slots[i].name });
    }
    TRY(decode_fields(payload, type_name, fields, missing_prefix));
    // Reached only when the walk has found every required field, so a nullopt in the result can
    // only belong to an optional one.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].optional)
            values[i] = std::move(required[i]);
    }
    return values;
}

Payload encode_entity_update_payload(std::vector<FieldChange> const& changes)
{
    // Sorting pointers leaves the caller's list as it is and copies no strings. Names are expected
    // to be distinct and the list not empty: the encoder checks neither, but decode_entity_updated
    // refuses both a repeated name and an empty payload.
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
        // The buffer is shared by all changes, so without this each record would also contain the
        // ones before it.
        body.clear();
        put_text(body, CHANGE_FIELD_NAME, change->field_name);
        if (change->field_value)
            put_text(body, CHANGE_FIELD_VALUE, *change->field_value);
        else
            put_tlv_header(body, CHANGE_FIELD_VALUE, 0);
        // The header needs the length of the record, which is why the body is finished first and
        // copied in afterwards.
        put_tlv_header(out, CHANGE, body.size());
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

Result<ConnectorEnabledPayload> decode_connector_enabled(ByteView payload)
{
    // The slots point at members of this object, so it is declared before them and returned only
    // after the walk.
    ConnectorEnabledPayload out;
    FieldSlot const slots[] {
        { CONNECTOR_CODE, FieldKind::RequiredText, &out.connector_code, "connector_code" },
        { CONNECTOR_TIER, FieldKind::RequiredText, &out.tier, "tier" },
        { CONNECTOR_CREDENTIAL_VALUE, FieldKind::Bytes, &out.credential_value, "credential_value" },
        { CONNECTOR_CONFIGURATION, FieldKind::RequiredText, &out.configuration, "configuration" },
        { CONNECTOR_ENABLED_AT, FieldKind::U64, &out.enabled_at, "enabled_at" },
    };
    // A payload without its tier fails with "missing required field: tier"; if several are
    // missing, the first in table order is named.
    TRY(decode_fields(payload, "CONNECTOR_ENABLED", slots, "missing required field: "));
    return out;
}

Result<ConnectorDisabledPayload> decode_connector_disabled(ByteView payload)
{
    ConnectorDisabledPayload out;
    FieldSlot const slots[] {
        { CONNECTOR_CODE, FieldKind::RequiredText, &out.connector_code, "connector_code" },
        { CONNECTOR_DISABLED_AT, FieldKind::U64, &out.disabled_at, "disabled_at" },
    };
    TRY(decode_fields(payload, "CONNECTOR_DISABLED", slots, "missing required field: "));
    return out;
}

Result<ConnectorCredentialReplacedPayload> decode_connector_credential_replaced(ByteView payload)
{
    ConnectorCredentialReplacedPayload out;
    FieldSlot const slots[] {
        { CONNECTOR_CODE, FieldKind::RequiredText, &out.connector_code, "connector_code" },
        { CONNECTOR_CREDENTIAL_VALUE, FieldKind::Bytes, &out.credential_value, "credential_value" },
        { CONNECTOR_CONFIGURATION, FieldKind::RequiredText, &out.configuration, "configuration" },
        { CONNECTOR_REPLACED_AT, FieldKind::U64, &out.replaced_at, "replaced_at" },
    };
    TRY(decode_fields(payload, "CONNECTOR_CREDENTIAL_REPLACED", slots, "missing required field: "));
    return out;
}

Result<std::vector<FieldChange>> decode_entity_updated(ByteView payload)
{
    std::vector<FieldChange> changes;
    std::set<std::string, std::less<>> seen_names;
    TlvCursor cursor { payload };
    while (!cursor.at_end()) {
        auto record = TRY(read_tlv(cursor));
        if (record.tag != CHANGE)
            return fail(fmt::format("unknown ENTITY_UPDATED field type 0x{:04x}", record.tag));
        std::optional<std::string> name;
        std::optional<std::string> value;
        // Needed beside value, because a zero-length field leaves value at nullopt and a second
        // field_value would then go unnoticed.
        bool value_seen = false;
        TlvCursor fields { record.value };
        while (!fields.at_end()) {
            auto field = TRY(read_tlv(fields));
            if (field.tag == CHANGE_FIELD_NAME) {
                if (name)
                    return fail("duplicate field_name in change");
                name = TRY(read_string_value(field.value));
            } else if (field.tag == CHANGE_FIELD_VALUE) {
                if (value_seen)
                    return fail("duplicate field_value in change");
                value_seen = true;
                if (!field.value.empty())
                    value = TRY(read_string_value(field.value));
            } else {
                return fail(fmt::format("unknown change record field type 0x{:04x}", field.tag));
            }
        }
        // Only the name is required. A record without any field_value passes and means the same as
        // a zero-length one: nullopt.
        if (!name)
            return fail("missing field_name in change");
        // Looks at all earlier names and runs before the order check, so the names a, b, a are
        // reported as a duplicate and not as out of order.
        if (seen_names.contains(*name))
            return fail("duplicate field_name in ENTITY_UPDATED: " + *name);
        // This is the encoder's byte order, in which capitals come first: "Zeta" after "amount" is
        // refused, as Z is 0x5A and a is 0x61.
        if (!changes.empty() && changes.back().field_name > *name)
            return fail("ENTITY_UPDATED change records out of order");
        // The set takes its copy first, because the next line moves the name away.
        seen_names.insert(*name);
        changes.push_back(FieldChange { std::move(*name), std::move(value) });
    }
    if (changes.empty())
        return fail("ENTITY_UPDATED must carry at least one change");
    return changes;
}

}
