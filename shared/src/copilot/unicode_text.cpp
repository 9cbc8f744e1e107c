/*
 * Answers character questions about UTF-8 text through ICU: decode_at reads one sequence, and
 * scalar_count walks a text by adding up the lengths it returns.
 */
#include "copilot/unicode_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarnu {

bool is_unicode_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

DecodedCharacter decode_at(std::string_view text, std::size_t offset)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    auto at = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // An ill-formed sequence gives a negative c, yet U8_NEXT has still moved at, so the length is
    // not 0 and scalar_count ends.
    if (c < 0)
        c = 0xFFFD;
    return { static_cast<char32_t>(c), static_cast<std::size_t>(at) - offset };
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += decode_at(text, at).length)
        ++count;
    return count;
}

}
