#include "base/stack_wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

using namespace tarnu;

namespace {

// 16 bytes: one vector register's worth.
alignas(16) constexpr char SECRET[17] = "Vq8-stack-3Lm-kx";

// How many times the secret lies in the stack below the caller's frame, as deep as the wipe
// reaches. The bytes are copied out first by a plain loop, so that no call of the search runs in
// the region it searches.
[[gnu::noinline, gnu::no_sanitize_address]] std::size_t copies_below_caller()
{
    auto const* top = static_cast<unsigned char const*>(__builtin_frame_address(0));
    std::string region(WIPED_STACK_BYTES - 4096, '\0');
    for (std::size_t i = 0; i < region.size(); ++i)
        region[i] = static_cast<char>(static_cast<unsigned char const volatile*>(top)[-1 - static_cast<long>(i)]);
    // The region was read from the top down: look for the secret reversed.
    std::string reversed(std::string_view(SECRET, 16));
    std::reverse(reversed.begin(), reversed.end());
    std::size_t count = 0;
    for (auto at = region.find(reversed); at != std::string::npos; at = region.find(reversed, at + 1))
        ++count;
    return count;
}

// A routine that handled the secret in a frame of its own, some calls deep, and returned.
[[gnu::noinline]] void handle_in_a_deep_frame(int depth)
{
    char volatile copy[512];
    for (std::size_t i = 0; i < sizeof copy; ++i)
        copy[i] = SECRET[i % 16];
    if (depth > 0)
        handle_in_a_deep_frame(depth - 1);
    asm volatile("" : : "r"(copy) : "memory");
}

void on_signal(int) {}

// Puts the secret in a vector register and has the system save the registers to the stack, as a
// signal's delivery (or the dynamic linker's first call of a function) does.
[[gnu::noinline]] void save_registers_with_the_secret_in_one()
{
    // Deeper than the search's own calls reach (unoptimized, they go a few KiB down), so that they
    // do not overwrite the saved registers before they are looked for.
    char volatile room[16384];
    room[0] = 0;
#if defined(__x86_64__)
    asm volatile("movdqu %0, %%xmm15" : : "m"(SECRET) : "xmm15");
#endif
    std::raise(SIGUSR1);
    asm volatile("" : : "r"(room) : "memory");
}

}

TEST(StackWipe, frames_of_finished_calls_are_wiped_below_the_caller)
{
    handle_in_a_deep_frame(32);
    ASSERT_GT(copies_below_caller(), 0u) << "the test's own frames hold no secret";
    wipe_stack_and_registers();
    EXPECT_EQ(copies_below_caller(), 0u);
}

#if defined(__x86_64__)
TEST(StackWipe, a_register_save_after_the_wipe_finds_no_secret_in_the_registers)
{
    auto const earlier = std::signal(SIGUSR1, on_signal);
    save_registers_with_the_secret_in_one();
    ASSERT_GT(copies_below_caller(), 0u) << "the saved registers did not land on this stack";
    wipe_stack_and_registers();
    EXPECT_EQ(copies_below_caller(), 0u) << "the saved registers are still on the stack";
    std::raise(SIGUSR1);
    EXPECT_EQ(copies_below_caller(), 0u) << "a register still held the secret";
    std::signal(SIGUSR1, earlier);
}
#endif
