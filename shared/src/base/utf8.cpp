#include "base/utf8.h"

#include <unicode/utf8.h>

namespace tarnu {

bool is_utf8(std::span<std::uint8_t const> bytes)
{
    auto const* data = bytes.data();
    auto const length = static_cast<std::int64_t>(bytes.size());
    std::int64_t offset = 0;
    while (offset < length) {
        UChar32 code_point;
        U8_NEXT(data, offset, length, code_point);
        if (code_point < 0)
            return false;
    }
    return true;
}

bool is_utf8(std::string_view text)
{
    return is_utf8(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

}
