// Internals shared by the table backend's forward and inverse ciphers.
#pragma once

#include <cstddef>

#include "cipher/tables.hpp"

namespace quarlock {

// The four column words of a block.
struct block_state {
    std::uint32_t c0, c1, c2, c3;
};

[[gnu::always_inline]] inline block_state load_block(const std::uint8_t* in) {
    return {load_word(in), load_word(in + 4), load_word(in + 8), load_word(in + 12)};
}

[[gnu::always_inline]] inline void store_block(std::uint8_t* out, block_state s) {
    store_word(out, s.c0);
    store_word(out + 4, s.c1);
    store_word(out + 8, s.c2);
    store_word(out + 12, s.c3);
}

// One expansion step of FIPS-197 5.2 for Nk = 4: four new words from the previous four.
[[gnu::always_inline]] inline void expand_step_128(std::uint32_t (&w)[4], std::uint32_t rc) {
    w[0] ^= sub_rot_word(w[3]) ^ rc;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
}

// For Nk = 6; `last` stops after four words, where the 192-bit expansion ends (w[51]).
template <bool last = false>
[[gnu::always_inline]] inline void expand_step_192(std::uint32_t (&w)[6], std::uint32_t rc) {
    w[0] ^= sub_rot_word(w[5]) ^ rc;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    if constexpr (!last) {
        w[4] ^= w[3];
        w[5] ^= w[4];
    }
}

// For Nk = 8, with the extra SubWord at i mod 8 = 4; `last` stops at w[59].
template <bool last = false>
[[gnu::always_inline]] inline void expand_step_256(std::uint32_t (&w)[8], std::uint32_t rc) {
    w[0] ^= sub_rot_word(w[7]) ^ rc;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    if constexpr (!last) {
        w[4] ^= sub_word(w[3]);
        w[5] ^= w[4];
        w[6] ^= w[5];
        w[7] ^= w[6];
    }
}

template <unsigned n>
[[gnu::always_inline]] inline void store_words(std::uint32_t* dst, const std::uint32_t (&w)[n],
                                               unsigned count = n) {
    for (unsigned i = 0; i < count; ++i) dst[i] = w[i];
}

template <unsigned n>
[[gnu::always_inline]] inline void load_key(const std::uint8_t* key, std::uint32_t (&w)[n]) {
    for (unsigned i = 0; i < n; ++i) w[i] = load_word(key + 4 * i);
}

// Block functions of the table backend; rounds is 10, 12 or 14, checked by the caller.
void encrypt_block_portable(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                            unsigned rounds);
void decrypt_block_portable(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                            unsigned rounds);
void encrypt_cbc_portable(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                          std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);
void decrypt_cbc_portable(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                          std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);

}  // namespace quarlock
