// The IV generator's arithmetic from known seeds.
#include <array>
#include <cstring>
#include <set>
#include <string>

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

// The IV of a run seeded from these fallback inputs.
std::string iv_from_fallback(const std::array<std::uint64_t, 5>& inputs) {
    const std::uint64_t seed = mix_fallback_seed(inputs);
    seed_random_bytes(static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32));
    std::uint8_t iv[16];
    fill_random_bytes(iv, sizeof iv);
    return to_hex(iv, sizeof iv);
}

// Where the system gives no randomness, runs one after another differ only a little: the cycle
// counter by a few million (its high half not at all), the clocks by a millisecond, the process
// id by one, the stack address not at all (no ASLR in a bare chroot, say). The mixing must still
// spread their IVs over every byte value at every position, never repeating.
TEST(random_bytes, the_fallback_seed_spreads_runs_that_differ_a_little) {
    constexpr int runs = 2000;
    std::array<std::set<int>, 16> seen;
    std::set<std::string> ivs;
    for (std::uint64_t run = 0; run < runs; ++run) {
        const std::string iv = iv_from_fallback(
            {0x0000002a12345678 + run * 3'100'017, 1'000'000'000'000 + run * 1'000'123,
             0x17a3b2c1d0e0f000 + run * 1'000'123, 4321 + run, 0x00007ffc12345670});
        ivs.insert(iv);
        for (int j = 0; j < 16; ++j) seen[j].insert(std::stoi(iv.substr(2 * j, 2), nullptr, 16));
    }
    EXPECT_EQ(ivs.size(), static_cast<std::size_t>(runs));
    for (int j = 0; j < 16; ++j) EXPECT_GE(seen[j].size(), 200u) << "IV byte " << j;
}

// Every bit of every input reaches both state words: a run that differs from another in one bit
// of one input has both seed halves different.
TEST(random_bytes, every_fallback_input_bit_changes_both_seed_halves) {
    const std::array<std::uint64_t, 5> base = {0x0000002a12345678, 1'000'000'000'000,
                                               0x17a3b2c1d0e0f000, 4321, 0x00007ffc12345670};
    const std::uint64_t seed = mix_fallback_seed(base);
    for (std::size_t i = 0; i < base.size(); ++i)
        for (int bit = 0; bit < 64; ++bit) {
            std::array<std::uint64_t, 5> changed = base;
            changed[i] ^= std::uint64_t{1} << bit;
            const std::uint64_t other = mix_fallback_seed(changed);
            EXPECT_NE(static_cast<std::uint32_t>(other), static_cast<std::uint32_t>(seed))
                << "input " << i << " bit " << bit << " leaves the low half";
            EXPECT_NE(other >> 32, seed >> 32)
                << "input " << i << " bit " << bit << " leaves the high half";
        }
}

}  // namespace
}  // namespace quarlock::test
