// provider_text: the small text and JSON helpers the adapters share: form and path encoding,
// Base64, UTF-8 checks, and looking up members of providers' JSON.
// Pure functions, callable from any thread.
#pragma once

#include "base/result.h"
#include "json/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

// application/x-www-form-urlencoded (WHATWG): space as "+", every byte but ASCII letters,
// digits and "*-._" percent-encoded; pairs joined by "&" in the given order.
std::string form_urlencode(std::vector<std::pair<std::string, std::string>> const& pairs);

// One URL path segment: every byte but the unreserved ones (letters, digits, "-._~") as %XX, so
// a stored value cannot add segments, a query or a fragment.
std::string percent_encode_segment(std::string_view);

// RFC 4648 standard alphabet with "=" filling.
std::string base64_encode(std::string_view);

// The bytes as UTF-8 with each maximal invalid sequence replaced by U+FFFD, cut to the first
// `max_scalars` scalar values.
std::string lossy_utf8_prefix(std::span<std::uint8_t const>, std::size_t max_scalars);

// The last member of that key, or nullptr (also when the value is not an object).
StrictJson const* find_member(StrictJson const& object, std::string_view key);

}
