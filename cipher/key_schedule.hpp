// The FIPS-197 key expansion over the S-box table, which every backend reads: the schedules
// stored in a cipher_context are the same whichever backend computes them.
#pragma once

#include <cstdint>

#include "cipher/tables.hpp"

namespace quarlock {

// One expansion step of FIPS-197 5.2 for Nk = 4: four new words from the previous four. Returns
// the SubWord term it folded in, which the decryption schedule carries into the InvMixColumns
// domain.
[[gnu::always_inline]] inline std::uint32_t expand_step_128(std::uint32_t (&w)[4], std::uint32_t rc) {
    const std::uint32_t s = sub_rot_word(w[3]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    return s;
}

// For Nk = 6; `last` stops after four words, where the 192-bit expansion ends (w[51]).
template <bool last = false>
[[gnu::always_inline]] inline std::uint32_t expand_step_192(std::uint32_t (&w)[6], std::uint32_t rc) {
    const std::uint32_t s = sub_rot_word(w[5]) ^ rc;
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
template <bool last = false>
[[gnu::always_inline]] inline sub_terms expand_step_256(std::uint32_t (&w)[8], std::uint32_t rc) {
    const std::uint32_t s = sub_rot_word(w[7]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    std::uint32_t u = 0;
    if constexpr (!last) {
        u = sub_word(w[3]);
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

// The schedules of the table backend, which the other backends are checked against.
int expand_encrypt_key_128_table(const std::uint8_t* key, cipher_context& ctx);
int expand_encrypt_key_192_table(const std::uint8_t* key, cipher_context& ctx);
int expand_encrypt_key_256_table(const std::uint8_t* key, cipher_context& ctx);
int expand_decrypt_key_128_table(const std::uint8_t* key, cipher_context& ctx);
int expand_decrypt_key_192_table(const std::uint8_t* key, cipher_context& ctx);
int expand_decrypt_key_256_table(const std::uint8_t* key, cipher_context& ctx);

}  // namespace quarlock
