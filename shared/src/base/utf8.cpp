/*
 * Decodes, checks, repairs, encodes and trims UTF-8. The validity check and both repair functions
 * step through the text with utf8_sequence_at and differ in what they do with an ill-formed
 * result: stop, skip one byte, or skip the whole reported length. Trimming uses ICU's own macros
 * instead, because it also has to walk backwards. No state is kept between calls.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace tarnu {

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t position)
{
    auto const byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t const lead = byte_at(position);
    if (lead < 0x80)
        return { lead, 1, true };
    std::size_t needed = 0;
    char32_t code_point = 0;
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        // After E0, a second byte below A0 would spell a value under U+0800, which fits in two
        // bytes; after ED, one above 9F would spell a surrogate.
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        // After F0, a second byte below 90 would spell a value under U+10000; after F4, one above
        // 8F would pass U+10FFFF.
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Leads 80 to C1 and F5 to FF cannot start a sequence, so the ill-formed part is this
        // single byte.
        return { 0, 1, false };
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        // On failure k is the number of bytes that still fitted. E2 82 41 fails at k = 2, so the
        // caller can go on at 41 without losing it.
        if (position + k >= text.size())
            return { 0, k, false };
        std::uint8_t const next = byte_at(position + k);
        if (next < lower || next > upper)
            return { 0, k, false };
        // Only the second byte has a narrowed range; later ones take the full 80 to BF.
        lower = 0x80;
        upper = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 82 to 20AC (hex).
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return { code_point, needed + 1, true };
}

bool is_utf8(std::string_view text)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        // Stored texts are mostly ASCII: eight bytes at a time while no high bit is set.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            // memcpy allows a word to be read at an unaligned offset.
            std::memcpy(&word, bytes + i, sizeof word);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= text.size())
            break;
        // Reached for the last few bytes, or when the word at i holds a non-ASCII byte, which may
        // lie further on than i itself.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        auto sequence = utf8_sequence_at(text, i);
        if (!sequence.well_formed)
            return false;
        i += sequence.length;
    }
    return true;
}

bool is_utf8(std::span<std::uint8_t const> bytes)
{
    return is_utf8(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

std::string sanitize_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto sequence = utf8_sequence_at(text, i);
        if (sequence.well_formed) {
            out.append(text, i, sequence.length);
            i += sequence.length;
        } else {
            append_code_point(out, REPLACEMENT_CHARACTER);
            // One byte is skipped whatever length was reported, so E2 82 41 becomes two
            // replacement characters and "A"; decode_utf8_lossy makes it one and "A".
            ++i;
        }
    }
    return out;
}

std::string decode_utf8_lossy(std::span<std::uint8_t const> bytes)
{
    std::string_view const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto sequence = utf8_sequence_at(text, i);
        if (sequence.well_formed)
            out.append(text, i, sequence.length);
        else
            append_code_point(out, REPLACEMENT_CHARACTER);
        i += sequence.length;
    }
    return out;
}

void append_code_point(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

std::string_view trim_white_space(std::string_view text)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    std::int32_t const length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // U8_NEXT sets c negative for an ill-formed sequence, which ends the trimming.
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        // The backward step is bounded by start, so it cannot reach into what the first loop
        // removed. For text that is all white space, start equals length and this loop does not
        // run.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}
