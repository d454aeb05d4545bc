// The IV generator's arithmetic from known seeds.
#include <cstring>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarlock::test
