// Constant lookup tables of the table-driven AES (FIPS-197), in little-endian column-word form:
// byte r of a word is row r of the state.
#pragma once

#include <array>
#include <cstdint>

#include "gf256.hpp"
#include "quarlock/cipher.hpp"

namespace quarlock {

using word_table = std::array<std::uint32_t, 256>;
using table_set = std::array<word_table, 4>;

extern const table_set fwd_round_tables;  // SubBytes, ShiftRows and MixColumns in one step
extern const table_set fwd_last_tables;   // SubBytes alone, one row each
extern const table_set inv_round_tables;  // inverse round of the equivalent inverse cipher
extern const table_set inv_last_tables;   // InvSubBytes alone, one row each
extern const table_set inv_mix_tables;    // InvMixColumns, for the decryption key schedule

inline std::uint32_t byte_of(std::uint32_t x, unsigned r) { return (x >> (8 * r)) & 0xff; }

using gf256::load_word;
using gf256::store_word;

// SubWord(RotWord(t)) and SubWord(t) of the key expansion.
inline std::uint32_t sub_rot_word(std::uint32_t t) {
    return fwd_last_tables[0][byte_of(t, 1)] ^ fwd_last_tables[1][byte_of(t, 2)] ^
           fwd_last_tables[2][byte_of(t, 3)] ^ fwd_last_tables[3][byte_of(t, 0)];
}

inline std::uint32_t sub_word(std::uint32_t t) {
    return fwd_last_tables[0][byte_of(t, 0)] ^ fwd_last_tables[1][byte_of(t, 1)] ^
           fwd_last_tables[2][byte_of(t, 2)] ^ fwd_last_tables[3][byte_of(t, 3)];
}

inline std::uint32_t inv_mix_word(std::uint32_t t) {
    return inv_mix_tables[0][byte_of(t, 0)] ^ inv_mix_tables[1][byte_of(t, 1)] ^
           inv_mix_tables[2][byte_of(t, 2)] ^ inv_mix_tables[3][byte_of(t, 3)];
}

}  // namespace quarlock
