/*
 * Checks the two id makers, uuid_v4 and uuid_v7, and the text check is_uuid_text. The v7 tests
 * read the time back out of the id and compare ids as plain strings, which works because the text
 * has a fixed width and lowercase digits. Uniqueness is shown by putting ids in a set and
 * comparing its size with the number made.
 */
#include "base/uuid.h"

#include "text_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

using namespace tarnu;
using namespace tarnu::test;

namespace {

// A v7 id starts with 48 bits of Unix milliseconds: twelve hex digits, eight before the first
// hyphen and four after it. Thus 01234567-89ab-7... gives 0x0123456789ab. The text must already
// have the UUID shape.
std::uint64_t millis_of(std::string const& v7)
{
    std::string hex = v7.substr(0, 8) + v7.substr(9, 4);
    return std::stoull(hex, nullptr, 16);
}

std::uint64_t now_ms()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}

TEST(Uuid, v4_is_lowercase_hyphenated_with_version_and_variant_bits)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = uuid_v4();
        ASSERT_TRUE(has_shape(id, UUID_SHAPE, '4')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, v7_carries_the_current_millisecond_and_strictly_increases_within_the_process)
{
    // Read before the first id is made, so it is a lower bound for the time in each of them.
    auto before = now_ms();
    std::string previous = uuid_v7();
    for (int i = 0; i < 20000; ++i) {
        auto id = uuid_v7();
        ASSERT_TRUE(has_shape(id, UUID_SHAPE, '7')) << id;
        // Digits sort before a to f in ASCII and the hyphens line up, so string order is the order
        // of the 128-bit numbers.
        ASSERT_LT(previous, id);
        previous = id;
    }
    auto after = now_ms();
    EXPECT_LE(before, millis_of(previous));
    // The counter may borrow a millisecond or two when one is exhausted; never more.
    EXPECT_LE(millis_of(previous), after + 2);
}

TEST(Uuid, v7_ids_made_on_several_threads_are_distinct_and_each_threads_ids_increase)
{
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 5000;
    // All the inner vectors exist before a thread starts and each thread appends only to its own,
    // so no lock is needed.
    std::vector<std::vector<std::string>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i)
                made[t].push_back(uuid_v7());
        });
    // Joining comes before made is read; without it the checks would race with the appends.
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> all;
    for (auto const& ids : made) {
        // is_sorted lets equal neighbours pass; the size of the set below is what rules out
        // duplicates, within a thread and between threads. No order between threads is asked for.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

TEST(Uuid, text_check_accepts_the_four_forms_in_either_case_and_nothing_else)
{
    struct Case {
        char const* text;
        bool accepted;
    };
    // Some refused rows have the right length of 36, such as the one with a hyphen moved to the
    // end, so length alone cannot decide. Braces and the urn prefix are accepted only around the
    // hyphenated form.
    Case const cases[] = {
        { "6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6", true },
        { "6F1C2A4E-8B3D-4C5E-9F10-A1B2C3D4E5F6", true },
        { "6f1c2a4e8b3d4c5e9f10a1b2c3d4e5f6", true },
        { "{6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6}", true },
        { "urn:uuid:6f1c2a4e-8b3d-4C5E-9f10-a1b2c3d4e5f6", true },
        { "00000000-0000-0000-0000-000000000000", true },
        { "", false },
        { "abc", false },
        { "6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f", false },
        { "6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6a", false },
        { "6f1c2a4e8b3d-4c5e-9f10-a1b2c3d4e5f6-", false },
        { "6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5g6", false },
        { "{6f1c2a4e8b3d4c5e9f10a1b2c3d4e5f6}", false },
        { "{6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6", false },
        { "urn:uuid:6f1c2a4e8b3d4c5e9f10a1b2c3d4e5f6", false },
        { "../../6f1c2a4e-8b3d-4c5e-9f10-a1b2c3", false },
        { " 6f1c2a4e-8b3d-4c5e-9f10-a1b2c3d4e5f6", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_uuid_text(c.text), c.accepted);
    }
    EXPECT_TRUE(is_uuid_text(uuid_v4()));
    EXPECT_TRUE(is_uuid_text(uuid_v7()));
}
