// AES-NI: single blocks, the CBC encryption chain, and CBC decryption eight blocks at a time
// (seven in 32-bit mode).
// Built with -maes; see x86.hpp for why this file stays free of shared inline code.
#include <immintrin.h>

#include "key_schedule.hpp"
#include "rounds.hpp"
#include "x86/x86.hpp"

namespace quarlock {
namespace {

template <unsigned rounds>
struct round_key_set {
    __m128i k[rounds + 1];
    explicit round_key_set(const cipher_context& ctx) {
        for (std::size_t r = 0; r <= rounds; ++r)
            k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.round_keys + 4 * r));
    }
};

inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <unsigned rounds>
void encrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    __m128i x = _mm_xor_si128(load(in), rk.k[0]);
    for (unsigned r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, rk.k[r]);
    store(out, _mm_aesenclast_si128(x, rk.k[rounds]));
}

template <unsigned rounds>
void decrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    __m128i x = _mm_xor_si128(load(in), rk.k[0]);
    for (unsigned r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, rk.k[r]);
    store(out, _mm_aesdeclast_si128(x, rk.k[rounds]));
}

// The chain is serial, so its speed is the latency of one block. The last round's key addition
// is linear, so the next block's plain text and first round key fold into it: AESENCLAST then
// yields the next block's state at once, and the cipher block is recovered off the chain.
template <unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    if (blocks == 0) return;
    const round_key_set<rounds> rk(ctx);
    __m128i x = _mm_xor_si128(_mm_xor_si128(load(in), rk.k[0]), load(iv));
    __m128i c;
    for (std::size_t i = 0;; ++i) {
        for (unsigned r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, rk.k[r]);
        if (i + 1 == blocks) {
            c = _mm_aesenclast_si128(x, rk.k[rounds]);
            store(out + 16 * i, c);
            break;
        }
        const __m128i next = _mm_xor_si128(load(in + 16 * (i + 1)), rk.k[0]);
        x = _mm_aesenclast_si128(x, _mm_xor_si128(rk.k[rounds], next));
        store(out + 16 * i, _mm_xor_si128(x, next));
    }
    store(iv, c);
}

template <unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    __m128i chain = load(iv);
#if defined(__x86_64__)
    constexpr std::size_t lanes = 8;
#else
    // 32-bit mode has eight vector registers: seven blocks in flight and the round key.
    constexpr std::size_t lanes = 7;
#endif
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        __m128i c[lanes], x[lanes];
        for (std::size_t j = 0; j < lanes; ++j) {
            c[j] = load(in + 16 * j);
            x[j] = _mm_xor_si128(c[j], rk.k[0]);
        }
        for (unsigned r = 1; r < rounds; ++r)
            for (std::size_t j = 0; j < lanes; ++j) x[j] = _mm_aesdec_si128(x[j], rk.k[r]);
        for (std::size_t j = 0; j < lanes; ++j) {
            const __m128i prev = j == 0 ? chain : c[j - 1];
            store(out + 16 * j, _mm_aesdeclast_si128(x[j], _mm_xor_si128(rk.k[rounds], prev)));
        }
        chain = c[lanes - 1];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const __m128i c = load(in);
        __m128i x = _mm_xor_si128(c, rk.k[0]);
        for (unsigned r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, rk.k[r]);
        store(out, _mm_aesdeclast_si128(x, _mm_xor_si128(rk.k[rounds], chain)));
        chain = c;
    }
    store(iv, chain);
}

// SubWord and InvMixColumns for the key schedules, with no table: AESENCLAST with a zero round key
// is ShiftRows(SubBytes(x)), and with the word in every column ShiftRows moves nothing; AESIMC
// mixes each column on its own.
struct aesni_primitives {
    static std::uint32_t sub_word(std::uint32_t t) {
        const __m128i x =
            _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(t)), _mm_setzero_si128());
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
    }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return sub_word(schedule::rot_word(t)); }
    static std::uint32_t inv_mix(std::uint32_t t) {
        return static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(_mm_aesimc_si128(_mm_cvtsi32_si128(static_cast<int>(t)))));
    }
};

}  // namespace

void expand_encrypt_key_aesni(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_encrypt<aesni_primitives>(key, key_bytes, ctx);
}

void expand_decrypt_key_aesni(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_decrypt<aesni_primitives>(key, key_bytes, ctx);
}

void encrypt_block_aesni(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_block_n<n.value>(in, out, ctx); });
}

void decrypt_block_aesni(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_block_n<n.value>(in, out, ctx); });
}

void encrypt_cbc_aesni(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

void decrypt_cbc_aesni(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

extern const backend aesni_backend = {
    .name = "aesni",
    .constant_time = true,
    .supported = cpu_has_aesni,
    .encrypt_block = encrypt_block_aesni,
    .decrypt_block = decrypt_block_aesni,
    .encrypt_cbc = encrypt_cbc_aesni,
    .decrypt_cbc = decrypt_cbc_aesni,
    .expand_encrypt_key = expand_encrypt_key_aesni,
    .expand_decrypt_key = expand_decrypt_key_aesni,
};

}  // namespace quarlock
