#include "base/wipe.h"

#include <gtest/gtest.h>

#include <array>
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
