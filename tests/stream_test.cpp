// The stream loops against an OpenSSL-built oracle, and their behaviour on failing streams.
#include <cstdio>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tests/backend_fixture.hpp"
#include "tests/hex.hpp"
#include "tests/openssl_oracle.hpp"
#include "tool/random_bytes.hpp"
#include "tool/results.hpp"
#include "tool/stream.hpp"

namespace quarlock::test {
namespace {

constexpr std::size_t chunk = stream_chunk_bytes;

using file_ptr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

file_ptr file_with(const bytes& content) {
    file_ptr f(std::tmpfile(), std::fclose);
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f.get());
    std::rewind(f.get());
    return f;
}

bytes contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    bytes out;
    std::uint8_t buf[65536];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + got);
    return out;
}

struct stream_run {
    int result;
    bytes output;
};

stream_run run_stream(bool encrypt, const bytes& key, const bytes& input) {
    cipher_context ctx;
    if (encrypt)
        expand_encrypt_key(key.data(), static_cast<unsigned>(key.size()), ctx);
    else
        expand_decrypt_key(key.data(), static_cast<unsigned>(key.size()), ctx);
    file_ptr in = file_with(input), out = file_with({});
    const int result = encrypt ? encrypt_stream(in.get(), out.get(), ctx)
                               : decrypt_stream(in.get(), out.get(), ctx);
    return {result, contents(out.get())};
}

bytes random_bytes_of(std::size_t n, std::mt19937_64& rng) {
    bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// 0 to 100, then around one and several chunks, where the look-ahead block changes hands.
std::vector<std::size_t> interesting_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    for (std::size_t base : {chunk, 2 * chunk, 3 * chunk})
        for (int delta : {-17, -16, -15, -1, 0, 1, 15, 16, 17, 31, 32, 33})
            lengths.push_back(base + delta);
    lengths.push_back(3 * chunk + 16 * 40 + 7);
    return lengths;
}

// The IV the next encryption will use: the generator is reseeded to a known state first.
bytes next_iv(std::uint32_t seed) {
    seed_random_bytes(seed, ~seed);
    bytes iv(16);
    fill_random_bytes(iv.data(), 16);
    seed_random_bytes(seed, ~seed);
    return iv;
}

class stream_test : public backend_test {};

TEST_P(stream_test, encryption_matches_the_openssl_oracle_at_every_length) {
    std::mt19937_64 rng(1);
    for (std::size_t key_len : {16u, 24u, 32u}) {
        const bytes key = random_bytes_of(key_len, rng);
        for (std::size_t n : interesting_lengths()) {
            const bytes plain = random_bytes_of(n, rng);
            const bytes iv = next_iv(static_cast<std::uint32_t>(n * 31 + key_len));
            const stream_run r = run_stream(true, key, plain);
            ASSERT_EQ(r.result, 0) << "length " << n;
            ASSERT_EQ(r.output.size(), n + 16) << "length " << n;
            ASSERT_TRUE(r.output == oracle_encrypt(key, iv.data(), plain))
                << "key length " << key_len << ", plain length " << n;
        }
    }
}

TEST_P(stream_test, decryption_recovers_files_the_oracle_built) {
    std::mt19937_64 rng(2);
    for (std::size_t key_len : {16u, 24u, 32u}) {
        const bytes key = random_bytes_of(key_len, rng);
        for (std::size_t n : interesting_lengths()) {
            const bytes plain = random_bytes_of(n, rng);
            const bytes iv = random_bytes_of(16, rng);
            const stream_run r = run_stream(false, key, oracle_encrypt(key, iv.data(), plain));
            ASSERT_EQ(r.result, 0) << "length " << n;
            ASSERT_TRUE(r.output == plain) << "key length " << key_len << ", plain length " << n;
        }
    }
}

TEST_P(stream_test, round_trip_with_a_wrong_key_keeps_the_length_and_fails_silently) {
    std::mt19937_64 rng(3);
    const bytes key = random_bytes_of(32, rng), other = random_bytes_of(16, rng);
    for (std::size_t n : {0u, 5u, 16u, 33u, 1000u}) {
        const bytes plain = random_bytes_of(n, rng);
        const stream_run enc = run_stream(true, key, plain);
        const stream_run back = run_stream(false, key, enc.output);
        EXPECT_TRUE(back.output == plain) << n;
        const stream_run wrong = run_stream(false, other, enc.output);
        EXPECT_EQ(wrong.result, 0);
        EXPECT_EQ(wrong.output.size(), n);
        if (n > 0) {
            EXPECT_FALSE(wrong.output == plain) << n;
        }
    }
}

QUARLOCK_FOR_EVERY_BACKEND(stream_test);

// RFC 3962 Appendix B: AES-128 CBC with ciphertext stealing, zero IV, at the partial lengths.
TEST(stream_known_answers, rfc3962_partial_lengths_decrypt) {
    const bytes key = from_hex("636869636b656e207465726979616b69");
    const std::string plain_hex =
        "4920776f756c64206c696b65207468652047656e6572616c20476175277320436869636b656e2c20706c656173"
        "652c";
    struct row {
        std::size_t n;
        const char* cipher;
    };
    const row rows[] = {
        {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
        {47, "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98"
             "ebf5"},
    };
    for (const row& r : rows) {
        bytes file(16, 0);
        const bytes c = from_hex(r.cipher);
        file.insert(file.end(), c.begin(), c.end());
        const stream_run out = run_stream(false, key, file);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(to_hex(out.output), plain_hex.substr(0, 2 * r.n)) << r.n;
    }
}

TEST(stream_edges, decryption_of_short_inputs) {
    const bytes key(16, 7);
    EXPECT_EQ(run_stream(false, key, bytes(16, 1)).output.size(), 0u);
    EXPECT_EQ(run_stream(false, key, bytes(16, 1)).result, 0);
    EXPECT_EQ(run_stream(false, key, bytes(17, 1)).output.size(), 1u);
    EXPECT_EQ(run_stream(false, key, bytes(32, 1)).output.size(), 16u);
    for (std::size_t n : {0u, 1u, 15u}) {
        const stream_run r = run_stream(false, key, bytes(n, 1));
        EXPECT_EQ(r.result, result_input_too_short) << n;
        EXPECT_TRUE(r.output.empty()) << n;
    }
}

// Streams over callbacks: reads in small pieces or failing after a while, writes failing after
// a given number of bytes.
struct fake_stream {
    bytes data;
    std::size_t position = 0;
    std::size_t piece = SIZE_MAX;       // most bytes one read returns
    std::size_t fail_after = SIZE_MAX;  // reads or writes past this offset fail
    bytes written;
};

file_ptr open_fake(fake_stream& s, const char* mode) {
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buf, std::size_t size) -> ssize_t {
        auto& s = *static_cast<fake_stream*>(c);
        if (s.position >= s.fail_after) return -1;
        std::size_t n = std::min({size, s.piece, s.data.size() - s.position, s.fail_after - s.position});
        std::memcpy(buf, s.data.data() + s.position, n);
        s.position += n;
        return static_cast<ssize_t>(n);
    };
    io.write = [](void* c, const char* buf, std::size_t size) -> ssize_t {
        auto& s = *static_cast<fake_stream*>(c);
        const std::size_t room = s.fail_after - std::min(s.fail_after, s.written.size());
        const std::size_t n = std::min(size, room);
        s.written.insert(s.written.end(), buf, buf + n);
        return static_cast<ssize_t>(n);  // 0 is how a cookie stream reports a failed write
    };
    file_ptr f(fopencookie(&s, mode, io), std::fclose);
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    return f;
}

class failing_stream_test : public ::testing::Test {
protected:
    void SetUp() override {
        const bytes key(32, 9);
        expand_encrypt_key(key.data(), 32, enc);
        expand_decrypt_key(key.data(), 32, dec);
    }
    cipher_context enc, dec;
};

TEST_F(failing_stream_test, reads_in_small_pieces_are_not_the_end_of_input) {
    std::mt19937_64 rng(4);
    const bytes plain = random_bytes_of(3 * chunk + 21, rng);
    for (std::size_t piece : {1u, 7u, 16u, 4093u}) {
        seed_random_bytes(5, 6);
        fake_stream in;
        in.data = plain;
        in.piece = piece;
        file_ptr in_file = open_fake(in, "r"), out = file_with({});
        ASSERT_EQ(encrypt_stream(in_file.get(), out.get(), enc), 0);
        const bytes cipher = contents(out.get());
        EXPECT_EQ(cipher.size(), plain.size() + 16) << piece;

        fake_stream back;
        back.data = cipher;
        back.piece = piece;
        file_ptr back_file = open_fake(back, "r"), plain_out = file_with({});
        ASSERT_EQ(decrypt_stream(back_file.get(), plain_out.get(), dec), 0);
        EXPECT_TRUE(contents(plain_out.get()) == plain) << piece;
    }
}

TEST_F(failing_stream_test, a_read_error_is_reported_not_taken_for_the_end) {
    for (std::size_t fail_at : {std::size_t{0}, std::size_t{10}, std::size_t{40}, chunk + 100}) {
        fake_stream in;
        in.data = bytes(2 * chunk, 3);
        in.fail_after = fail_at;
        file_ptr in_file = open_fake(in, "r"), out = file_with({});
        EXPECT_EQ(encrypt_stream(in_file.get(), out.get(), enc), result_read_failed) << fail_at;
        in.position = 0;
        file_ptr again = open_fake(in, "r");
        EXPECT_EQ(decrypt_stream(again.get(), out.get(), dec), result_read_failed) << fail_at;
    }
}

TEST_F(failing_stream_test, a_write_failure_leaves_a_correct_prefix) {
    std::mt19937_64 rng(6);
    const bytes plain = random_bytes_of(2 * chunk + 100, rng);
    seed_random_bytes(8, 9);
    const bytes whole = run_stream(true, bytes(32, 9), plain).output;
    for (std::size_t limit : std::vector<std::size_t>{0, 10, 16, 17, chunk + 3, 2 * chunk + 115}) {
        seed_random_bytes(8, 9);
        file_ptr in = file_with(plain);
        fake_stream out;
        out.fail_after = limit;
        file_ptr out_file = open_fake(out, "w");
        EXPECT_EQ(encrypt_stream(in.get(), out_file.get(), enc), result_write_failed) << limit;
        ASSERT_EQ(out.written.size(), limit);
        EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), whole.begin())) << limit;
    }
    for (std::size_t limit : std::vector<std::size_t>{0, 5, chunk + 1}) {
        file_ptr in = file_with(whole);
        fake_stream out;
        out.fail_after = limit;
        file_ptr out_file = open_fake(out, "w");
        EXPECT_EQ(decrypt_stream(in.get(), out_file.get(), dec), result_write_failed) << limit;
        EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), plain.begin())) << limit;
    }
}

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
