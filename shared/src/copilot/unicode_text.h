// unicode_text: the small Unicode questions the copilot asks of texts: white space, characters
// counted as scalar values, and the quoted debug form that diagnostics show.
//
// Texts are UTF-8. A byte that does not start a valid sequence counts as one character (U+FFFD)
// so that counting and scanning never stop early. Pure functions; callable from any thread.
#pragma once

#include "base/debug_text.h"  // debug_quoted, used with these helpers
#include "base/utf8.h"        // trim_white_space, used with these helpers

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t);

// Empty, or made only of White_Space characters.
bool is_blank(std::string_view);

// Unicode scalar values in the text.
std::size_t scalar_count(std::string_view);

// The code point that starts at `offset` and the byte length of its sequence.
struct DecodedCharacter {
    char32_t code_point;
    std::size_t length;
};
DecodedCharacter decode_at(std::string_view, std::size_t offset);

}
