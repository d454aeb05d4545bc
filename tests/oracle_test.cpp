// Cross-checks against OpenSSL's libcrypto, an independent implementation.
#include <cstring>
#include <memory>
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cipher/cipher.hpp"
#include "tests/backend_fixture.hpp"
#include "tests/hex.hpp"

namespace quarlock::test {
namespace {

const EVP_CIPHER* openssl_ecb(std::size_t key_len) {
    return key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// AES-ECB of whole blocks through OpenSSL, no padding.
bytes openssl_ecb_run(bool encrypt, const std::uint8_t* key, std::size_t key_len, const bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), openssl_ecb(key_len), nullptr, key, nullptr, encrypt), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    bytes out(in.size());
    int n = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(static_cast<std::size_t>(n), in.size());
    return out;
}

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
            ASSERT_EQ(to_hex(ours), to_hex(openssl_ecb_run(true, key, key_len, block)))
                << "seed " << seed << " key " << to_hex(key, key_len) << " trial " << trial;
            decrypt_block(block.data(), ours.data(), dec);
            ASSERT_EQ(to_hex(ours), to_hex(openssl_ecb_run(false, key, key_len, block)))
                << "seed " << seed << " key " << to_hex(key, key_len) << " trial " << trial;
        }
    }
}

QUARLOCK_FOR_EVERY_BACKEND(openssl_block_test);

}  // namespace
}  // namespace quarlock::test
