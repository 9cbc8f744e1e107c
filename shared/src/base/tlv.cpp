#include "base/tlv.h"

#include "base/utf8.h"

namespace tarnu {

namespace {

std::uint32_t read_u32(ByteView bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8)
        | std::uint32_t(bytes[3]);
}

}

Result<Tlv> read_tlv(TlvCursor& cursor)
{
    auto const remaining = cursor.body.size() - std::min(cursor.position, cursor.body.size());
    if (remaining < 6)
        return fail("truncated TLV header");
    auto const header = cursor.body.subspan(cursor.position, 6);
    auto const tag = static_cast<std::uint16_t>((header[0] << 8) | header[1]);
    auto const length = read_u32(header.subspan(2));
    if (remaining - 6 < length)
        return fail("truncated TLV value");
    Tlv tlv { tag, cursor.body.subspan(cursor.position + 6, length) };
    cursor.position += 6 + length;
    return tlv;
}

Result<std::string> read_string_value(ByteView value)
{
    if (value.size() <= 3)
        return fail("string value too short for length prefix");
    if (value.size() - 4 != read_u32(value))
        return fail("string value length prefix mismatch");
    auto const text = value.subspan(4);
    if (!is_utf8(text))
        return fail("string value is not valid UTF-8");
    return std::string(text.begin(), text.end());
}

Result<Bytes> read_bytes_value(ByteView value)
{
    if (value.size() <= 3)
        return fail("bytes value too short for length prefix");
    if (value.size() - 4 != read_u32(value))
        return fail("bytes value length prefix mismatch");
    return Bytes(value.begin() + 4, value.end());
}

Result<std::uint64_t> read_u64_value(ByteView value)
{
    if (value.size() != 8)
        return fail("expected 8 bytes for u64");
    std::uint64_t number = 0;
    for (auto byte : value)
        number = (number << 8) | byte;
    return number;
}

Bytes length_prefixed(ByteView bytes)
{
    Bytes out;
    out.reserve(bytes.size() + 4);
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

void put_u16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u64(Bytes& out, std::uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_tlv_header(Bytes& out, std::uint16_t tag, std::size_t length)
{
    put_u16(out, tag);
    put_u32(out, static_cast<std::uint32_t>(length));
}

}
