// Cross-checks against OpenSSL's libcrypto, an independent implementation, through the one
// runner of tests/openssl_oracle.hpp.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "quarlock/cipher.hpp"
#include "tests/backend_fixture.hpp"
#include "tests/hex.hpp"
#include "tests/openssl_oracle.hpp"

namespace quarlock::test {
namespace {

class openssl_block_test : public backend_test {};

TEST_P(openssl_block_test, random_keys_and_blocks_agree_both_ways) {
    const unsigned seed = 0x5eed;
    std::mt19937_64 rng(seed);
    for (std::size_t key_len : {16u, 24u, 32u}) {
        for (int trial = 0; trial < 3000; ++trial) {
            std::uint8_t key[32];
            for (auto& b : key) b = static_cast<std::uint8_t>(rng());
            bytes block(16);
            for (auto& b : block) b = static_cast<std::uint8_t>(rng());
            cipher_context enc, dec;
            expand_encrypt_key(key, static_cast<unsigned>(key_len), enc);
            expand_decrypt_key(key, static_cast<unsigned>(key_len), dec);

            bytes ours(16);
            encrypt_block(block.data(), ours.data(), enc);
            ASSERT_EQ(to_hex(ours),
                      to_hex(openssl_run("ECB", true, bytes(key, key + key_len), nullptr, block)))
                << "seed " << seed << " key " << to_hex(key, key_len) << " trial " << trial;
            decrypt_block(block.data(), ours.data(), dec);
            ASSERT_EQ(to_hex(ours),
                      to_hex(openssl_run("ECB", false, bytes(key, key + key_len), nullptr, block)))
                << "seed " << seed << " key " << to_hex(key, key_len) << " trial " << trial;
        }
    }
}

// Runs of 0 to 300 blocks cover every path of the interleaved loops and their tails; each run
// is also cut in two, which must give the same bytes with the chain carried across the cut.
TEST_P(openssl_block_test, cbc_runs_of_every_length_agree_in_place_apart_and_in_pieces) {
    const unsigned seed = 0xcbc;
    std::mt19937_64 rng(seed);
    for (std::size_t key_len : {16u, 24u, 32u}) {
        std::uint8_t key[32];
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        cipher_context enc, dec;
        expand_encrypt_key(key, static_cast<unsigned>(key_len), enc);
        expand_decrypt_key(key, static_cast<unsigned>(key_len), dec);
        for (std::size_t blocks = 0; blocks <= 300; ++blocks) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", key length " +
                         std::to_string(key_len) + ", blocks " + std::to_string(blocks));
            bytes data(16 * blocks), iv(16);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            for (auto& b : iv) b = static_cast<std::uint8_t>(rng());
            for (bool encrypt : {true, false}) {
                const bytes want =
                    openssl_run("CBC", encrypt, bytes(key, key + key_len), iv.data(), data);
                const bytes want_chain = blocks == 0 ? iv
                                                     : bytes((encrypt ? want : data).end() - 16,
                                                             (encrypt ? want : data).end());
                auto run = encrypt ? encrypt_cbc : decrypt_cbc;
                const cipher_context& ctx = encrypt ? enc : dec;

                bytes apart(data.size()), chain = iv;
                ASSERT_EQ(run(data.data(), apart.data(), blocks, chain.data(), ctx), 0);
                EXPECT_TRUE(same_bytes(apart, want)) << (encrypt ? "encrypt" : "decrypt");
                EXPECT_TRUE(same_bytes(chain, want_chain));

                bytes in_place = data;
                chain = iv;
                const std::size_t cut = blocks == 0 ? 0 : rng() % (blocks + 1);
                run(in_place.data(), in_place.data(), cut, chain.data(), ctx);
                run(in_place.data() + 16 * cut, in_place.data() + 16 * cut, blocks - cut,
                    chain.data(), ctx);
                EXPECT_TRUE(same_bytes(in_place, want))
                    << (encrypt ? "encrypt" : "decrypt") << " cut " << cut;
                EXPECT_TRUE(same_bytes(chain, want_chain));
            }
        }
    }
}

TEST_P(openssl_block_test, cbc_refuses_an_unmarked_context_touching_nothing) {
    cipher_context ctx{};
    std::uint8_t data[64] = {1}, out[64], iv[16] = {2};
    std::memset(out, 0x77, sizeof out);
    EXPECT_EQ(encrypt_cbc(data, out, 4, iv, ctx), -1);
    EXPECT_EQ(decrypt_cbc(data, out, 4, iv, ctx), -1);
    for (auto b : out) ASSERT_EQ(b, 0x77);
    EXPECT_EQ(iv[0], 2);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(iv[i], 0);
}

QUARLOCK_FOR_EVERY_BACKEND(openssl_block_test);

// Every backend against the table backend on the same random data, on buffers at odd offsets,
// in place and apart.
TEST(backend_equivalence, every_backend_matches_the_table_backend) {
    const backend& before = active_backend();
    const backend& table = *find_backend("table");
    std::mt19937_64 rng(99);
    for (const backend* b : all_backends()) {
        if (b == &table || !b->supported()) continue;
        for (std::size_t key_len : {16u, 24u, 32u})
            for (std::size_t blocks :
                 {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 64u, 255u, 256u, 257u}) {
                std::uint8_t key[32];
                for (auto& k : key) k = static_cast<std::uint8_t>(rng());
                const std::size_t offset = 1 + rng() % 15;  // in, out and iv all misaligned
                bytes data(16 * blocks + offset), iv(16 + offset);
                for (auto& x : data) x = static_cast<std::uint8_t>(rng());
                for (auto& x : iv) x = static_cast<std::uint8_t>(rng());
                cipher_context enc, dec;
                expand_encrypt_key(key, static_cast<unsigned>(key_len), enc);
                expand_decrypt_key(key, static_cast<unsigned>(key_len), dec);
                bytes results[2][2][2];  // [backend][direction][in place]
                for (int which = 0; which < 2; ++which) {
                    select_backend(which == 0 ? table : *b);
                    for (int dir = 0; dir < 2; ++dir)
                        for (int in_place = 0; in_place < 2; ++in_place) {
                            bytes out(data.size() + 1), chain = iv;
                            std::uint8_t* dst =
                                in_place ? data.data() + offset : out.data() + 1 + offset % 7;
                            bytes keep = data;
                            (dir == 0 ? encrypt_cbc : decrypt_cbc)(data.data() + offset, dst,
                                                                   blocks, chain.data() + offset,
                                                                   dir == 0 ? enc : dec);
                            bytes got(dst, dst + 16 * blocks);
                            got.insert(got.end(),
                                       chain.begin() + static_cast<std::ptrdiff_t>(offset),
                                       chain.end());
                            results[which][dir][in_place] = got;
                            data = keep;
                        }
                }
                for (int dir = 0; dir < 2; ++dir)
                    for (int in_place = 0; in_place < 2; ++in_place)
                        EXPECT_TRUE(
                            same_bytes(results[0][dir][in_place], results[1][dir][in_place]))
                            << b->name << (dir == 0 ? " encrypt " : " decrypt ") << blocks
                            << " blocks" << (in_place ? " in place" : " apart") << ", offset "
                            << offset;
            }
    }
    select_backend(before);
}

}  // namespace
}  // namespace quarlock::test
