// utf8: the one reading of UTF-8 text, the two ways of mending text that is not UTF-8, and
// trimming Unicode white space.
//
// A well-formed sequence is the shortest form of a scalar value (no surrogates, nothing past
// U+10FFFF). `sanitize_utf8` replaces each byte that does not belong to one with U+FFFD (the
// rule for our own texts: paths, asset names, replies); `decode_utf8_lossy` replaces each
// maximal ill-formed subpart with one U+FFFD, as the WHATWG Encoding Standard decodes bodies.
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnu {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One step through UTF-8 text. When `well_formed`, `length` bytes encode `code_point`; else
// `length` is the maximal ill-formed subpart starting there (at least 1 byte).
struct Utf8Sequence {
    char32_t code_point { 0 };
    std::size_t length { 0 };
    bool well_formed { false };
};

// The sequence starting at `position`, which must be inside the text.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t position);

// Whether all of the text is well-formed UTF-8 (the empty text is).
bool is_utf8(std::string_view text);
bool is_utf8(std::span<std::uint8_t const> bytes);

// The text with every byte outside a well-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The bytes decoded as UTF-8 by the WHATWG rule: each maximal ill-formed subpart is one U+FFFD.
std::string decode_utf8_lossy(std::span<std::uint8_t const> bytes);

// Appends the UTF-8 form of a scalar value.
void append_code_point(std::string& out, char32_t code_point);

// The text without the characters of the Unicode White_Space property at both ends. A byte
// outside a well-formed sequence is not white space, so trimming stops at it.
std::string_view trim_white_space(std::string_view text);

}
