#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

using namespace tarnu;

TEST(Random, bytes_fill_the_whole_buffer_and_differ_between_calls)
{
    ASSERT_TRUE(sodium_ready());
    // A buffer left partly untouched would keep its zero tail; 64 random zero bytes do not happen.
    std::array<std::uint8_t, 64> tail {};
    std::array<std::uint8_t, 128> buffer {};
    fill_random(buffer);
    EXPECT_NE(std::vector(buffer.begin() + 64, buffer.end()), std::vector(tail.begin(), tail.end()));

    std::set<Bytes> seen;
    for (int i = 0; i < 16; ++i) {
        auto bytes = random_bytes(16);
        ASSERT_EQ(bytes.size(), 16u);
        seen.insert(bytes);
    }
    EXPECT_EQ(seen.size(), 16u);
}
