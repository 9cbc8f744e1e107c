// change_payloads: the bytes of a change event's payload: the encoders of the local writers and
// the decoders of the received-change intake. The records' creation payloads are built and read
// from their column tables (records/record_columns.h) through the text-field forms here.
//
// Every payload is a plain run of TLV records: a 2-byte big-endian tag, a 4-byte big-endian
// length of the content, then the content. A text value's content is its own 4-byte big-endian
// byte count followed by its UTF-8 bytes, so a text record of n bytes is 10 + n bytes long.
// Writers build the payload inside their transaction and hand it unchanged to append_sync_event.
//
// The encoders are pure functions: they return a new byte string, never fail and check none of
// the values they are given. The decoders check structure only (tags, lengths, UTF-8, required
// fields); whether a value is acceptable is the intake's rule. Any thread may call them.
#pragma once

#include "base/result.h"
#include "base/tlv.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

using Payload = std::vector<std::uint8_t>;

// The payload tags, one definition for encoders and decoders.
namespace payload_tag {
inline constexpr std::uint16_t DEBTOR_NAME = 0x2001;
inline constexpr std::uint16_t DEBTOR_SURNAME = 0x2002;
inline constexpr std::uint16_t DEBTOR_EMAIL = 0x2003;
inline constexpr std::uint16_t DEBTOR_PHONE = 0x2004;
inline constexpr std::uint16_t DEBTOR_DATA_JSON = 0x2005;
inline constexpr std::uint16_t CHANGE = 0x3001;
inline constexpr std::uint16_t CHANGE_FIELD_NAME = 0x3011;
inline constexpr std::uint16_t CHANGE_FIELD_VALUE = 0x3012;
inline constexpr std::uint16_t ACTION_DEBTOR_ID = 0x4001;
inline constexpr std::uint16_t ACTION_TYPE = 0x4002;
inline constexpr std::uint16_t ACTION_STATUS = 0x4003;
inline constexpr std::uint16_t ACTION_ASSIGNED_TO = 0x4004;
inline constexpr std::uint16_t ACTION_DUE_DATE = 0x4005;
inline constexpr std::uint16_t ACTION_DESCRIPTION = 0x4006;
inline constexpr std::uint16_t ACTION_DATA_JSON = 0x4007;
inline constexpr std::uint16_t COMMUNICATION_DEBTOR_ID = 0x5001;
inline constexpr std::uint16_t COMMUNICATION_TYPE = 0x5002;
inline constexpr std::uint16_t COMMUNICATION_DIRECTION = 0x5003;
inline constexpr std::uint16_t COMMUNICATION_CONTENT = 0x5004;
inline constexpr std::uint16_t COMMUNICATION_DURATION = 0x5005;
inline constexpr std::uint16_t COMMUNICATION_CREATED_BY = 0x5006;
// The connector tags share one numbering across the three connector event types.
inline constexpr std::uint16_t CONNECTOR_CODE = 0x6001;
inline constexpr std::uint16_t CONNECTOR_TIER = 0x6002;
inline constexpr std::uint16_t CONNECTOR_CREDENTIAL_VALUE = 0x6003;
inline constexpr std::uint16_t CONNECTOR_CONFIGURATION = 0x6004;
inline constexpr std::uint16_t CONNECTOR_ENABLED_AT = 0x6005;
inline constexpr std::uint16_t CONNECTOR_DISABLED_AT = 0x6006;
inline constexpr std::uint16_t CONNECTOR_REPLACED_AT = 0x6007;
}

// One changed field of an ENTITY_UPDATED event. No value differs from the empty text.
struct FieldChange {
    std::string field_name;
    std::optional<std::string> field_value;
};

// ENTITY_UPDATED: the changes sorted by field name in byte order (a stable sort; the caller's
// list is left as it is), one 0x3001 record each, holding 0x3011 with the name and 0x3012 with
// the value, or an empty 0x3012 (length 0) when there is no value. No changes give no bytes.
Payload encode_entity_update_payload(std::vector<FieldChange> const& changes);

// One text record of `tag` holding `text`, appended to `out`: the form every text field takes.
void put_text_record(Payload& out, std::uint16_t tag, std::string_view text);

// A text field of a fixed-field payload described by its record's table: its tag, whether it
// may be absent, and its name in the missing-field text.
struct TextFieldSlot {
    std::uint16_t tag;
    bool optional;
    std::string_view name;
};

// The text fields' values in slot order (an absent optional, or one whose TLV is empty, is
// std::nullopt), with the fixed-field decoders' rules and texts.
[[nodiscard]] Result<std::vector<std::optional<std::string>>> decode_text_fields(ByteView payload,
    std::string_view type_name, std::span<TextFieldSlot const> slots, std::string_view missing_prefix);

// Decoded payloads. Fields arrive in any order, each tag at most once.
struct ConnectorEnabledPayload {
    std::string connector_code;
    std::string tier;
    Bytes credential_value;
    std::string configuration;
    std::uint64_t enabled_at { 0 };  // as its producer counts it
};

struct ConnectorDisabledPayload {
    std::string connector_code;
    std::uint64_t disabled_at { 0 };
};

struct ConnectorCredentialReplacedPayload {
    std::string connector_code;
    Bytes credential_value;
    std::string configuration;
    std::uint64_t replaced_at { 0 };
};

// Each decoder (decode_text_fields too) returns the record or the first failure's text: the TLV
// reader's texts, "duplicate field type 0x{tag:04x}", "unknown {TYPE} field type 0x{tag:04x}",
// "expected 8 bytes for u64", then the first missing required field in table order ("missing
// required field: connector_code", or the text field's missing prefix and name).
[[nodiscard]] Result<ConnectorEnabledPayload> decode_connector_enabled(ByteView payload);
[[nodiscard]] Result<ConnectorDisabledPayload> decode_connector_disabled(ByteView payload);
[[nodiscard]] Result<ConnectorCredentialReplacedPayload> decode_connector_credential_replaced(ByteView payload);

// ENTITY_UPDATED: the changes in payload order. Names must stand in strictly ascending byte
// order; a record without 0x3012 has no value. Errors: "unknown ENTITY_UPDATED field type
// 0x{tag}", "unknown change record field type 0x{tag}", "duplicate field_name in change",
// "duplicate field_value in change", "missing field_name in change", "duplicate field_name in
// ENTITY_UPDATED: {name}", "ENTITY_UPDATED change records out of order", "ENTITY_UPDATED must
// carry at least one change", and the TLV reader's texts.
[[nodiscard]] Result<std::vector<FieldChange>> decode_entity_updated(ByteView payload);

}
