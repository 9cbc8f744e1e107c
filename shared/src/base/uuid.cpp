/*
 * Makes random and time-ordered UUID texts and recognizes the accepted spellings of a UUID. Both
 * generators fill 16 bytes from fill_random, set the version and variant bits over them and share
 * format_uuid. uuid_v7 also keeps the last millisecond and a counter for the whole process behind
 * a mutex, which is what gives its ids their order.
 */
#include "base/uuid.h"

#include "base/hex.h"
#include "base/random.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace tarnu {

namespace {

std::string format_uuid(std::array<std::uint8_t, 16> const& bytes)
{
    std::span<std::uint8_t const> const all(bytes);
    std::string out;
    out.reserve(36);
    append_hex(out, all.subspan(0, 4));
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes, or 36
    // characters.
    for (std::size_t start : { 4, 6, 8, 10 }) {
        out += '-';
        append_hex(out, all.subspan(start, start == 10 ? 6 : 2));
    }
    return out;
}

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

bool is_hyphenated(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex(text[i]))
            return false;
    }
    return true;
}

}

std::string uuid_v4()
{
    std::array<std::uint8_t, 16> bytes;
    fill_random(bytes);
    // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become binary 10,
    // so the fourth group starts with 8, 9, a or b.
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    return format_uuid(bytes);
}

std::string uuid_v7()
{
    // 48-bit milliseconds, then a 42-bit counter (12 bits in rand_a, 30 in rand_b) seeded randomly
    // each new millisecond with its top bit clear so it has room to grow; the rest is random.
    static std::mutex mutex;
    static std::uint64_t last_ms = 0;
    static std::uint64_t counter = 0;
    std::uint64_t ms;
    std::uint64_t count;
    {
        std::lock_guard lock(mutex);
        ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        // The counter is reseeded only when the clock passes last_ms. If the clock stands still or
        // is set back, the other branch keeps last_ms and counts on, so ids still increase.
        if (ms > last_ms) {
            last_ms = ms;
            std::array<std::uint8_t, 8> seed_bytes;
            fill_random(seed_bytes);
            std::uint64_t seed = 0;
            for (auto byte : seed_bytes)
                seed = seed << 8 | byte;
            // The seed stays below 2^41 and the limit is 2^42, which leaves at least 2^41 steps
            // within a millisecond.
            counter = seed & ((1ull << 41) - 1);
        } else {
            ms = last_ms;
            if (++counter >= (1ull << 42)) {
                // Counter exhausted within one millisecond: borrow the next millisecond.
                last_ms = ++ms;
                counter = 0;
            }
        }
        count = counter;
    }
    std::array<std::uint8_t, 16> bytes;
    fill_random(bytes);
    // The highest byte goes first, so comparing the texts compares the times.
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    std::uint64_t rand_a = count >> 30;                      // 12 bits
    std::uint64_t rand_b_high = count & ((1ull << 30) - 1);  // 30 bits
    // The 42 counter bits follow the time from the top down, 4 and 8 bits here, then 6, 8, 8 and
    // 8, stepping around version 7 and the variant. Bytes 12 to 15 stay random.
    bytes[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
    bytes[7] = static_cast<std::uint8_t>(rand_a & 0xff);
    bytes[8] = static_cast<std::uint8_t>(0x80 | (rand_b_high >> 24));
    bytes[9] = static_cast<std::uint8_t>(rand_b_high >> 16);
    bytes[10] = static_cast<std::uint8_t>(rand_b_high >> 8);
    bytes[11] = static_cast<std::uint8_t>(rand_b_high);
    return format_uuid(bytes);
}

bool is_uuid_text(std::string_view text)
{
    if (text.size() == 32) {
        for (char c : text)
            if (!is_hex(c))
                return false;
        return true;
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return is_hyphenated(text.substr(1, 36));
    // The prefix is compared exactly, so "URN:UUID:" is refused although the hex digits may be in
    // either case.
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn)
        return is_hyphenated(text.substr(urn.size()));
    return is_hyphenated(text);
}

}
