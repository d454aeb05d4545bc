// Known answers from FIPS-197 and the contract of the context and block functions.
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <cstdlib>

#include <gtest/gtest.h>

#include "quarlock/cipher.hpp"
#include "tests/backend_fixture.hpp"
#include "tests/hex.hpp"

namespace quarlock::test {
namespace {

struct fips_case {
    const char* key;
    const char* plain;
    const char* cipher;
    unsigned rounds;
    // FIPS-197 Appendix A: the whole key expansion of the Appendix A key of this size.
    const char* appendix_a_key;
    const char* appendix_a_expansion;
};

// FIPS-197 Appendix C (examples) and Appendix A (key expansions).
const fips_case fips_cases[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a", 10, "2b7e151628aed2a6abf7158809cf4f3c",
     "2b7e1516 28aed2a6 abf71588 09cf4f3c a0fafe17 88542cb1 23a33939 2a6c7605 f2c295f2 7a96b943 "
     "5935807a 7359f67f 3d80477d 4716fe3e 1e237e44 6d7a883b ef44a541 a8525b7f b671253b db0bad00 "
     "d4d1c6f8 7c839d87 caf2b8bc 11f915bc 6d88a37a 110b3efd dbf98641 ca0093fd 4e54f70e 5f5fc9f3 "
     "84a64fb2 4ea6dc4f ead27321 b58dbad2 312bf560 7f8d292f ac7766f3 19fadc21 28d12941 575c006e "
     "d014f9a8 c9ee2589 e13f0cc8 b6630ca6"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191", 12, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "8e73b0f7 da0e6452 c810f32b 809079e5 62f8ead2 522c6b7b fe0c91f7 2402f5a5 ec12068e 6c827f6b "
     "0e7a95b9 5c56fec2 4db7b4bd 69b54118 85a74796 e92538fd e75fad44 bb095386 485af057 21efb14f "
     "a448f6d9 4d6dce24 aa326360 113b30e6 a25e7ed5 83b1cf9a 27f93943 6a94f767 c0a69407 d19da4e1 "
     "ec1786eb 6fa64971 485f7032 22cb8755 e26d1352 33f0b7b3 40beeb28 2f18a259 6747d26b 458c553e "
     "a7e1466c 9411f1df 821f750a ad07d753 ca400538 8fcc5006 282d166a bc3ce7b5 e98ba06f 448c773c "
     "8ecc7204 01002202"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089", 14,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "603deb10 15ca71be 2b73aef0 857d7781 1f352c07 3b6108d7 2d9810a3 0914dff4 9ba35411 8e6925af "
     "a51a8b5f 2067fcde a8b09c1a 93d194cd be49846e b75d5b9a d59aecb8 5bf3c917 fee94248 de8ebe96 "
     "b5a9328a 2678a647 98312229 2f6c79b3 812c81ad dadf48ba 24360af2 fab8b464 98c5bfc9 bebd198e "
     "268c3ba7 09e04214 68007bac b2df3316 96e939e4 6c518d80 c814e204 76a9fb8a 5025c02d 59c58239 "
     "de136967 6ccc5a71 fa256395 9674ee15 5886ca5d 2e2f31d7 7e0af1fa 27cf73c3 749c47ab 18501dda "
     "e2757e4f 7401905a cafaaae3 e4d59b34 9adf6ace bd10190d fe4890d1 e6188d0b 046df344 706c631e"},
};

// FIPS-197 writes each word as its four bytes in order; the context reads them little-endian.
std::vector<std::uint32_t> expansion_words(const char* text) {
    std::vector<std::uint32_t> words;
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (*p != ' ') digits += *p;
    const bytes b = from_hex(digits);
    for (std::size_t i = 0; i + 3 < b.size(); i += 4)
        words.push_back(std::uint32_t{b[i]} | std::uint32_t{b[i + 1]} << 8 |
                        std::uint32_t{b[i + 2]} << 16 | std::uint32_t{b[i + 3]} << 24);
    return words;
}

// InvMixColumns of one column word, straight from its definition in FIPS-197 5.3.3.
std::uint32_t reference_inv_mix_column(std::uint32_t w) {
    auto mul = [](unsigned a, unsigned b) {
        unsigned p = 0;
        for (; b; b >>= 1, a = ((a << 1) ^ ((a & 0x80) ? 0x11b : 0)) & 0xff)
            if (b & 1) p ^= a;
        return p;
    };
    unsigned s[4], r[4];
    for (int i = 0; i < 4; ++i) s[i] = (w >> (8 * i)) & 0xff;
    for (int i = 0; i < 4; ++i)
        r[i] = mul(s[i], 14) ^ mul(s[(i + 1) % 4], 11) ^ mul(s[(i + 2) % 4], 13) ^
               mul(s[(i + 3) % 4], 9);
    return r[0] | r[1] << 8 | r[2] << 16 | std::uint32_t{r[3]} << 24;
}

cipher_context canary_context() {
    cipher_context ctx;
    std::memset(&ctx, 0xa5, sizeof ctx);
    return ctx;
}

class key_schedule_test : public backend_test {};

// Every schedule function, on every backend: the FIPS-197 expansion word for word, round_info
// exactly 16 x rounds, 0, 0, 0, and the words past the schedule as the caller left them.
TEST_P(key_schedule_test, matches_the_fips_expansions_and_marks_round_info_as_the_design_says) {
    using sized_fn = int (*)(const std::uint8_t*, cipher_context&);
    struct sized {
        sized_fn encrypt, decrypt;
    };
    const sized by_rounds[] = {{expand_encrypt_key_128, expand_decrypt_key_128},
                               {expand_encrypt_key_192, expand_decrypt_key_192},
                               {expand_encrypt_key_256, expand_decrypt_key_256}};
    for (const auto& c : fips_cases) {
        SCOPED_TRACE(c.appendix_a_key);
        const bytes key = from_hex(c.appendix_a_key);
        const auto w = expansion_words(c.appendix_a_expansion);
        const unsigned nr = c.rounds, used = 4 * (nr + 1);
        ASSERT_EQ(w.size(), used);
        const sized& fn = by_rounds[(nr - 10) / 2];
        const auto key_length = static_cast<unsigned>(key.size());

        cipher_context enc[3] = {canary_context(), canary_context(), canary_context()};
        cipher_context dec[3] = {canary_context(), canary_context(), canary_context()};
        ASSERT_EQ(expand_encrypt_key(key.data(), key_length, enc[0]), 0);
        ASSERT_EQ(expand_encrypt_key(key.data(), key_length * 8, enc[1]), 0);
        ASSERT_EQ(fn.encrypt(key.data(), enc[2]), 0);
        ASSERT_EQ(expand_decrypt_key(key.data(), key_length, dec[0]), 0);
        ASSERT_EQ(expand_decrypt_key(key.data(), key_length * 8, dec[1]), 0);
        ASSERT_EQ(fn.decrypt(key.data(), dec[2]), 0);

        for (const cipher_context& e : enc)
            for (unsigned i = 0; i < used; ++i) EXPECT_EQ(e.round_keys[i], w[i]) << "word " << i;
        // Equivalent inverse cipher: round keys in reverse order, middle ones InvMixColumns'd.
        for (const cipher_context& d : dec)
            for (unsigned j = 0; j <= nr; ++j)
                for (unsigned k = 0; k < 4; ++k) {
                    const std::uint32_t plain = w[4 * (nr - j) + k];
                    const std::uint32_t want =
                        (j == 0 || j == nr) ? plain : reference_inv_mix_column(plain);
                    EXPECT_EQ(d.round_keys[4 * j + k], want) << "round " << j << " word " << k;
                }

        const std::array<std::uint8_t, 4> info = {static_cast<std::uint8_t>(16 * nr), 0, 0, 0};
        for (const cipher_context* ctx : {&enc[0], &enc[1], &enc[2], &dec[0], &dec[1], &dec[2]}) {
            std::array<std::uint8_t, 4> got;
            std::memcpy(got.data(), ctx->round_info, 4);
            EXPECT_EQ(got, info);
            for (unsigned i = used; i < 60; ++i)
                EXPECT_EQ(ctx->round_keys[i], 0xa5a5a5a5u) << "word " << i << " was written";
        }
    }
}

QUARLOCK_FOR_EVERY_BACKEND(key_schedule_test);

TEST(key_schedule, accepts_lengths_in_bytes_or_bits_and_refuses_others) {
    std::mt19937 rng(7);
    std::uint8_t key[32];
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    using expand_fn = int (*)(const std::uint8_t*, unsigned, cipher_context&);
    for (expand_fn expand : {expand_encrypt_key, expand_decrypt_key}) {
        for (unsigned bytes_len : {16u, 24u, 32u}) {
            cipher_context by_bytes = canary_context(), by_bits = canary_context();
            EXPECT_EQ(expand(key, bytes_len, by_bytes), 0);
            EXPECT_EQ(expand(key, bytes_len * 8, by_bits), 0);
            EXPECT_EQ(std::memcmp(&by_bytes, &by_bits, sizeof by_bytes), 0) << bytes_len;
        }
        for (unsigned bad : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 48u, 64u, 127u, 129u, 512u, ~0u}) {
            cipher_context ctx = canary_context();
            const cipher_context before = ctx;
            EXPECT_EQ(expand(key, bad, ctx), -1) << bad;
            EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << bad;
        }
    }
}

class block_test : public backend_test {};

TEST_P(block_test, fips_examples_both_ways_in_place_and_apart) {
    for (const auto& c : fips_cases) {
        SCOPED_TRACE(c.key);
        const bytes key = from_hex(c.key), plain = from_hex(c.plain), cipher = from_hex(c.cipher);
        cipher_context enc, dec;
        ASSERT_EQ(expand_encrypt_key(key.data(), static_cast<unsigned>(key.size()), enc), 0);
        ASSERT_EQ(expand_decrypt_key(key.data(), static_cast<unsigned>(key.size()), dec), 0);

        bytes out(16);
        ASSERT_EQ(encrypt_block(plain.data(), out.data(), enc), 0);
        EXPECT_EQ(to_hex(out), c.cipher);
        ASSERT_EQ(decrypt_block(cipher.data(), out.data(), dec), 0);
        EXPECT_EQ(to_hex(out), c.plain);

        bytes buf = plain;
        ASSERT_EQ(encrypt_block(buf.data(), buf.data(), enc), 0);
        EXPECT_EQ(to_hex(buf), c.cipher);
        ASSERT_EQ(decrypt_block(buf.data(), buf.data(), dec), 0);
        EXPECT_EQ(to_hex(buf), c.plain);
    }
}

TEST_P(block_test, refuses_unmarked_contexts_without_touching_out) {
    std::uint8_t key[32] = {};
    cipher_context ctx;
    expand_encrypt_key_256(key, ctx);
    cipher_context zeroed{};
    const std::uint8_t in[16] = {1, 2, 3};
    for (std::uint8_t info : {0, 16, 128, 159, 161, 176, 208, 225, 240, 255}) {
        SCOPED_TRACE(int{info});
        ctx.round_info[0] = info;
        for (const cipher_context* c : {&ctx, &zeroed}) {
            std::uint8_t out[18];
            std::memset(out, 0x5c, sizeof out);
            EXPECT_EQ(encrypt_block(in, out + 1, *c), -1);
            EXPECT_EQ(decrypt_block(in, out + 1, *c), -1);
            for (auto b : out) ASSERT_EQ(b, 0x5c);
        }
    }
}

TEST_P(block_test, decryption_undoes_encryption_for_random_keys_and_blocks) {
    std::mt19937_64 rng(20261220);
    for (unsigned key_len : {16u, 24u, 32u}) {
        for (int trial = 0; trial < 200; ++trial) {
            std::uint8_t key[32], block[16], apart[16], back[16];
            for (auto& b : key) b = static_cast<std::uint8_t>(rng());
            for (auto& b : block) b = static_cast<std::uint8_t>(rng());
            cipher_context enc, dec;
            expand_encrypt_key(key, key_len, enc);
            expand_decrypt_key(key, key_len, dec);
            ASSERT_EQ(encrypt_block(block, apart, enc), 0);
            std::uint8_t in_place[16];
            std::memcpy(in_place, block, 16);
            ASSERT_EQ(encrypt_block(in_place, in_place, enc), 0);
            ASSERT_EQ(std::memcmp(in_place, apart, 16), 0);
            ASSERT_EQ(decrypt_block(apart, back, dec), 0);
            ASSERT_EQ(std::memcmp(back, block, 16), 0) << "key length " << key_len;
        }
    }
}

QUARLOCK_FOR_EVERY_BACKEND(block_test);

// Each backend computes the schedules its own way; for random keys they must equal the table
// backend's word for word (a context made by one backend is used by every other), and leave the
// words past 4 x (rounds + 1) as they were. The table backend itself is held to FIPS-197 above.
class schedule_test : public backend_test {};

TEST_P(schedule_test, equals_the_table_schedule_for_random_keys) {
    const backend& chosen = active_backend();
    const backend& table = *find_backend("table");
    std::mt19937_64 rng(7);
    for (unsigned key_len : {16u, 24u, 32u}) {
        for (int trial = 0; trial < 100; ++trial) {
            std::uint8_t key[32];
            for (auto& b : key) b = static_cast<std::uint8_t>(rng());
            for (const bool encrypt : {true, false}) {
                cipher_context mine = canary_context(), reference = canary_context();
                auto expand = encrypt ? expand_encrypt_key : expand_decrypt_key;
                ASSERT_TRUE(select_backend(chosen));
                expand(key, key_len, mine);
                ASSERT_TRUE(select_backend(table));
                expand(key, key_len, reference);
                ASSERT_TRUE(select_backend(chosen));
                for (unsigned i = 0; i < 60; ++i)
                    ASSERT_EQ(mine.round_keys[i], reference.round_keys[i])
                        << (encrypt ? "encryption" : "decryption") << " schedule, key length "
                        << key_len << ", trial " << trial << ", word " << i;
                ASSERT_EQ(std::memcmp(mine.round_info, reference.round_info, 4), 0);
            }
        }
    }
}

std::vector<const backend*> backends_but_the_table() {
    std::vector<const backend*> others;
    for (const backend* b : all_backends())
        if (std::strcmp(b->name, "table") != 0) others.push_back(b);
    return others;
}

INSTANTIATE_TEST_SUITE_P(, schedule_test, ::testing::ValuesIn(backends_but_the_table()),
                         backend_param_name);

// The position of a backend in the registry's order of preference.
std::size_t preference_of(const backend* b) {
    const auto list = all_backends();
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), b) - list.begin());
}

// What the library says it runs, asked as a user asks it: a constant-time implementation on
// every processor family, never the table backend, which stays last and runs only when selected
// by name. The portable backend is built everywhere and runs anywhere, so no processor model
// (x86-64 without SSSE3, s390x, POWER, RISC-V) falls back to the table. The backends CI requires
// on this machine (from its CPU flags) are built and supported, and none of them is preferred to
// what runs: the default is the best this machine can run, not merely a constant-time one.
TEST(backend_registry, the_default_is_constant_time_on_every_processor) {
    const std::string name = implementation_name();
    const backend* running = find_backend(name.c_str());
    ASSERT_NE(running, nullptr) << name << " is not in the registry";
    EXPECT_EQ(running, &default_backend()) << name;
    EXPECT_TRUE(implementation_is_constant_time()) << name;
    EXPECT_TRUE(running->constant_time && running->supported()) << name;
    EXPECT_NE(name, "table");
    for (const backend* b : all_backends()) {
        if (preference_of(b) >= preference_of(running)) break;
        EXPECT_FALSE(b->constant_time && b->supported())
            << b->name << " runs here and is preferred to " << name;
    }
    const backend* portable = find_backend("ct64");
    ASSERT_NE(portable, nullptr) << "the portable constant-time backend is not built";
    EXPECT_TRUE(portable->constant_time && portable->supported());
    const backend* table = find_backend("table");
    ASSERT_NE(table, nullptr);
    // The two portable ones close the list: any backend of a processor's own goes first.
    ASSERT_GE(all_backends().size(), 2u);
    EXPECT_EQ(all_backends().back(), table);
    EXPECT_EQ(all_backends()[all_backends().size() - 2], portable);
    EXPECT_FALSE(table->constant_time);
    EXPECT_TRUE(select_backend(*table)) << "the table backend must stay selectable by name";
    EXPECT_STREQ(implementation_name(), "table");
    EXPECT_FALSE(implementation_is_constant_time());
    EXPECT_TRUE(select_backend(*running));
    if (const char* required = std::getenv("QUARLOCK_REQUIRE_BACKENDS")) {
        std::istringstream names(required);
        for (std::string wanted; std::getline(names, wanted, ',');) {
            if (wanted.empty()) continue;
            const backend* b = find_backend(wanted.c_str());
            ASSERT_NE(b, nullptr) << wanted << " is required but not built";
            EXPECT_TRUE(b->supported()) << wanted << " is required but not supported";
            EXPECT_GE(preference_of(b), preference_of(running))
                << wanted << " runs here and is preferred to " << name;
        }
    }
}

// Where a processor model has AES instructions, their backend is the default, not a slower
// constant-time one after it in the list: CI names the backend each of its targets must get.
TEST(backend_registry, the_default_is_the_one_ci_names_for_this_processor) {
    const char* expected = std::getenv("QUARLOCK_DEFAULT_BACKEND");
    if (!expected || !*expected) GTEST_SKIP() << "QUARLOCK_DEFAULT_BACKEND names no backend";
    ASSERT_NE(find_backend(expected), nullptr) << expected << " is not built";
    EXPECT_STREQ(default_backend().name, expected);
}

}  // namespace
}  // namespace quarlock::test
