// text_shapes: checks that a text has the form of a generated id or of the program's timestamps,
// for tests that cannot know the exact value. Pure functions; usable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnu::test {

// Whether `text` has the shape of `shape`: '9' a digit, 'x' a lowercase hex digit, 'v' the version
// digit given, 'r' a variant digit (8, 9, a, b); any other character stands for itself.
inline bool has_shape(std::string_view text, std::string_view shape, char version = '4')
{
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = text[i];
        bool digit = c >= '0' && c <= '9';
        bool ok = shape[i] == '9' ? digit
            : shape[i] == 'x'     ? digit || (c >= 'a' && c <= 'f')
            : shape[i] == 'v'     ? c == version
            : shape[i] == 'r'     ? c == '8' || c == '9' || c == 'a' || c == 'b'
                                  : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

inline constexpr std::string_view UUID_SHAPE = "xxxxxxxx-xxxx-vxxx-rxxx-xxxxxxxxxxxx";

// The program's timestamp form: seconds, a fraction of 3, 6 or 9 digits only when needed, "+00:00".
inline bool is_program_timestamp(std::string_view text)
{
    if (text.size() < 25 || !has_shape(text.substr(0, 19), "9999-99-99T99:99:99") || !text.ends_with("+00:00"))
        return false;
    auto fraction = text.substr(19, text.size() - 25);
    if (fraction.empty())
        return true;
    return (fraction.size() == 4 || fraction.size() == 7 || fraction.size() == 10) && fraction[0] == '.'
        && has_shape(fraction.substr(1), std::string(fraction.size() - 1, '9'));
}

}
