#include "base/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace tarnu;

TEST(Wipe, a_secret_is_zeroed_when_its_guard_goes_out_of_scope_on_every_path)
{
    std::array<std::uint8_t, 4> key { 1, 2, 3, 4 };
    std::uint8_t hash[3] { 7, 8, 9 };
    std::string passphrase = "correct horse";
    std::vector<std::uint8_t> derived { 5, 6 };
    std::vector<std::uint32_t> words { 0xFFFFFFFF, 0x01020304 };  // wiped by bytes, not by elements
    auto guarded = [&](bool leave_early) {
        WipeOnExit wipe_key { key };
        WipeOnExit wipe_hash { hash };
        WipeOnExit wipe_passphrase { passphrase };
        WipeOnExit wipe_derived { derived };
        WipeOnExit wipe_words { words };
        if (leave_early)
            return;
        EXPECT_EQ(key[0], 1);  // still there while in use
        derived.push_back(7);  // the buffer as it is at the end is the one wiped
    };
    for (bool leave_early : { false, true }) {
        SCOPED_TRACE(leave_early);
        guarded(leave_early);
        EXPECT_EQ(key, (std::array<std::uint8_t, 4> {}));
        EXPECT_EQ(std::vector<std::uint8_t>(hash, hash + 3), (std::vector<std::uint8_t> { 0, 0, 0 }));
        EXPECT_EQ(passphrase, std::string(13, '\0'));
        EXPECT_EQ(derived, (std::vector<std::uint8_t>(derived.size(), 0)));
        EXPECT_EQ(words, (std::vector<std::uint32_t> { 0, 0 }));
        key = { 1, 2, 3, 4 };
    }
    EXPECT_EQ(derived.size(), 3u);
}

// The hooks given to libcurl: a block that moves keeps every byte it held, one that fits stays.
TEST(Wipe, the_wiping_realloc_keeps_what_a_block_held_wherever_it_ends_up)
{
    struct Case {
        std::size_t first;
        std::size_t second;
    };
    for (auto const& c : std::vector<Case> { { 1, 4096 }, { 40, 41 }, { 5000, 200000 }, { 300, 10 }, { 64, 64 } }) {
        SCOPED_TRACE(testing::Message() << c.first << " -> " << c.second);
        auto* block = static_cast<unsigned char*>(wiping_realloc(nullptr, c.first));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < c.first; ++i)
            block[i] = static_cast<unsigned char>(i * 7 + 1);
        auto* moved = static_cast<unsigned char*>(wiping_realloc(block, c.second));
        ASSERT_NE(moved, nullptr);
        if (c.second <= c.first) {
            EXPECT_EQ(moved, block);
        }
        for (std::size_t i = 0; i < std::min(c.first, c.second); ++i) {
            ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7 + 1)) << i;
        }
        moved[c.second - 1] = 1;  // the whole new size is the caller's
        wiping_free(moved);
    }
    wiping_free(nullptr);
}
