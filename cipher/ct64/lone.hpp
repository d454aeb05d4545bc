// One block on its own, for the CBC chain and single blocks: the block fills the words instead of
// taking one lane of four. Plane i is a 16-bit word whose bit 4 c + r is bit i of row r of
// column c (byte 4 c + r of the block), held twice, in both halves of a 32-bit word, so that a
// 32-bit rotation rotates the plane. SubBytes is the same circuit as for four blocks, a quarter
// of the gates per block; ShiftRows is never carried out. Instead a state "at offset t" holds in
// row r, column place p, the byte of column p + t r: skipping ShiftRows takes offset t to
// t - 1, MixColumns finds a column's rows by rotations that depend on t, and each round key is
// laid out at its round's offset. After the last round the state goes back to offset 0.
//
// Everything here has internal linkage, like the rest of the cipher's headers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ct64/bitslice.hpp"

namespace quarlock::ct64 {
namespace {  // NOLINT(cert-dcl59-cpp)

using lone = std::uint32_t[8];

// Bit r of every 4-bit column group: row r, in both halves.
constexpr std::uint32_t row_mask(unsigned r) { return 0x11111111u << r; }

constexpr std::uint32_t rotr16(std::uint32_t x, int n) {
    return std::rotr(x, static_cast<int>(((n % 16) + 16) % 16));
}

// Row r of each column takes row r + 1 (mod 4) of the same column, at offset t. Rows 0 to 2 find
// it one bit up and t column places back, row 3 finds row 0 three bits down and t places back.
template <unsigned t>
[[gnu::always_inline]] constexpr std::uint32_t next_row(std::uint32_t x) {
    constexpr int n = 1 - 4 * static_cast<int>(t), wrap = -3 - 4 * static_cast<int>(t);
    return (rotr16(x, n) & ~row_mask(3)) | (rotr16(x, wrap) & row_mask(3));
}

// Row r takes row r + 2 (mod 4): rows 0 and 1 two bits up and 2 t places back, rows 2 and 3 two
// bits down and 2 t places on.
template <unsigned t>
[[gnu::always_inline]] constexpr std::uint32_t row_after_next(std::uint32_t x) {
    constexpr int up = 2 - 8 * static_cast<int>(t), down = 8 * static_cast<int>(t) - 2;
    constexpr std::uint32_t low = row_mask(0) | row_mask(1);
    return (rotr16(x, up) & low) | (rotr16(x, down) & ~low);
}

// The same layout move for any offset, for round keys and the way back: row r of x at offset
// `from` to offset `to`; row r shifts by (to - from) r column places.
constexpr std::uint32_t reoffset(std::uint32_t x, unsigned from, unsigned to) {
    std::uint32_t y = 0;
    for (unsigned r = 0; r < 4; ++r)
        y |= rotr16(x, 4 * (static_cast<int>(to) - static_cast<int>(from)) * static_cast<int>(r)) &
             row_mask(r);
    return y;
}

// Row r becomes 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3) = 2 b_r + a_(r+1) + b_(r+2), with
// b_r = a_r + a_(r+1), as for four blocks.
template <unsigned t>
[[gnu::always_inline]] constexpr void mix_columns_at(lone& q) {
    std::uint32_t next[8], sum[8], doubled[8];
    for (unsigned i = 0; i < 8; ++i) {
        next[i] = next_row<t>(q[i]);
        sum[i] = q[i] ^ next[i];
    }
    xtime(sum, doubled);
    for (unsigned i = 0; i < 8; ++i) q[i] = doubled[i] ^ next[i] ^ row_after_next<t>(sum[i]);
}

// The offset after round k: each round's ShiftRows is skipped.
constexpr unsigned offset_after(std::size_t k) { return static_cast<unsigned>((4 - k % 4) % 4); }

// Round keys for one block: key k at the offset of round k, and from round 1 on with the S-box's
// constant 0x63 in every byte, which the circuit leaves out: ShiftRows moves a constant byte
// nowhere and MixColumns maps 0x63 in every row to 0x63 (2 + 3 + 1 + 1 = 1), so adding it with
// the key gives what the circuit's NOTs would.
template <unsigned rounds>
struct lone_keys {
    std::uint32_t k[rounds + 1][8];
};

// The 16 bytes of a block into planes (plane i, bit n: bit i of byte n), and back. An 8 x 8 bit
// transpose on each half of the block makes byte i of a word hold bit i of its eight bytes.
constexpr std::uint64_t transpose8(std::uint64_t x) {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aa;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000cccc0000cccc;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0;
    return x ^ t ^ (t << 28);
}

[[gnu::always_inline]] constexpr std::uint64_t load_half(const std::uint8_t* p) {
    std::uint64_t x = 0;
    for (unsigned i = 0; i < 8; ++i) x |= std::uint64_t{p[i]} << (8 * i);
    return x;
}

[[gnu::always_inline]] constexpr void load_lone(lone& q, const std::uint8_t* in) {
    const std::uint64_t lo = transpose8(load_half(in)), hi = transpose8(load_half(in + 8));
    for (unsigned i = 0; i < 8; ++i) {
        const auto plane =
            static_cast<std::uint32_t>(((lo >> (8 * i)) & 0xff) | ((hi >> (8 * i)) & 0xff) << 8);
        q[i] = plane | plane << 16;
    }
}

[[gnu::always_inline]] constexpr void store_lone(const lone& q, std::uint8_t* out) {
    std::uint64_t lo = 0, hi = 0;
    for (unsigned i = 0; i < 8; ++i) {
        lo |= std::uint64_t{q[i] & 0xff} << (8 * i);
        hi |= std::uint64_t{(q[i] >> 8) & 0xff} << (8 * i);
    }
    lo = transpose8(lo);
    hi = transpose8(hi);
    for (unsigned i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(lo >> (8 * i));
        out[8 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
    }
}

// keys: the schedule's round keys as FIPS-197 bytes, 16 for each round.
template <unsigned rounds>
constexpr void lay_out_keys(lone_keys<rounds>& rk, const std::uint8_t (&keys)[rounds + 1][16]) {
    for (std::size_t r = 0; r <= rounds; ++r) {
        lone q{};
        load_lone(q, keys[r]);
        for (unsigned i = 0; i < 8; ++i) {
            q[i] = reoffset(q[i], 0, offset_after(r));
            if (r > 0 && ((0x63 >> i) & 1)) q[i] = ~q[i];
        }
        for (unsigned i = 0; i < 8; ++i) rk.k[r][i] = q[i];
    }
}

// A call of its own: the compiler allocates registers for one round far better than for ten
// unrolled in one body (a fifth fewer instructions, no spills between rounds).
template <unsigned t>
[[gnu::noinline]] constexpr void lone_round(lone& q, const std::uint32_t (&k)[8]) {
    sub_bytes<std::uint32_t, false>(q);
    mix_columns_at<t>(q);
    add_round_key(q, k);
}

template <unsigned rounds, std::size_t... r>
[[gnu::always_inline]] constexpr void lone_middle_rounds(lone& q, const lone_keys<rounds>& rk,
                                                         std::index_sequence<r...> /*rounds*/) {
    (lone_round<offset_after(r + 1)>(q, rk.k[r + 1]), ...);
}

// Encrypts the block in q (offset 0 in, offset 0 out).
template <unsigned rounds>
[[gnu::always_inline]] constexpr void encrypt_lone(lone& q, const lone_keys<rounds>& rk) {
    add_round_key(q, rk.k[0]);
    lone_middle_rounds<rounds>(q, rk, std::make_index_sequence<rounds - 1>());
    sub_bytes<std::uint32_t, false>(q);
    add_round_key(q, rk.k[rounds]);
    for (auto& x : q) x = reoffset(x, offset_after(rounds), 0);
}

// The whole pass at compile time against FIPS-197 Appendix C.1 (AES-128), with the key schedule
// of FIPS-197 5.2 written out from the field's S-box.
constexpr bool lone_known_answer() {
    std::uint8_t keys[11][16] = {};
    for (unsigned i = 0; i < 16; ++i) keys[0][i] = static_cast<std::uint8_t>(i);
    for (unsigned r = 1; r <= 10; ++r) {
        const std::uint8_t* prev = keys[r - 1];
        std::uint8_t t[4] = {gf256::sbox[prev[13]], gf256::sbox[prev[14]], gf256::sbox[prev[15]],
                             gf256::sbox[prev[12]]};
        t[0] = static_cast<std::uint8_t>(t[0] ^ gf256::round_constant(r - 1));
        for (unsigned i = 0; i < 16; ++i) {
            keys[r][i] = static_cast<std::uint8_t>(prev[i] ^ (i < 4 ? t[i] : keys[r][i - 4]));
        }
    }
    lone_keys<10> rk{};
    lay_out_keys<10>(rk, keys);
    std::uint8_t block[16] = {};
    for (unsigned i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(0x11 * i);
    lone q{};
    load_lone(q, block);
    encrypt_lone<10>(q, rk);
    store_lone(q, block);
    constexpr std::uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                           0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    for (unsigned i = 0; i < 16; ++i)
        if (block[i] != expected[i]) return false;
    return true;
}
static_assert(lone_known_answer(), "the one-block pass differs from FIPS-197 C.1");

}  // namespace
}  // namespace quarlock::ct64
