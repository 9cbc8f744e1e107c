// adapter_support: what the five adapters share when they read stored settings and providers'
// replies. Internal to connectors/.
#pragma once

#include "connectors/connector.h"
#include "connectors/provider_text.h"
#include "http/http_client.h"
#include "json/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::adapter_support {

// Providers' replies and stored credentials are objects whose declared members are looked up;
// undeclared ones are passed over, a declared one twice makes the record unreadable.
inline constexpr RecordRules PROVIDER_OBJECT { .shape = RecordShape::Object };

// The parsed text read by PROVIDER_OBJECT; fails when the text did not parse. The record
// borrows the parsed value.
[[nodiscard]] Result<RecordFields> provider_object(
    Result<StrictJson> const& parsed, std::string_view record, std::initializer_list<std::string_view> fields);

// Value kind checks of the reply records: an absent member (nullptr) passes the optional ones.
bool is_optional_string(StrictJson const*);
bool is_optional_unsigned(StrictJson const*, std::uint64_t max);
bool is_optional_int32(StrictJson const*);

// The text of a present string member, else nullopt.
std::optional<std::string> string_of(StrictJson const*);

// The configuration's member `key` when it is a JSON string.
std::optional<std::string> configuration_string(nlohmann::json const& configuration, std::string_view key);

// A strict record of string fields: an object with exactly these members (none other, none
// missing, none repeated, all strings) or an array of exactly these many strings.
std::optional<std::vector<std::string>> strict_strings(
    nlohmann::json const&, std::initializer_list<std::string_view> fields);

std::vector<std::uint8_t> bytes_of(std::string_view);

// The AI adapters' stored credential: UTF-8 JSON {"apiKey": "..."} with a key that is not empty.
ConnectorResult<std::string> read_api_key_credential(std::span<std::uint8_t const> credential_value);

// A request body as text; a value that cannot be written is the local configuration's fault.
ConnectorResult<std::string> request_body_text(nlohmann::json const& body, std::string_view provider);

}
