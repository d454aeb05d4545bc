// Throughput ratios of two backends measured in one process: slices of about 10 ms of each, in
// turn (A B A B ...), on the same buffer and the same core, and the ratio of each pair's
// throughputs; the median of those ratios is what a shared machine cannot move much, and the
// range shows how much it tried. Backends measured across processes swing by far more.
//
// Usage: backend_ratio [PAIRS]   (default 31). Prints one row per case: A, B, operation, key
// size, buffer size, then the median and the range of A's throughput over B's. "openssl" is
// OpenSSL's EVP CBC where the benchmark was built with it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/backend.hpp"
#include "quarlock/cipher.hpp"

#if QUARLOCK_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using namespace quarlock;
using clock_type = std::chrono::steady_clock;

constexpr auto slice = std::chrono::milliseconds(10);

// One side of a pair: something that ciphers the buffer once per call.
struct runner {
    virtual ~runner() = default;
    virtual void once(std::vector<std::uint8_t>& data) = 0;
};

struct quarlock_runner final : runner {
    const backend& b;
    bool encrypt;
    cipher_context enc{}, dec{};
    std::uint8_t iv[16] = {};
    quarlock_runner(const backend& which, unsigned key_bytes, bool e) : b(which), encrypt(e) {
        std::uint8_t key[32];
        for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        select_backend(b);
        expand_encrypt_key(key, key_bytes, enc);
        expand_decrypt_key(key, key_bytes, dec);
    }
    void once(std::vector<std::uint8_t>& data) override {
        select_backend(b);
        if (encrypt)
            encrypt_cbc(data.data(), data.data(), data.size() / 16, iv, enc);
        else
            decrypt_cbc(data.data(), data.data(), data.size() / 16, iv, dec);
    }
};

#if QUARLOCK_BENCH_OPENSSL
struct openssl_runner final : runner {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    openssl_runner(unsigned key_bytes, bool encrypt) {
        std::uint8_t key[32], iv[16] = {};
        for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        EVP_CipherInit_ex(ctx, key_bytes == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                          key, iv, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~openssl_runner() override { EVP_CIPHER_CTX_free(ctx); }
    void once(std::vector<std::uint8_t>& data) override {
        int n = 0;
        EVP_CipherUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    }
};
#endif

// Bytes per second over one slice: whole calls until the slice is used up.
double slice_rate(runner& r, std::vector<std::uint8_t>& data) {
    const auto start = clock_type::now();
    std::size_t calls = 0;
    auto now = start;
    do {
        r.once(data);
        ++calls;
        now = clock_type::now();
    } while (now - start < slice);
    const std::chrono::duration<double> took = now - start;
    return static_cast<double>(calls * data.size()) / took.count();
}

void pair_row(runner& a, runner& b, const std::string& label, std::size_t bytes, int pairs) {
    std::vector<std::uint8_t> data(bytes, 0x5a);
    slice_rate(a, data);  // warm-up: caches, clock, the first call's set-up
    slice_rate(b, data);
    std::vector<double> ratios;
    double a_rate = 0, b_rate = 0;
    for (int i = 0; i < pairs; ++i) {
        const double ra = slice_rate(a, data), rb = slice_rate(b, data);
        a_rate += ra;
        b_rate += rb;
        ratios.push_back(ra / rb);
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("%-44s %7zu %8.1f %8.1f %7.3f  [%.3f-%.3f]\n", label.c_str(), bytes,
                a_rate / pairs / 1e6, b_rate / pairs / 1e6, median, ratios.front(), ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
    const backend* table = find_backend("table");
    const backend* ct64 = find_backend("ct64");
    std::printf("%-44s %7s %8s %8s %7s  %s\n", "A / B, operation", "bytes", "A MB/s", "B MB/s",
                "median", "[range of the pair ratios]");
    // The portable constant-time backend against the table backend it stands in for.
    for (const bool encrypt : {true, false}) {
        quarlock_runner a(*ct64, 16, encrypt), b(*table, 16, encrypt);
        pair_row(a, b, std::string("ct64 / table, ") + (encrypt ? "CBC encrypt" : "CBC decrypt") +
                           ", aes-128", 64 * 1024, pairs);
    }
#if QUARLOCK_BENCH_OPENSSL
    // The default backend against OpenSSL's own CBC, both ways and both key sizes.
    const backend& chosen = default_backend();
    for (const unsigned key_bytes : {16u, 32u}) {
        for (const bool encrypt : {true, false}) {
            quarlock_runner a(chosen, key_bytes, encrypt);
            openssl_runner b(key_bytes, encrypt);
            pair_row(a, b,
                     std::string(chosen.name) + " / openssl, " +
                         (encrypt ? "CBC encrypt" : "CBC decrypt") + ", aes-" +
                         std::to_string(key_bytes * 8),
                     64 * 1024, pairs);
        }
    }
#endif
    return 0;
}
