/*
 * Reads and writes big-endian tag-length-value records. A caller can run read_tlv on one TlvCursor
 * until at_end, then give each value to the reader for its kind; the two writers build the same
 * layouts. The value in a Tlv is a view into the body, while the string and bytes readers return
 * copies that outlive it.
 */
#include "base/tlv.h"

#include "base/coding.h"
#include "base/utf8.h"

#include <algorithm>

namespace tarnu {

Result<Tlv> read_tlv(TlvCursor& cursor)
{
    // Capping the position at the body size keeps the unsigned subtraction from wrapping when the
    // cursor stands past the end.
    auto const remaining = cursor.body.size() - std::min(cursor.position, cursor.body.size());
    if (remaining < 6)
        return fail("truncated TLV header");
    auto const header = cursor.body.subspan(cursor.position, 6);
    auto const tag = get_u16(header.data());
    auto const length = get_u32(header.data() + 2);
    // With 10 bytes remaining, a length of 4 passes and 5 fails; remaining is at least 6 here, so
    // the subtraction cannot wrap.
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
    // The match must be exact, so bytes after the counted text are refused as well as missing
    // ones.
    if (value.size() - 4 != get_u32(value.data()))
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
    if (value.size() - 4 != get_u32(value.data()))
        return fail("bytes value length prefix mismatch");
    return Bytes(value.begin() + 4, value.end());
}

Result<std::uint64_t> read_u64_value(ByteView value)
{
    if (value.size() != 8)
        return fail("expected 8 bytes for u64");
    return get_u64(value.data());
}

Bytes length_prefixed(ByteView bytes)
{
    Bytes out;
    out.reserve(bytes.size() + 4);
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    put_bytes(out, bytes);
    return out;
}

void put_tlv_header(Bytes& out, std::uint16_t tag, std::size_t length)
{
    put_u16(out, tag);
    put_u32(out, static_cast<std::uint32_t>(length));
}

}
