// json_text: the writer of JSON text for the replies the page reads (in the window and in the
// headless host alike) and for the headless host's event lines. The window's events are not
// JSON text but scripts, which the shell writes with every non-ASCII character escaped.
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

#include <bit>
#include <cstdint>
#include <cstring>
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

// The end of the run of bytes from `from` that a JSON string holds as they are: printable ASCII
// other than the quotation mark and the backslash. Eight bytes at a time, as list replies and
// stored data are megabytes of such runs.
inline std::size_t plain_json_run_end(std::string_view text, std::size_t from)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const size = text.size();
    std::size_t i = from;
    while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        // A flag in each byte below 0x20, equal to '"' or '\\', or at or above 0x80. A borrow can
        // only set flags above a true one, so the lowest flag is always true.
        std::uint64_t const quote = word ^ (ONES * '"');
        std::uint64_t const backslash = word ^ (ONES * '\\');
        std::uint64_t const flags
            = ((word - ONES * 0x20) & ~word) | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | word;
        if (std::uint64_t const hit = flags & HIGH; hit != 0)
            return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
        i += 8;
    }
    while (i < size && bytes[i] >= 0x20 && bytes[i] < 0x80 && bytes[i] != '"' && bytes[i] != '\\')
        ++i;
    return i;
}

// "\"...\"" with the escapes above.
void append_json_string(std::string& out, std::string_view text);
// The number form alone; non-finite gives "null".
std::string format_json_float(double value);
void append_json_float(std::string& out, double value);

}
