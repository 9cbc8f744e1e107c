// utf8: whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), as ICU judges it. NUL bytes are allowed. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnu {

bool is_utf8(std::span<std::uint8_t const>);
bool is_utf8(std::string_view);

}
