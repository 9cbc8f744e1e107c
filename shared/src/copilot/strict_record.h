// strict_record: reading records whose every member is fixed, from the strict JSON reader's values.
//
// A record is an object whose members are exactly the declared ones (an unknown, repeated or
// missing member is refused), or an array holding exactly the declared values in order.
// Internal to the copilot; pure functions.
#pragma once

#include "base/result.h"
#include "json/strict_json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The member values in declaration order; an entry is nullptr only for a member named in
// `optional_fields` that is absent. Errors name the record and the member.
[[nodiscard]] Result<std::vector<StrictJson const*>> read_strict_record(StrictJson const&, std::string_view record,
    std::span<std::string_view const> fields, std::span<std::string_view const> optional_fields = {});

[[nodiscard]] Result<std::string> strict_string(StrictJson const*, std::string_view field);
// A JSON integer (no fraction, no exponent) in the signed 64-bit range.
[[nodiscard]] Result<std::int64_t> strict_int64(StrictJson const*, std::string_view field);
// A string or null (or absent: nullptr).
[[nodiscard]] Result<std::optional<std::string>> strict_optional_string(StrictJson const*, std::string_view field);
// An array of strings.
[[nodiscard]] Result<std::vector<std::string>> strict_string_array(StrictJson const*, std::string_view field);

}
