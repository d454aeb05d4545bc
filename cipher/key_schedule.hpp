// The key schedules of FIPS-197 5.2 and, for the equivalent inverse cipher (FIPS-197 5.3.5), the
// decryption schedules: round keys in reverse order, the middle ones through InvMixColumns.
// Every backend reads the same schedules; each computes them with its own SubWord and
// InvMixColumns (P::sub_word, P::sub_rot_word, P::inv_mix), so that a constant-time backend's
// schedule makes no secret-indexed load.
//
// The decryption schedules run the key expansion once and store each word at its mirrored
// place. InvMixColumns is linear over XOR, so past the first 2*Nk words they stay in the
// InvMixColumns domain: only the SubWord terms go through P::inv_mix, and the plain words that
// feed them are carried in locals, never stored.
//
// Everything here has internal linkage: files built with instruction-set flags instantiate it
// with their own primitives, and no copy built with those flags may stand in for another file's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarlock/cipher.hpp"

namespace quarlock::schedule {
// Internal linkage on purpose, for the reason above.
namespace {  // NOLINT(cert-dcl59-cpp)

constexpr std::uint8_t xtime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0));
}

// The round constants, successive powers of x in GF(2^8), in the low byte.
struct round_constant_list {
    std::uint32_t rc[10];
    constexpr round_constant_list() : rc{} {
        std::uint8_t x = 1;
        for (auto& r : rc) {
            r = x;
            x = xtime(x);
        }
    }
};
constexpr round_constant_list round_constant_values{};
constexpr const std::uint32_t (&round_constants)[10] = round_constant_values.rc;
static_assert(round_constants[8] == 0x1b && round_constants[9] == 0x36);

inline std::uint32_t load_word(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// RotWord of a little-endian column word.
constexpr std::uint32_t rot_word(std::uint32_t t) { return t >> 8 | t << 24; }

// Marks a finished schedule: all four bytes cleared, then byte 0 = 16 x rounds.
inline void mark_schedule(cipher_context& ctx, unsigned rounds) {
    ctx.round_info[0] = static_cast<std::uint8_t>(16 * rounds);
    ctx.round_info[1] = ctx.round_info[2] = ctx.round_info[3] = 0;
}

// One expansion step of FIPS-197 5.2 for Nk = 4: four new words from the previous four. Returns
// the SubWord term it folded in, which the decryption schedule carries into the InvMixColumns
// domain.
template <class P>
[[gnu::always_inline]] inline std::uint32_t expand_step_128(std::uint32_t (&w)[4], std::uint32_t rc) {
    const std::uint32_t s = P::sub_rot_word(w[3]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    return s;
}

// For Nk = 6; `last` stops after four words, where the 192-bit expansion ends (w[51]).
template <class P, bool last = false>
[[gnu::always_inline]] inline std::uint32_t expand_step_192(std::uint32_t (&w)[6], std::uint32_t rc) {
    const std::uint32_t s = P::sub_rot_word(w[5]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    if constexpr (!last) {
        w[4] ^= w[3];
        w[5] ^= w[4];
    }
    return s;
}

struct sub_terms {
    std::uint32_t at0, at4;  // the terms folded into words 0 and 4 of the step
};

// For Nk = 8, with the extra SubWord at i mod 8 = 4; `last` stops at w[59].
template <class P, bool last = false>
[[gnu::always_inline]] inline sub_terms expand_step_256(std::uint32_t (&w)[8], std::uint32_t rc) {
    const std::uint32_t s = P::sub_rot_word(w[7]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    std::uint32_t u = 0;
    if constexpr (!last) {
        u = P::sub_word(w[3]);
        w[4] ^= u;
        w[5] ^= w[4];
        w[6] ^= w[5];
        w[7] ^= w[6];
    }
    return {s, u};
}

template <unsigned n>
[[gnu::always_inline]] inline void store_words(std::uint32_t* dst, const std::uint32_t (&w)[n],
                                               unsigned count = n) {
    for (unsigned i = 0; i < count; ++i) dst[i] = w[i];
}

template <unsigned n>
[[gnu::always_inline]] inline void load_key(const std::uint8_t* key, std::uint32_t (&w)[n]) {
    for (std::size_t i = 0; i < n; ++i) w[i] = load_word(key + 4 * i);
}

// Word i of the expansion belongs to round i/4, which the schedule keeps at round Nr - i/4.
template <unsigned rounds, unsigned first, unsigned n>
[[gnu::always_inline]] inline void store_mirrored(std::uint32_t* dk, const std::uint32_t (&v)[n],
                                                  unsigned count = n) {
    for (unsigned j = 0; j < count; ++j) {
        const unsigned i = first + j;
        dk[4 * (rounds - i / 4) + i % 4] = v[j];
    }
}

template <class P, unsigned n>
[[gnu::always_inline]] inline void inv_mix_words(const std::uint32_t (&w)[n], std::uint32_t (&d)[n]) {
    for (unsigned j = 0; j < n; ++j) d[j] = P::inv_mix(w[j]);
}


// One expansion step carried out both on the plain words w and on their InvMixColumns images d.
template <class P>
[[gnu::always_inline]] inline void imc_step_128(std::uint32_t (&w)[4], std::uint32_t (&d)[4],
                                                std::uint32_t rc) {
    d[0] ^= P::inv_mix(expand_step_128<P>(w, rc));
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
}

template <class P>
[[gnu::always_inline]] inline void imc_step_192(std::uint32_t (&w)[6], std::uint32_t (&d)[6],
                                                std::uint32_t rc) {
    d[0] ^= P::inv_mix(expand_step_192<P>(w, rc));
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
    d[4] ^= d[3];
    d[5] ^= d[4];
}

template <class P>
[[gnu::always_inline]] inline void imc_step_256(std::uint32_t (&w)[8], std::uint32_t (&d)[8],
                                                std::uint32_t rc) {
    const sub_terms t = expand_step_256<P>(w, rc);
    d[0] ^= P::inv_mix(t.at0);
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
    d[4] ^= P::inv_mix(t.at4);
    d[5] ^= d[4];
    d[6] ^= d[5];
    d[7] ^= d[6];
}

template <class P>
void expand_encrypt_128(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[4];
    load_key(key, w);
    store_words(rk, w);
    expand_step_128<P>(w, round_constants[0]);
    store_words(rk + 4, w);
    expand_step_128<P>(w, round_constants[1]);
    store_words(rk + 8, w);
    expand_step_128<P>(w, round_constants[2]);
    store_words(rk + 12, w);
    expand_step_128<P>(w, round_constants[3]);
    store_words(rk + 16, w);
    expand_step_128<P>(w, round_constants[4]);
    store_words(rk + 20, w);
    expand_step_128<P>(w, round_constants[5]);
    store_words(rk + 24, w);
    expand_step_128<P>(w, round_constants[6]);
    store_words(rk + 28, w);
    expand_step_128<P>(w, round_constants[7]);
    store_words(rk + 32, w);
    expand_step_128<P>(w, round_constants[8]);
    store_words(rk + 36, w);
    expand_step_128<P>(w, round_constants[9]);
    store_words(rk + 40, w);
    mark_schedule(ctx, 10);
}

template <class P>
void expand_encrypt_192(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[6];
    load_key(key, w);
    store_words(rk, w);
    expand_step_192<P>(w, round_constants[0]);
    store_words(rk + 6, w);
    expand_step_192<P>(w, round_constants[1]);
    store_words(rk + 12, w);
    expand_step_192<P>(w, round_constants[2]);
    store_words(rk + 18, w);
    expand_step_192<P>(w, round_constants[3]);
    store_words(rk + 24, w);
    expand_step_192<P>(w, round_constants[4]);
    store_words(rk + 30, w);
    expand_step_192<P>(w, round_constants[5]);
    store_words(rk + 36, w);
    expand_step_192<P>(w, round_constants[6]);
    store_words(rk + 42, w);
    expand_step_192<P, true>(w, round_constants[7]);
    store_words(rk + 48, w, 4);
    mark_schedule(ctx, 12);
}

template <class P>
void expand_encrypt_256(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[8];
    load_key(key, w);
    store_words(rk, w);
    expand_step_256<P>(w, round_constants[0]);
    store_words(rk + 8, w);
    expand_step_256<P>(w, round_constants[1]);
    store_words(rk + 16, w);
    expand_step_256<P>(w, round_constants[2]);
    store_words(rk + 24, w);
    expand_step_256<P>(w, round_constants[3]);
    store_words(rk + 32, w);
    expand_step_256<P>(w, round_constants[4]);
    store_words(rk + 40, w);
    expand_step_256<P>(w, round_constants[5]);
    store_words(rk + 48, w);
    expand_step_256<P, true>(w, round_constants[6]);
    store_words(rk + 56, w, 4);
    mark_schedule(ctx, 14);
}

template <class P>
void expand_decrypt_128(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[4], d[4];
    load_key(key, w);
    store_mirrored<10, 0>(dk, w);
    expand_step_128<P>(w, round_constants[0]);
    inv_mix_words<P>(w, d);
    store_mirrored<10, 4>(dk, d);
    imc_step_128<P>(w, d, round_constants[1]);
    store_mirrored<10, 8>(dk, d);
    imc_step_128<P>(w, d, round_constants[2]);
    store_mirrored<10, 12>(dk, d);
    imc_step_128<P>(w, d, round_constants[3]);
    store_mirrored<10, 16>(dk, d);
    imc_step_128<P>(w, d, round_constants[4]);
    store_mirrored<10, 20>(dk, d);
    imc_step_128<P>(w, d, round_constants[5]);
    store_mirrored<10, 24>(dk, d);
    imc_step_128<P>(w, d, round_constants[6]);
    store_mirrored<10, 28>(dk, d);
    imc_step_128<P>(w, d, round_constants[7]);
    store_mirrored<10, 32>(dk, d);
    imc_step_128<P>(w, d, round_constants[8]);
    store_mirrored<10, 36>(dk, d);
    expand_step_128<P>(w, round_constants[9]);
    store_mirrored<10, 40>(dk, w);
    mark_schedule(ctx, 10);
}

template <class P>
void expand_decrypt_192(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[6], d[6];
    load_key(key, w);
    store_mirrored<12, 0>(dk, w, 4);
    const std::uint32_t key_tail[2] = {P::inv_mix(w[4]), P::inv_mix(w[5])};
    store_mirrored<12, 4>(dk, key_tail);
    expand_step_192<P>(w, round_constants[0]);
    inv_mix_words<P>(w, d);
    store_mirrored<12, 6>(dk, d);
    imc_step_192<P>(w, d, round_constants[1]);
    store_mirrored<12, 12>(dk, d);
    imc_step_192<P>(w, d, round_constants[2]);
    store_mirrored<12, 18>(dk, d);
    imc_step_192<P>(w, d, round_constants[3]);
    store_mirrored<12, 24>(dk, d);
    imc_step_192<P>(w, d, round_constants[4]);
    store_mirrored<12, 30>(dk, d);
    imc_step_192<P>(w, d, round_constants[5]);
    store_mirrored<12, 36>(dk, d);
    imc_step_192<P>(w, d, round_constants[6]);
    store_mirrored<12, 42>(dk, d);
    expand_step_192<P, true>(w, round_constants[7]);
    store_mirrored<12, 48>(dk, w, 4);
    mark_schedule(ctx, 12);
}

template <class P>
void expand_decrypt_256(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[8], d[8];
    load_key(key, w);
    store_mirrored<14, 0>(dk, w, 4);
    const std::uint32_t key_tail[4] = {P::inv_mix(w[4]), P::inv_mix(w[5]), P::inv_mix(w[6]),
                                       P::inv_mix(w[7])};
    store_mirrored<14, 4>(dk, key_tail);
    expand_step_256<P>(w, round_constants[0]);
    inv_mix_words<P>(w, d);
    store_mirrored<14, 8>(dk, d);
    imc_step_256<P>(w, d, round_constants[1]);
    store_mirrored<14, 16>(dk, d);
    imc_step_256<P>(w, d, round_constants[2]);
    store_mirrored<14, 24>(dk, d);
    imc_step_256<P>(w, d, round_constants[3]);
    store_mirrored<14, 32>(dk, d);
    imc_step_256<P>(w, d, round_constants[4]);
    store_mirrored<14, 40>(dk, d);
    imc_step_256<P>(w, d, round_constants[5]);
    store_mirrored<14, 48>(dk, d);
    expand_step_256<P, true>(w, round_constants[6]);
    store_mirrored<14, 56>(dk, w, 4);
    mark_schedule(ctx, 14);
}

// The schedule_function shapes, for any key size.
template <class P>
void expand_encrypt(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    if (key_bytes == 16)
        expand_encrypt_128<P>(key, ctx);
    else if (key_bytes == 24)
        expand_encrypt_192<P>(key, ctx);
    else
        expand_encrypt_256<P>(key, ctx);
}

template <class P>
void expand_decrypt(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    if (key_bytes == 16)
        expand_decrypt_128<P>(key, ctx);
    else if (key_bytes == 24)
        expand_decrypt_192<P>(key, ctx);
    else
        expand_decrypt_256<P>(key, ctx);
}

}  // namespace
}  // namespace quarlock::schedule
