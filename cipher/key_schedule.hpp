// The key schedules of FIPS-197 5.2 and, for the equivalent inverse cipher (FIPS-197 5.3.5), the
// decryption schedules: round keys in reverse order, the middle ones through InvMixColumns.
// Every backend reads the same schedules; each computes them with its own SubWord and
// InvMixColumns (P::sub_word, P::sub_rot_word, P::inv_mix), so that a constant-time backend's
// schedule makes no secret-indexed load.
//
// The decryption schedules run the key expansion once in a window of the last Nk plain words,
// which never leaves the stack frame, and store each word at its mirrored place: the first and
// last round keys as they are, the others through InvMixColumns.
//
// Everything here has internal linkage: files built with instruction-set flags instantiate it
// with their own primitives, and no copy built with those flags may stand in for another file's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gf256.hpp"
#include "quarlock/internal/wipe.hpp"
#include "quarlock/cipher.hpp"

namespace quarlock::schedule {
// Internal linkage on purpose, for the reason above.
namespace {  // NOLINT(cert-dcl59-cpp)

// RotWord of a little-endian column word.
constexpr std::uint32_t rot_word(std::uint32_t t) { return t >> 8 | t << 24; }

// Marks a finished schedule: all four bytes cleared, then byte 0 = 16 x rounds.
[[gnu::always_inline]] inline void mark_schedule(cipher_context& ctx, unsigned rounds) {
    ctx.round_info[0] = static_cast<std::uint8_t>(16 * rounds);
    ctx.round_info[1] = ctx.round_info[2] = ctx.round_info[3] = 0;
}

// The sizes of the schedule for a key of nk words.
template <unsigned nk>
struct shape {
    static_assert(nk == 4 || nk == 6 || nk == 8);
    static constexpr unsigned rounds = nk + 6;
    static constexpr unsigned words = 4 * (rounds + 1);
};

// Word i of the expansion (FIPS-197 5.2) from the previous word and word i - nk.
template <class P, unsigned nk>
[[gnu::always_inline]] inline std::uint32_t next_word(unsigned i, std::uint32_t previous,
                                                      std::uint32_t back) {
    std::uint32_t t = previous;
    if (i % nk == 0)
        t = P::sub_rot_word(t) ^ gf256::round_constant(i / nk - 1);
    else if (nk == 8 && i % nk == 4)
        t = P::sub_word(t);
    const std::uint32_t w = back ^ t;
    secure_wipe(t);  // key words and their intermediates do not outlive the schedule
    return w;
}

template <class P, unsigned nk>
void expand_encrypt_n(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    for (std::size_t i = 0; i < nk; ++i) rk[i] = gf256::load_word(key + 4 * i);
    for (unsigned i = nk; i < shape<nk>::words; ++i)
        rk[i] = next_word<P, nk>(i, rk[i - 1], rk[i - nk]);
    mark_schedule(ctx, shape<nk>::rounds);
}

template <class P, unsigned nk>
void expand_decrypt_n(const std::uint8_t* key, cipher_context& ctx) {
    constexpr unsigned rounds = shape<nk>::rounds;
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t window[nk];  // word i at window[i % nk]
    for (unsigned i = 0; i < shape<nk>::words; ++i) {
        const std::uint32_t w = i < nk ? gf256::load_word(key + 4 * std::size_t{i})
                                       : next_word<P, nk>(i, window[(i - 1) % nk], window[i % nk]);
        window[i % nk] = w;
        // Word i belongs to round i / 4, which the schedule keeps at round Nr - i / 4.
        const unsigned round = i / 4;
        dk[4 * (rounds - round) + i % 4] = round == 0 || round == rounds ? w : P::inv_mix(w);
    }
    secure_wipe(window);
    mark_schedule(ctx, rounds);
}

// The schedule_function shapes; key_bytes is 16, 24 or 32, checked by the public functions.
template <class P>
void expand_encrypt(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    switch (key_bytes) {
        case 16: return expand_encrypt_n<P, 4>(key, ctx);
        case 24: return expand_encrypt_n<P, 6>(key, ctx);
        case 32: return expand_encrypt_n<P, 8>(key, ctx);
        default: return;
    }
}

template <class P>
void expand_decrypt(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    switch (key_bytes) {
        case 16: return expand_decrypt_n<P, 4>(key, ctx);
        case 24: return expand_decrypt_n<P, 6>(key, ctx);
        case 32: return expand_decrypt_n<P, 8>(key, ctx);
        default: return;
    }
}

}  // namespace
}  // namespace quarlock::schedule
