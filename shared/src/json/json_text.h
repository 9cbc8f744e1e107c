// json_text: the one writer of JSON text for what goes to the page (replies and events, in the
// window and in the headless host alike).
//
// Compact; object members in the value's own order (an ordered_json keeps insertion order, the
// `data` values converted from nlohmann::json arrive in ascending byte order of their keys);
// numbers as parsed, floats in their shortest round-trip form with a point (100.0, 0.1, 1e16,
// 1.5e-7), NaN and the infinities as null; strings escape only the quotation mark, the
// backslash and the control characters, and write every other character as UTF-8 (a byte that
// is not UTF-8 becomes U+FFFD, so a reply is always readable); a binary value (bytes) is an
// array of numbers.
//
// Pure: no shared state, callable from any thread. The writer walks nested values with an
// explicit stack, so no input depth can exhaust the thread's stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu {

// A binary value of this subtype holds JSON text already written by these rules; the writer
// copies it as it is (a list reply written straight into one buffer travels this way).
inline constexpr std::uint8_t JSON_TEXT_SUBTYPE = 0x4A;

// Appends the JSON text of `value` to `out`.
void append_json_text(std::string& out, nlohmann::ordered_json const& value);
void append_json_text(std::string& out, nlohmann::json const& value);
std::string json_text(nlohmann::ordered_json const& value);

// "\"...\"" with the escapes above.
void append_json_string(std::string& out, std::string_view text);
// The number form alone; non-finite gives "null".
std::string format_json_float(double value);
void append_json_float(std::string& out, double value);

}
