// The vector-permute backend for x86-64 processors without AES-NI: AES with byte shuffles
// (PSHUFB) over 4-bit indices, after Hamburg, "Accelerating AES with Vector Permute
// Instructions" (CHES 2009); the field arithmetic is in vperm_tables.hpp. No memory address and
// no branch depends on the key or the data, key schedules included. Built with -mssse3; see
// key_schedule.hpp for why what it includes has internal linkage.
#include <tmmintrin.h>

#include "cipher/backend.hpp"
#include "cipher/key_schedule.hpp"
#include "cipher/vperm_tables.hpp"
#include "cipher/x86/x86.hpp"

namespace quarlock {
namespace {

using namespace vperm;

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i table(const table16& t) { return load(t.data()); }

inline __m128i low_nibbles(__m128i x) { return _mm_and_si128(x, _mm_set1_epi8(0x0f)); }
// The 16-bit shift moves no bits across bytes once the mask clears what came from the byte above.
inline __m128i high_nibbles(__m128i x) { return _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0f)); }

inline __m128i linear(const std::array<table16, 2>& t, __m128i x) {
    return _mm_xor_si128(_mm_shuffle_epi8(table(t[0]), low_nibbles(x)),
                         _mm_shuffle_epi8(table(t[1]), high_nibbles(x)));
}

// z^(la + lb) in GF(16): the sum reduced mod 15, and 0 when either logarithm is that of 0 (its
// top bit set, so the shuffle writes 0; the signed compare leaves such sums alone).
inline __m128i exp_of_sum(__m128i la, __m128i lb) {
    __m128i s = _mm_adds_epu8(la, lb);
    const __m128i over = _mm_cmpgt_epi8(s, _mm_set1_epi8(14));
    s = _mm_sub_epi8(s, _mm_and_si128(over, _mm_set1_epi8(15)));
    return _mm_shuffle_epi8(table(gf16_exp), s);
}

// The inverse of sixteen tower-field bytes (0 for 0).
inline __m128i tower_inverse(__m128i t) {
    const __m128i a = high_nibbles(t), b = low_nibbles(t), s = _mm_xor_si128(a, b);
    const __m128i log = table(gf16_log);
    const __m128i la = _mm_shuffle_epi8(log, a), lb = _mm_shuffle_epi8(log, b), ls = _mm_shuffle_epi8(log, s);
    const __m128i delta = _mm_xor_si128(_mm_shuffle_epi8(table(lambda_square), a), exp_of_sum(lb, ls));
    const __m128i ld = _mm_shuffle_epi8(table(gf16_log_inverse), delta);
    return _mm_or_si128(_mm_slli_epi16(exp_of_sum(la, ld), 4), exp_of_sum(ls, ld));
}

template <int k>
inline __m128i rotate_rows(__m128i x) {
    static constexpr table16 order = make_rotate<k>();
    return _mm_shuffle_epi8(x, table(order));
}

// MixColumns from S and 2*S: row r is 2 s_r + 3 s_(r+1) + s_(r+2) + s_(r+3).
inline __m128i mix_columns(__m128i s, __m128i d) {
    return _mm_xor_si128(_mm_xor_si128(d, rotate_rows<1>(_mm_xor_si128(s, d))),
                         _mm_xor_si128(rotate_rows<2>(s), rotate_rows<3>(s)));
}

// InvMixColumns from the multiples 14, 11, 13, 9: row r is 14 s_r + 11 s_(r+1) + 13 s_(r+2) + 9 s_(r+3).
inline __m128i inv_mix_columns(__m128i e, __m128i b, __m128i d, __m128i n) {
    return _mm_xor_si128(_mm_xor_si128(e, rotate_rows<1>(b)), _mm_xor_si128(rotate_rows<2>(d), rotate_rows<3>(n)));
}

// Rounds over n independent blocks at once, so that their shuffles overlap.
template <std::size_t n>
[[gnu::always_inline]] inline void encrypt_round(__m128i (&x)[n], __m128i k, bool last) {
    for (std::size_t j = 0; j < n; ++j) {
        const __m128i v = tower_inverse(linear(encrypt_in, _mm_shuffle_epi8(x[j], table(shift_rows))));
        const __m128i s = linear(sbox_out, v);
        x[j] = _mm_xor_si128(last ? s : mix_columns(s, linear(sbox2_out, v)), k);
    }
}

// The round of AESDEC: InvShiftRows, InvSubBytes, InvMixColumns, then the round key.
template <std::size_t n>
[[gnu::always_inline]] inline void decrypt_round(__m128i (&x)[n], __m128i k, bool last) {
    for (std::size_t j = 0; j < n; ++j) {
        const __m128i v = tower_inverse(linear(decrypt_in, _mm_shuffle_epi8(x[j], table(inverse_shift_rows))));
        x[j] = _mm_xor_si128(last ? linear(inverse_out<1>, v)
                                  : inv_mix_columns(linear(inverse_out<14>, v), linear(inverse_out<11>, v),
                                                    linear(inverse_out<13>, v), linear(inverse_out<9>, v)),
                             k);
    }
}

template <unsigned rounds, std::size_t n>
[[gnu::always_inline]] inline void encrypt_states(__m128i (&x)[n], const cipher_context& ctx) {
    const std::uint32_t* rk = ctx.round_keys;
    for (std::size_t j = 0; j < n; ++j) x[j] = _mm_xor_si128(x[j], load(reinterpret_cast<const std::uint8_t*>(rk)));
    for (unsigned r = 1; r <= rounds; ++r)
        encrypt_round(x, load(reinterpret_cast<const std::uint8_t*>(rk + 4 * std::size_t{r})), r == rounds);
}

template <unsigned rounds, std::size_t n>
[[gnu::always_inline]] inline void decrypt_states(__m128i (&x)[n], const cipher_context& ctx) {
    const std::uint32_t* dk = ctx.round_keys;
    for (std::size_t j = 0; j < n; ++j) x[j] = _mm_xor_si128(x[j], load(reinterpret_cast<const std::uint8_t*>(dk)));
    for (unsigned r = 1; r <= rounds; ++r)
        decrypt_round(x, load(reinterpret_cast<const std::uint8_t*>(dk + 4 * std::size_t{r})), r == rounds);
}

template <unsigned rounds>
void encrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    __m128i x[1] = {load(in)};
    encrypt_states<rounds>(x, ctx);
    store(out, x[0]);
}

template <unsigned rounds>
void decrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    __m128i x[1] = {load(in)};
    decrypt_states<rounds>(x, ctx);
    store(out, x[0]);
}

template <unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    __m128i x[1] = {load(iv)};
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
        x[0] = _mm_xor_si128(x[0], load(in));
        encrypt_states<rounds>(x, ctx);
        store(out, x[0]);
    }
    store(iv, x[0]);
}

template <unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    __m128i chain = load(iv);
    constexpr std::size_t lanes = 2;
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        __m128i c[lanes], x[lanes];
        for (std::size_t j = 0; j < lanes; ++j) x[j] = c[j] = load(in + 16 * j);
        decrypt_states<rounds>(x, ctx);
        for (std::size_t j = 0; j < lanes; ++j) store(out + 16 * j, _mm_xor_si128(x[j], j == 0 ? chain : c[j - 1]));
        chain = c[lanes - 1];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i x[1] = {load(in)};
        const __m128i c = x[0];
        decrypt_states<rounds>(x, ctx);
        store(out, _mm_xor_si128(x[0], chain));
        chain = c;
    }
    store(iv, chain);
}

// SubWord on the word in every column, and InvMixColumns of one column, for the key schedules.
struct vperm_primitives {
    static std::uint32_t sub_word(std::uint32_t t) {
        const __m128i v = tower_inverse(linear(encrypt_in, _mm_set1_epi32(static_cast<int>(t))));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(linear(sbox_out, v)));
    }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return sub_word(schedule::rot_word(t)); }
    static std::uint32_t inv_mix(std::uint32_t t) {
        const __m128i x = _mm_cvtsi32_si128(static_cast<int>(t));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(inv_mix_columns(
            linear(multiple<14>, x), linear(multiple<11>, x), linear(multiple<13>, x), linear(multiple<9>, x))));
    }
};

void expand_encrypt_key_vperm(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_encrypt<vperm_primitives>(key, key_bytes, ctx);
}

void expand_decrypt_key_vperm(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_decrypt<vperm_primitives>(key, key_bytes, ctx);
}

void encrypt_block_vperm(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx, unsigned rounds) {
    if (rounds == 10) return encrypt_block_n<10>(in, out, ctx);
    if (rounds == 12) return encrypt_block_n<12>(in, out, ctx);
    encrypt_block_n<14>(in, out, ctx);
}

void decrypt_block_vperm(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx, unsigned rounds) {
    if (rounds == 10) return decrypt_block_n<10>(in, out, ctx);
    if (rounds == 12) return decrypt_block_n<12>(in, out, ctx);
    decrypt_block_n<14>(in, out, ctx);
}

void encrypt_cbc_vperm(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                       const cipher_context& ctx, unsigned rounds) {
    if (rounds == 10) return encrypt_cbc_n<10>(in, out, blocks, iv, ctx);
    if (rounds == 12) return encrypt_cbc_n<12>(in, out, blocks, iv, ctx);
    encrypt_cbc_n<14>(in, out, blocks, iv, ctx);
}

void decrypt_cbc_vperm(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                       const cipher_context& ctx, unsigned rounds) {
    if (rounds == 10) return decrypt_cbc_n<10>(in, out, blocks, iv, ctx);
    if (rounds == 12) return decrypt_cbc_n<12>(in, out, blocks, iv, ctx);
    decrypt_cbc_n<14>(in, out, blocks, iv, ctx);
}

}  // namespace

extern const backend vperm_backend = {
    "vperm", true, cpu_has_ssse3, encrypt_block_vperm, decrypt_block_vperm, encrypt_cbc_vperm,
    decrypt_cbc_vperm, expand_encrypt_key_vperm, expand_decrypt_key_vperm,
};

}  // namespace quarlock
