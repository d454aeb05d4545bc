// Bitsliced AES on 64-bit words, for any processor: four blocks are held as eight words, word i
// carrying bit i of all 64 bytes, so that SubBytes is a Boolean circuit evaluated 64 bytes at a
// time and every other step is shifts, masks and rotations. No memory address and no branch
// depends on the key or the data.
//
// Bit p = 16 r + 4 c + b of a word is row r of column c of block b: a row is a 16-bit lane, so
// ShiftRows rotates each lane by four bits per row and MixColumns rotates the whole word by
// multiples of 16 bits to line up the rows of a column.
//
// Everything here has internal linkage, like the rest of the cipher's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gf256.hpp"

namespace quarlock::ct64 {
namespace {  // NOLINT(cert-dcl59-cpp)

using planes = std::uint64_t[8];

constexpr std::uint64_t rotr(std::uint64_t x, unsigned n) { return x >> n | x << (64 - n); }

// The nonlinear core of the S-box circuits (after Boyar and Peralta): from 22 sums of an input
// byte's bits, the inversion in GF(2^4)^2 leaves 18 products, whose sums are the inverse's bits.
template <class W>
struct sbox_sums {
    W t1, t2, t3, t4, t6, t8, t9, t10, t13, t14, t15, t16, t17, t19, t20, t22, t23, t24, t25, t26,
        t27, u7;
};
template <class W>
struct sbox_products {
    W m46, m47, m48, m49, m50, m51, m52, m53, m54, m55, m56, m57, m58, m59, m60, m61, m62, m63;
};

template <class W>
[[gnu::always_inline]] constexpr sbox_products<W> sbox_core(const sbox_sums<W>& s) {
    const auto& [t1, t2, t3, t4, t6, t8, t9, t10, t13, t14, t15, t16, t17, t19, t20, t22, t23, t24,
                 t25, t26, t27, u7] = s;
    const W m1 = t13 & t6, m2 = t23 & t8, m3 = t14 ^ m1, m4 = t19 & u7, m5 = m4 ^ m1;
    const W m6 = t3 & t16, m7 = t22 & t9, m8 = t26 ^ m6, m9 = t20 & t17, m10 = m9 ^ m6;
    const W m11 = t1 & t15, m12 = t4 & t27, m13 = m12 ^ m11, m14 = t2 & t10, m15 = m14 ^ m11;
    const W m16 = m3 ^ m2, m17 = m5 ^ t24, m18 = m8 ^ m7, m19 = m10 ^ m15, m20 = m16 ^ m13;
    const W m21 = m17 ^ m15, m22 = m18 ^ m13, m23 = m19 ^ t25, m24 = m22 ^ m23, m25 = m22 & m20;
    const W m26 = m21 ^ m25, m27 = m20 ^ m21, m28 = m23 ^ m25, m29 = m28 & m27, m30 = m26 & m24;
    const W m31 = m20 & m23, m32 = m27 & m31, m33 = m27 ^ m25, m34 = m21 & m22, m35 = m24 & m34;
    const W m36 = m24 ^ m25, m37 = m21 ^ m29, m38 = m32 ^ m33, m39 = m23 ^ m30, m40 = m35 ^ m36;
    const W m41 = m38 ^ m40, m42 = m37 ^ m39, m43 = m37 ^ m38, m44 = m39 ^ m40, m45 = m42 ^ m41;
    const W m46 = m44 & t6, m47 = m40 & t8, m48 = m39 & u7, m49 = m43 & t16, m50 = m38 & t9;
    const W m51 = m37 & t17, m52 = m42 & t15, m53 = m45 & t27, m54 = m41 & t10, m55 = m44 & t13;
    const W m56 = m40 & t23, m57 = m39 & t19, m58 = m43 & t3, m59 = m38 & t22, m60 = m37 & t20;
    const W m61 = m42 & t1, m62 = m45 & t4, m63 = m41 & t2;
    return {m46, m47, m48, m49, m50, m51, m52, m53, m54,
            m55, m56, m57, m58, m59, m60, m61, m62, m63};
}

// SubBytes: the S-box as a circuit of 34 AND and 94 XOR/XNOR gates: a linear layer into the
// core, the core, and a linear layer out that includes the affine map. u0 is the top bit of each
// byte, s0 the top bit of its image. Without with_constant the four NOTs of the affine constant
// 0x63 are left to the caller (a round key can carry them). Checked against the field definition
// of the S-box for all 256 bytes below.
template <class W, bool with_constant = true>
[[gnu::always_inline]] constexpr void sub_bytes(W (&q)[8]) {
    const W u0 = q[7], u1 = q[6], u2 = q[5], u3 = q[4], u4 = q[3], u5 = q[2], u6 = q[1], u7 = q[0];

    const W t1 = u0 ^ u3, t2 = u0 ^ u5, t3 = u0 ^ u6, t4 = u3 ^ u5, t5 = u4 ^ u6;
    const W t6 = t1 ^ t5, t7 = u1 ^ u2, t8 = u7 ^ t6, t9 = u7 ^ t7, t10 = t6 ^ t7;
    const W t11 = u1 ^ u5, t12 = u2 ^ u5, t13 = t3 ^ t4, t14 = t6 ^ t11, t15 = t5 ^ t11;
    const W t16 = t5 ^ t12, t17 = t9 ^ t16, t18 = u3 ^ u7, t19 = t7 ^ t18, t20 = t1 ^ t19;
    const W t21 = u6 ^ u7, t22 = t7 ^ t21, t23 = t2 ^ t22, t24 = t2 ^ t10, t25 = t20 ^ t17;
    const W t26 = t3 ^ t16, t27 = t1 ^ t12;

    const auto [m46, m47, m48, m49, m50, m51, m52, m53, m54, m55, m56, m57, m58, m59, m60, m61, m62,
                m63] = sbox_core<W>({t1,  t2,  t3,  t4,  t6,  t8,  t9,  t10, t13, t14, t15,
                                     t16, t17, t19, t20, t22, t23, t24, t25, t26, t27, u7});

    const W l0 = m61 ^ m62, l1 = m50 ^ m56, l2 = m46 ^ m48, l3 = m47 ^ m55, l4 = m54 ^ m58;
    const W l5 = m49 ^ m61, l6 = m62 ^ l5, l7 = m46 ^ l3, l8 = m51 ^ m59, l9 = m52 ^ m53;
    const W l10 = m53 ^ l4, l11 = m60 ^ l2, l12 = m48 ^ m51, l13 = m50 ^ l0, l14 = m52 ^ m61;
    const W l15 = m55 ^ l1, l16 = m56 ^ l0, l17 = m57 ^ l1, l18 = m58 ^ l8, l19 = m63 ^ l4;
    const W l20 = l0 ^ l1, l21 = l1 ^ l7, l22 = l3 ^ l12, l23 = l18 ^ l2, l24 = l15 ^ l9;
    const W l25 = l6 ^ l10, l26 = l7 ^ l9, l27 = l8 ^ l10, l28 = l11 ^ l14, l29 = l11 ^ l17;

    q[7] = l6 ^ l24;
    q[6] = l16 ^ l26;
    q[5] = l19 ^ l28;
    q[4] = l6 ^ l21;
    q[3] = l20 ^ l22;
    q[2] = l25 ^ l29;
    q[1] = l13 ^ l27;
    q[0] = l6 ^ l23;
    if constexpr (with_constant) {
        q[6] = ~q[6];
        q[5] = ~q[5];
        q[1] = ~q[1];
        q[0] = ~q[0];
    }
}

// The inverse S-box of y + 0x63 (the caller adds 0x63 to every byte, with a round key): the
// same core between linear layers of its own. The inverse S-box is B(S(B(y))) with
// B(y) = A^-1(y + 0x63) for the affine step A of the S-box; composing B's linear part with the
// layers of sub_bytes cancels A's, and the constants cancel but for the 0x63 at the input. Each
// layer's sums were then shared greedily, the pair of terms common to most sums first. Checked
// against the field's inverse S-box below.
template <class W>
[[gnu::always_inline]] constexpr void inv_sub_bytes_offset(W (&q)[8]) {
    const W q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], q4 = q[4], q5 = q[5], q6 = q[6], q7 = q[7];

    const W a0 = q0 ^ q6, a1 = q1 ^ a0, t1 = q3 ^ q4, a2 = q2 ^ q7, a3 = q4 ^ q5;
    const W t2 = q6 ^ q7, t9 = q0 ^ t1, t20 = q3 ^ a1, t19 = q4 ^ a1, t3 = q1 ^ t9;
    const W t4 = t1 ^ t2, a4 = q2 ^ q6, t6 = a4 ^ a3, t8 = q4 ^ t2, a5 = q3 ^ q7;
    const W t10 = a5 ^ a0, t13 = q7 ^ a1, t14 = a2 ^ t20, t15 = a2 ^ t19, a6 = q1 ^ q3;
    const W a7 = a6 ^ q5, t16 = a7 ^ q6, t17 = a1 ^ a3, t22 = q4 ^ q6, t23 = q4 ^ q7;
    const W t24 = q0 ^ q3, t25 = q5 ^ t1, t26 = a0 ^ a3, a8 = q1 ^ q2, t27 = a8 ^ t1;
    const W u7 = q5 ^ a2;

    const auto [m46, m47, m48, m49, m50, m51, m52, m53, m54, m55, m56, m57, m58, m59, m60, m61, m62,
                m63] = sbox_core<W>({t1,  t2,  t3,  t4,  t6,  t8,  t9,  t10, t13, t14, t15,
                                     t16, t17, t19, t20, t22, t23, t24, t25, t26, t27, u7});

    const W b0 = m52 ^ m61, b1 = m58 ^ b0, b2 = m59 ^ b1, b3 = m54 ^ m62, b4 = m46 ^ b2;
    const W b5 = m47 ^ m50, b6 = m48 ^ m56, b7 = m49 ^ m60, b8 = m49 ^ b2, b9 = m50 ^ m53;
    const W b10 = m51 ^ b3, b11 = m55 ^ m63, b12 = m57 ^ b6, b13 = b5 ^ b7, b14 = m57 ^ m61;
    const W o0 = b14 ^ b11, b15 = m62 ^ b8, o1 = b15 ^ b9, b16 = b4 ^ b5, o2 = b16 ^ b10;
    const W b17 = m51 ^ m63, b18 = b17 ^ b4, b19 = b18 ^ b9, o3 = b19 ^ b12, b20 = m48 ^ b3;
    const W o4 = b20 ^ b4, b21 = b1 ^ b3, b22 = b21 ^ b12, o5 = b22 ^ b13, b23 = m54 ^ m59;
    const W b24 = b23 ^ b0, b25 = b24 ^ b6, b26 = b25 ^ b11, o6 = b26 ^ b13, o7 = b8 ^ b10;

    q[0] = o0;
    q[1] = o1;
    q[2] = o2;
    q[3] = o3;
    q[4] = o4;
    q[5] = o5;
    q[6] = o6;
    q[7] = o7;
}

// The circuits over all 256 bytes at once, four words of 64, against the field definition.
enum class circuit { forward, forward_without_constant, inverse_offset };
template <circuit which>
constexpr bool circuit_matches() {
    for (unsigned part = 0; part < 4; ++part) {
        std::uint64_t q[8] = {};
        for (unsigned j = 0; j < 64; ++j)
            for (unsigned i = 0; i < 8; ++i) q[i] |= std::uint64_t{((64 * part + j) >> i) & 1} << j;
        if constexpr (which == circuit::forward)
            sub_bytes(q);
        else if constexpr (which == circuit::forward_without_constant)
            sub_bytes<std::uint64_t, false>(q);
        else
            inv_sub_bytes_offset(q);
        for (unsigned j = 0; j < 64; ++j) {
            unsigned image = 0;
            for (unsigned i = 0; i < 8; ++i) image |= static_cast<unsigned>((q[i] >> j) & 1) << i;
            const std::size_t x = 64 * part + j;
            const std::uint8_t expected =
                which == circuit::forward                    ? gf256::sbox[x]
                : which == circuit::forward_without_constant ? gf256::sbox[x] ^ 0x63
                                                             : gf256::inverse_sbox[x ^ 0x63];
            if (image != expected) return false;
        }
    }
    return true;
}
static_assert(circuit_matches<circuit::forward>(),
              "the S-box circuit differs from the field's S-box");
static_assert(circuit_matches<circuit::forward_without_constant>(),
              "the S-box circuit without its constant differs from the field's S-box + 0x63");
static_assert(circuit_matches<circuit::inverse_offset>(),
              "the inverse S-box circuit differs from the field's");

// Adds 0x63 to every byte: what inv_sub_bytes_offset takes off. A broadcast byte passes through
// InvShiftRows unchanged, so a round key can carry it.
template <class W>
[[gnu::always_inline]] inline void add_sbox_offset(W (&k)[8]) {
    for (unsigned i = 0; i < 8; ++i)
        if ((0x63 >> i) & 1) k[i] = ~k[i];
}

// The masks that rotate the 16-bit lanes picked by lanes (one bit per lane) right by k bits.
struct lane_masks {
    std::uint64_t picked = 0, down = 0, up = 0;
    constexpr lane_masks(unsigned lanes, unsigned k) {
        for (unsigned r = 0; r < 4; ++r) {
            if (((lanes >> r) & 1) == 0) continue;
            const std::uint64_t lane = std::uint64_t{0xffff} << (16 * r);
            picked |= lane;
            down |= lane & (lane >> k);
            up |= lane & (lane << (16 - k));
        }
    }
};

template <unsigned lanes, unsigned k>
constexpr std::uint64_t rotate_lanes(std::uint64_t x) {
    constexpr lane_masks m(lanes, k);
    return (x & ~m.picked) | ((x >> k) & m.down) | ((x << (16 - k)) & m.up);
}

// The steps that depend on where a byte sits in a word, for the layout above. The rounds below
// take them as a parameter, so that another layout (bytes of eight blocks in vector registers)
// runs the same circuit and the same MixColumns.
struct word64 {
    using word = std::uint64_t;
    // Row r of each column takes row r + 1, and row r + 2: rotating right by 16 bits brings row
    // r + 1 to row r.
    static word next_row(word x) { return rotr(x, 16); }
    static word row_after_next(word x) { return rotr(x, 32); }
    // Row r of column c takes column c + r: lane r's 4-bit column groups rotate right by 4 r,
    // done as 4 bits for rows 1 and 3, then 8 bits for rows 2 and 3.
    static word shift_rows(word x) { return rotate_lanes<0b1100, 8>(rotate_lanes<0b1010, 4>(x)); }
    // Rotations right by 12, 8 and 4 for rows 1, 2 and 3: 4 bits for rows 1 and 3, then 8 bits
    // for rows 1 and 2.
    static word inv_shift_rows(word x) {
        return rotate_lanes<0b0110, 8>(rotate_lanes<0b1010, 4>(x));
    }
};

template <class Ops = word64>
[[gnu::always_inline]] inline void shift_rows(typename Ops::word (&q)[8]) {
    for (auto& x : q) x = Ops::shift_rows(x);
}

template <class Ops = word64>
[[gnu::always_inline]] inline void inv_shift_rows(typename Ops::word (&q)[8]) {
    for (auto& x : q) x = Ops::inv_shift_rows(x);
}

// Multiplication by x of every byte: the top bit folds back as 0x1b (bits 0, 1, 3 and 4).
template <class W>
[[gnu::always_inline]] constexpr void xtime(const W (&b)[8], W (&out)[8]) {
    const W top = b[7];
    out[7] = b[6];
    out[6] = b[5];
    out[5] = b[4];
    out[4] = b[3] ^ top;
    out[3] = b[2] ^ top;
    out[2] = b[1];
    out[1] = b[0] ^ top;
    out[0] = top;
}

// Row r becomes 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3) = 2 (a_r + a_(r+1)) + a_(r+1) + b_(r+2)
// with b_r = a_r + a_(r+1).
template <class Ops = word64>
[[gnu::always_inline]] inline void mix_columns(typename Ops::word (&q)[8]) {
    using W = typename Ops::word;
    W next[8], sum[8], doubled[8];
    for (unsigned i = 0; i < 8; ++i) {
        next[i] = Ops::next_row(q[i]);
        sum[i] = q[i] ^ next[i];
    }
    xtime(sum, doubled);
    for (unsigned i = 0; i < 8; ++i) q[i] = doubled[i] ^ next[i] ^ Ops::row_after_next(sum[i]);
}

// InvMixColumns is MixColumns after a_r + 4 (a_r + a_(r+2)): the matrix (14 11 13 9) is
// (2 3 1 1) times (5 0 4 0).
template <class Ops = word64>
[[gnu::always_inline]] inline void inv_mix_columns(typename Ops::word (&q)[8]) {
    using W = typename Ops::word;
    W t[8], twice[8], four[8];
    for (unsigned i = 0; i < 8; ++i) t[i] = q[i] ^ Ops::row_after_next(q[i]);
    xtime(t, twice);
    xtime(twice, four);
    for (unsigned i = 0; i < 8; ++i) q[i] = q[i] ^ four[i];
    mix_columns<Ops>(q);
}

template <class W>
[[gnu::always_inline]] constexpr void add_round_key(W (&q)[8], const W (&k)[8]) {
    for (unsigned i = 0; i < 8; ++i) q[i] = q[i] ^ k[i];
}

// The equivalent inverse cipher over several sets of planes at once, round by round, so that
// their independent work overlaps. Its round keys went through InvMixColumns, and all but the
// last carry add_sbox_offset for the S-box that follows them.
template <class Ops, unsigned rounds, std::size_t sets>
[[gnu::always_inline]] inline void decrypt_sets(typename Ops::word (&q)[sets][8],
                                                const typename Ops::word (&rk)[rounds + 1][8]) {
    for (auto& s : q) add_round_key(s, rk[0]);
    for (unsigned r = 1; r < rounds; ++r) {
        for (auto& s : q) {
            inv_shift_rows<Ops>(s);
            inv_sub_bytes_offset(s);
            inv_mix_columns<Ops>(s);
            add_round_key(s, rk[r]);
        }
    }
    for (auto& s : q) {
        inv_shift_rows<Ops>(s);
        inv_sub_bytes_offset(s);
        add_round_key(s, rk[rounds]);
    }
}

// Exchanges the bits of a selected by mask << s with the bits of b selected by mask.
template <class W>
[[gnu::always_inline]] inline void swap_move(W& a, W& b, W mask, unsigned s) {
    const W t = ((a >> s) ^ b) & mask;
    b = b ^ t;
    a = a ^ (t << s);
}

// Transposes the 8 x 8 bit matrices of bytes: bit i of byte m of word j becomes bit j of byte m
// of word i, and back again.
template <class W>
[[gnu::always_inline]] inline void transpose(W (&q)[8]) {
    const W m1{0x5555555555555555}, m2{0x3333333333333333}, m4{0x0f0f0f0f0f0f0f0f};
    for (unsigned j = 0; j < 8; j += 2) swap_move(q[j], q[j + 1], m1, 1);
    for (unsigned j = 0; j < 6; ++j)
        if ((j & 2) == 0) swap_move(q[j], q[j + 2], m2, 2);
    for (unsigned j = 0; j < 4; ++j) swap_move(q[j], q[j + 4], m4, 4);
}

// Byte k of x goes to byte 2 k.
constexpr std::uint64_t spread(std::uint32_t x) {
    std::uint64_t y = x;
    y = (y | y << 16) & 0x0000ffff0000ffff;
    return (y | y << 8) & 0x00ff00ff00ff00ff;
}

constexpr std::uint32_t gather(std::uint64_t y) {
    y &= 0x00ff00ff00ff00ff;
    y = (y | y >> 8) & 0x0000ffff0000ffff;
    return static_cast<std::uint32_t>(y | y >> 16);
}

// Four blocks into planes. Word j before the transpose holds block j % 4, columns j / 4 and
// j / 4 + 2 with their bytes interleaved, so that after it bit 8 m + j, m = 2 r + (c / 2), is
// row r of column c of block j % 4: the layout above.
[[gnu::always_inline]] inline void load_blocks(planes& q, const std::uint8_t* const (&in)[4]) {
    for (std::size_t j = 0; j < 8; ++j) {
        const std::uint8_t* block = in[j % 4] + 4 * (j / 4);
        q[j] = spread(gf256::load_word(block)) | spread(gf256::load_word(block + 8)) << 8;
    }
    transpose(q);
}

[[gnu::always_inline]] inline void store_blocks(const planes& state,
                                                std::uint8_t* const (&out)[4]) {
    planes q;
    for (unsigned i = 0; i < 8; ++i) q[i] = state[i];
    transpose(q);
    for (std::size_t j = 0; j < 8; ++j) {
        std::uint8_t* block = out[j % 4] + 4 * (j / 4);
        gf256::store_word(block, gather(q[j]));
        gf256::store_word(block + 8, gather(q[j] >> 8));
    }
}

}  // namespace
}  // namespace quarlock::ct64
