// The IV generator's arithmetic from known seeds, and the fallback of the random source.
#include <array>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "quarlock/internal/system_random.hpp"
#include "tests/hex.hpp"
#include "tool/random_bytes.hpp"

namespace quarlock::test {
namespace {

TEST(random_bytes, known_answer_from_both_seed_words_one) {
    // a0 = 36969, a1 = 18000 after the first step: 36969 * 65536 + 18000 = 0x90694650.
    // Two calls: the second continues the sequence instead of seeding again.
    seed_random_bytes(1, 1);
    std::uint8_t out[32];
    fill_random_bytes(out, 16);
    fill_random_bytes(out + 16, 16);
    EXPECT_EQ(to_hex(out, 32), "5046699000d9605e4fe308e749de4d293eab38636db4298b185f9fa00e790f6c");
}

TEST(random_bytes, split_calls_continue_where_the_last_one_stopped) {
    std::uint8_t whole[16], split[16];
    seed_random_bytes(0x12345678, 0x9abcdef0);
    fill_random_bytes(whole, 16);
    seed_random_bytes(0x12345678, 0x9abcdef0);
    fill_random_bytes(split, 3);
    fill_random_bytes(split + 3, 13);
    EXPECT_EQ(to_hex(split, 16), to_hex(whole, 16));
}

TEST(random_bytes, an_all_zero_seed_gives_zeros_for_ever) {
    seed_random_bytes(0, 0);
    std::uint8_t out[64];
    std::memset(out, 0xff, sizeof out);
    fill_random_bytes(out, sizeof out);
    for (auto b : out) ASSERT_EQ(b, 0);
}

// Where the system gives no randomness, the seeds and temporary names still never repeat: every
// call differs, as fast as they come, and each byte position takes many values.
TEST(unique_bytes, calls_in_quick_succession_never_repeat_and_spread_over_every_byte) {
    constexpr std::size_t calls = 4096;
    std::set<std::array<std::uint8_t, 16>> seen;
    std::array<std::set<std::uint8_t>, 16> values;
    for (std::size_t i = 0; i < calls; ++i) {
        std::array<std::uint8_t, 16> b{};
        unique_bytes(b.data(), b.size());
        EXPECT_TRUE(seen.insert(b).second) << "call " << i << " repeated " << to_hex(b.data(), 16);
        for (std::size_t k = 0; k < b.size(); ++k) values[k].insert(b[k]);
    }
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_GT(values[k].size(), 200u) << k;
}

TEST(unique_bytes, writes_exactly_the_bytes_asked_for) {
    for (std::size_t n = 0; n <= 33; ++n) {
        std::uint8_t b[40];
        std::memset(b, 0xa5, sizeof b);
        unique_bytes(b, n);
        for (std::size_t k = n; k < sizeof b; ++k)
            ASSERT_EQ(b[k], 0xa5) << n << " wrote byte " << k;
    }
}

}  // namespace
}  // namespace quarlock::test
