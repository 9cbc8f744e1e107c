/*
 * Reads the two field kinds that need range checks, byte sequences and signed 64-bit integers, for
 * read_value in the header. Both integer checks go from unsigned to signed to integers beyond 64
 * bits, and only what is left is reported as a wrong type.
 */
#include "app/ipc/record_table.h"

#include <fmt/format.h>

namespace tarnu {

namespace detail {

namespace {

Result<std::uint8_t> read_byte(nlohmann::json const& element)
{
    // Unsigned goes first because is_number_integer() is true for unsigned values as well.
    if (element.is_number_unsigned()) {
        auto number = element.get<std::uint64_t>();
        if (number > 255)
            return fail(fmt::format("invalid value: integer `{}`, expected u8", number));
        return static_cast<std::uint8_t>(number);
    }
    if (element.is_number_integer()) {
        auto number = element.get<std::int64_t>();
        if (number < 0 || number > 255)
            return fail(fmt::format("invalid value: integer `{}`, expected u8", number));
        return static_cast<std::uint8_t>(number);
    }
    if (auto digits = out_of_range_integer(element))
        return fail(fmt::format("invalid value: integer `{}`, expected u8", *digits));
    return fail(invalid_type_text(element, "u8"));
}

}

Result<Bytes> read_bytes(nlohmann::json&& value)
{
    // A binary value for which out_of_range_integer finds digits is really a number, so it is not
    // taken as bytes and fails the array check below.
    if (value.is_binary() && !out_of_range_integer(value))
        return std::move(static_cast<Bytes&>(value.get_binary()));
    if (!value.is_array())
        return fail(invalid_type_text(value, "a sequence"));
    auto const& elements = value.get_ref<nlohmann::json::array_t const&>();
    Bytes bytes;
    bytes.reserve(elements.size());
    // The first bad element ends the read: [1, 256] fails on 256.
    for (auto const& element : elements)
        bytes.push_back(TRY(read_byte(element)));
    return bytes;
}

Result<std::int64_t> read_integer(nlohmann::json const& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // Checked before the cast, which would turn 9223372036854775808 into a negative number.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected i64", number));
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // Beyond 64 bits either way: still an integer, of a value the field cannot hold.
    if (auto digits = out_of_range_integer(value))
        return fail(fmt::format("invalid value: integer `{}`, expected i64", *digits));
    return fail(invalid_type_text(value, "i64"));
}

}

}
