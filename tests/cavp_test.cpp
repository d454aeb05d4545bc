// NIST CAVP (AESAVS) response files: known-answer, multi-block and Monte Carlo tests.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cipher/cipher.hpp"
#include "tests/backend_fixture.hpp"
#include "tests/cavp.hpp"
#include "tests/hex.hpp"

namespace quarlock::test {
namespace {

std::string vector_path(const std::string& name) {
    return std::string(QUARLOCK_VECTOR_DIR) + "/" + name;
}

void skip_without_vectors() {
    if (!std::filesystem::is_directory(QUARLOCK_VECTOR_DIR))
        GTEST_SKIP() << "NIST CAVP vectors not found at " << QUARLOCK_VECTOR_DIR;
}

struct keyed {
    cipher_context enc, dec;
    explicit keyed(const bytes& key) {
        const auto len = static_cast<unsigned>(key.size());
        EXPECT_EQ(expand_encrypt_key(key.data(), len, enc), 0);
        EXPECT_EQ(expand_decrypt_key(key.data(), len, dec), 0);
    }
};

bytes ecb(const keyed& k, bool encrypt, bytes data) {
    for (std::size_t i = 0; i < data.size(); i += 16) {
        if (encrypt)
            EXPECT_EQ(encrypt_block(&data[i], &data[i], k.enc), 0);
        else
            EXPECT_EQ(decrypt_block(&data[i], &data[i], k.dec), 0);
    }
    return data;
}

const char* const ecb_single_pass_files[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};

class cavp_test : public backend_test {};

TEST_P(cavp_test, ecb_known_answer_and_multi_block_files) {
    skip_without_vectors();
    for (const char* kind : ecb_single_pass_files)
        for (const char* bits : {"128", "192", "256"}) {
            const std::string name = std::string("ECB") + kind + bits + ".rsp";
            const auto records = read_cavp(vector_path(name));
            ASSERT_FALSE(records.empty()) << name;
            for (const auto& r : records) {
                SCOPED_TRACE(name + (r.encrypt ? " ENCRYPT " : " DECRYPT ") + r.fields.at("COUNT"));
                const keyed k(from_hex(r.fields.at("KEY")));
                const std::string& plain = r.fields.at("PLAINTEXT");
                const std::string& cipher = r.fields.at("CIPHERTEXT");
                if (r.encrypt)
                    EXPECT_EQ(to_hex(ecb(k, true, from_hex(plain))), cipher);
                else
                    EXPECT_EQ(to_hex(ecb(k, false, from_hex(cipher))), plain);
            }
        }
}

// Each Monte Carlo record is 1000 chained block calls from its own key and input.
TEST_P(cavp_test, ecb_monte_carlo_files) {
    skip_without_vectors();
    for (const char* bits : {"128", "192", "256"}) {
        const std::string name = std::string("ECBMCT") + bits + ".rsp";
        const auto records = read_cavp(vector_path(name));
        ASSERT_EQ(records.size(), 200u) << name;
        for (const auto& r : records) {
            SCOPED_TRACE(name + (r.encrypt ? " ENCRYPT " : " DECRYPT ") + r.fields.at("COUNT"));
            const keyed k(from_hex(r.fields.at("KEY")));
            bytes block = from_hex(r.fields.at(r.encrypt ? "PLAINTEXT" : "CIPHERTEXT"));
            for (int j = 0; j < 1000; ++j) {
                if (r.encrypt)
                    encrypt_block(block.data(), block.data(), k.enc);
                else
                    decrypt_block(block.data(), block.data(), k.dec);
            }
            EXPECT_EQ(to_hex(block), r.fields.at(r.encrypt ? "CIPHERTEXT" : "PLAINTEXT"));
        }
    }
}

bytes cbc(const keyed& k, bool encrypt, bytes iv, bytes data) {
    const std::size_t blocks = data.size() / 16;
    if (encrypt)
        EXPECT_EQ(encrypt_cbc(data.data(), data.data(), blocks, iv.data(), k.enc), 0);
    else
        EXPECT_EQ(decrypt_cbc(data.data(), data.data(), blocks, iv.data(), k.dec), 0);
    return data;
}

TEST_P(cavp_test, cbc_known_answer_and_multi_block_files) {
    skip_without_vectors();
    for (const char* kind : ecb_single_pass_files)
        for (const char* bits : {"128", "192", "256"}) {
            const std::string name = std::string("CBC") + kind + bits + ".rsp";
            const auto records = read_cavp(vector_path(name));
            ASSERT_FALSE(records.empty()) << name;
            for (const auto& r : records) {
                SCOPED_TRACE(name + (r.encrypt ? " ENCRYPT " : " DECRYPT ") + r.fields.at("COUNT"));
                const keyed k(from_hex(r.fields.at("KEY")));
                const bytes iv = from_hex(r.fields.at("IV"));
                const std::string& plain = r.fields.at("PLAINTEXT");
                const std::string& cipher = r.fields.at("CIPHERTEXT");
                if (r.encrypt)
                    EXPECT_EQ(to_hex(cbc(k, true, iv, from_hex(plain))), cipher);
                else
                    EXPECT_EQ(to_hex(cbc(k, false, iv, from_hex(cipher))), plain);
            }
        }
}

// AESAVS CBC Monte Carlo: block j+1's input is the IV for j = 0, else output j-1.
TEST_P(cavp_test, cbc_monte_carlo_files) {
    skip_without_vectors();
    for (const char* bits : {"128", "192", "256"}) {
        const std::string name = std::string("CBCMCT") + bits + ".rsp";
        const auto records = read_cavp(vector_path(name));
        ASSERT_EQ(records.size(), 200u) << name;
        for (const auto& r : records) {
            SCOPED_TRACE(name + (r.encrypt ? " ENCRYPT " : " DECRYPT ") + r.fields.at("COUNT"));
            const keyed k(from_hex(r.fields.at("KEY")));
            const bytes iv = from_hex(r.fields.at("IV"));
            const bytes first = from_hex(r.fields.at(r.encrypt ? "PLAINTEXT" : "CIPHERTEXT"));
            std::array<std::uint8_t, 16> chain, input, output, previous_output;
            std::copy(iv.begin(), iv.end(), chain.begin());
            std::copy(first.begin(), first.end(), input.begin());
            for (int j = 0; j < 1000; ++j) {
                if (r.encrypt)
                    encrypt_cbc(input.data(), output.data(), 1, chain.data(), k.enc);
                else
                    decrypt_cbc(input.data(), output.data(), 1, chain.data(), k.dec);
                if (j == 0)
                    std::copy(iv.begin(), iv.end(), input.begin());
                else
                    input = previous_output;
                previous_output = output;
            }
            EXPECT_EQ(to_hex(output.data(), 16), r.fields.at(r.encrypt ? "CIPHERTEXT" : "PLAINTEXT"));
        }
    }
}

QUARLOCK_FOR_EVERY_BACKEND(cavp_test);

}  // namespace
}  // namespace quarlock::test
