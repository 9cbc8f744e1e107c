/*
 * Walks a text one code point at a time and appends either an escape or the character's original
 * bytes to a quoted string.
 */
#include "base/debug_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarnu {

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        auto const start = at;
        UChar32 c = 0;
        // Moves `at` past the character and sets `c` negative for an ill-formed sequence, so
        // `start` to `at` always spans the source bytes just read.
        U8_NEXT(bytes, at, length, c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 0:
            out += "\\0";
            break;
        default: {
            if (c < 0) {
                out += "\\u{fffd}";
                break;
            }
            auto category = u_charType(c);
            bool combining = category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK
                || category == U_COMBINING_SPACING_MARK;
            bool printable = c == ' ' || (u_isprint(c) && !u_isspace(c));
            if (combining || !printable)
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else
                out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        }
        }
    }
    out += '"';
    return out;
}

}
